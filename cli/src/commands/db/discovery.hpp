// Database servers on this machine: well-known local ports, the containers
// of the local docker engine, and the databases of each PostgreSQL server
// found. Best effort throughout: whatever fails only leaves candidates out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/db/postgres.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::db {

// One server ("instance") or one database on a PostgreSQL server ("database").
struct DbCandidate {
    std::string id;
    std::string instance_id;
    std::string granularity;
    std::string driver;
    std::string origin;  // "local" or "docker"
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> database;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string password_state;
    double confidence = 0;
    bool connectable = true;
    std::optional<std::string> source_ref;
};

// Fourteen keys ("password" only when known), absent texts as null.
JsonValue candidate_json(const DbCandidate& candidate);

// Probes, containers, PostgreSQL expansion, deduplicated. Never fails and
// prints nothing. Container environments (and so passwords) are read only
// when `allow_secrets_read`.
std::vector<DbCandidate> discover_candidates(bool allow_secrets_read);

// Drops every candidate whose driver, origin, host, port and database were
// seen before; the survivors keep their order.
std::vector<DbCandidate> dedupe_candidates(std::vector<DbCandidate> candidates);

// Whether host (an IPv4 literal or a bracketed IPv6 literal; no names)
// accepts a TCP connection at port within 350 ms.
bool test_tcp_connect(const std::string& host, std::uint16_t port);

// The database's part of a candidate id: every character but an ASCII
// letter, digit or "-" becomes one "_"; "default" when empty.
std::string database_slug(const std::string& name);

// The body of an enumerate request; a field is present when given non-null.
struct AgentEnumerateRequest {
    std::optional<std::string> id;
    std::optional<std::string> host;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> database;
    std::optional<std::uint16_t> port;
};

// Where an enumerate request points: host and port as given, or a
// discovered candidate (by id or instance id) with the request's fields
// over its own. The candidate's password is taken only while the host and
// port are the candidate's own (byte for byte).
CliResult<db_postgres::PostgresEnumerationInput> resolve_postgres_enumeration_input(AgentEnumerateRequest request,
                                                                                  bool allow_secrets_read);

// Readers of what `docker` prints, apart from running it.

// Output as lines: invalid UTF-8 replaced, split at line feeds, a final
// carriage return dropped, nothing after a last line feed.
std::vector<std::string> output_lines(const std::string& bytes);

struct ContainerLine {
    std::string id;
    std::string image;  // lower-cased
    std::string name;
    std::string ports;
};
// One line of `docker ps` in our format: exactly four "|" fields, trimmed.
std::optional<ContainerLine> parse_container_line(const std::string& line);

// Where a container's port is published: the host port, and the address
// before it ("" when the entry names none).
struct PublishedPort {
    std::uint16_t port = 0;
    std::string host;

    bool operator==(const PublishedPort&) const = default;
};

// Where a ports column publishes TCP port `inside`: the first such entry on
// an address whose 127.0.0.1 reaches the container (credentials_follow),
// else the first such entry at all ("10.0.0.5:1->5432/tcp,
// 0.0.0.0:2->5432/tcp" gives 2 on 0.0.0.0 for 5432; "0.0.0.0:1->5432/udp"
// gives none).
std::optional<PublishedPort> published_port(const std::string& ports, std::uint16_t inside);

// Whether a container published on `host` may have its credentials read:
// every address (none, "0.0.0.0", "[::]", "::") or 127.0.0.1, where discovery
// connects. Published on any other address only (another loopback one, [::1]
// included), nothing of the container holds the port on 127.0.0.1, and any
// local user may.
bool credentials_follow(std::string_view host);

// `docker inspect` environment lines: NAME=value, split at the first "=",
// the later of two equal names kept.
std::map<std::string, std::string> parse_environment(const std::string& bytes);

// What one `docker inspect` gave: its output, or none when it failed;
// `cut_short` (a time-out, or output past its cap) means the engine is
// asked nothing more.
struct Inspected {
    std::optional<std::string> out;
    bool cut_short = false;
};
using Inspect = std::function<Inspected(const std::string& container_id)>;

// The container candidates of a `docker ps` output. `inspect` is called once
// per matching container whose credentials may be read (credentials_follow),
// only when `allow_secrets_read`, and never again after one was cut short:
// the containers after it are listed without credentials.
std::vector<DbCandidate> container_candidates(const std::string& ps_output, bool allow_secrets_read,
                                              const Inspect& inspect);

}  // namespace cli::commands::db
