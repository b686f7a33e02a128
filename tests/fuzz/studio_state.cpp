// The studio state file, as `status`, `up` and `down` read it and as the UI
// host reads a part of it for the page. Properties: a state that reads is
// written back to the same state; the page's settings are "{}" or the eight
// keys with the values read.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "commands/studio/state.hpp"
#include "commands/studio/ui_server.hpp"
#include "fuzz_check.hpp"
#include "json.hpp"

namespace {

namespace fs = std::filesystem;
namespace studio = cli::commands::studio;

struct StateFile {
    fs::path dir;
    fs::path path;
    StateFile() {
        std::string tmpl = (fs::temp_directory_path() / "olvy-fuzz-state-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
        dir = tmpl;
        path = dir / "studio-state.json";
        ::setenv("OLVY_STUDIO_STATE_PATH", path.c_str(), 1);
    }
    ~StateFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static StateFile file;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto state = studio::parse_state(bytes);
    if (state) {
        auto again = studio::parse_state(studio::state_text(state.value()));
        FUZZ_CHECK(again && again.value() == state.value());
    }

    {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string runtime = cli::commands::studio_ui_server::runtime_json();
    if (runtime != "{}") {
        const cli::JsonValue settings = cli::JsonValue::parse(runtime);
        FUZZ_CHECK(settings.is_object() && settings.size() == 8);
        FUZZ_CHECK(settings["agent_token"].is_string() && settings["host"].is_string());
        FUZZ_CHECK(settings["expires_at_epoch"].is_null() == (settings["token_ttl"] == 0));
        FUZZ_CHECK(settings.dump() == runtime);
    }
    // A whole state in its object form holds everything the page needs.
    const auto first = bytes.find_first_not_of(" \t\r\n");
    if (state && first != std::string_view::npos && bytes[first] == '{') FUZZ_CHECK(runtime != "{}");
    return 0;
}
