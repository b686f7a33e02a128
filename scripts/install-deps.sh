#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
#   install-deps.sh           the base list
#   install-deps.sh fuzz      clang and its fuzzer runtime, for `make fuzz`
#   install-deps.sh optional  what some tests use when it is there (chromium for
#                             the studio's browser test); a failed install
#                             only warns
set -euo pipefail

# postgresql: the server of the throwaway clusters that the database tests
# and the demo start (scripts/pg-cluster.sh); its own cluster is never used.
packages=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libpq-dev postgresql
  libgtest-dev libcpp-httplib-dev libssl-dev
  ca-certificates git
)

group="${1:-base}"
best_effort=0
case "$group" in
  base) ;;
  fuzz) packages=(clang-14 libclang-rt-14-dev) ;;
  optional) packages=(chromium); best_effort=1 ;;
  *)
    echo "error: unknown package group \`$group\` (base, fuzz or optional)" >&2
    exit 2
    ;;
esac

# In the best-effort group a failure is a warning: the tests that need the
# package skip themselves.
give_up() {
  if [ "$best_effort" -eq 1 ]; then
    echo "warning: $1; going on without it" >&2
    exit 0
  fi
  echo "error: $1" >&2
  exit 1
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    give_up "missing packages (${missing[*]}) and no root rights to install them"
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || give_up "could not update the package lists"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null ||
  give_up "could not install ${missing[*]}"
