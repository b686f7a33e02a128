#include "commands/db/discovery.hpp"

#include <chrono>
#include <set>
#include <string_view>

#include "sys/process.hpp"
#include "sys/tcp_connect.hpp"
#include "sys/text.hpp"

namespace cli::commands::db {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLocalHost = "127.0.0.1";
// Applies to each attempt, so the five local probes take at most about 1.75 s when nothing
// answers.
constexpr auto kConnectBound = 350ms;
// A hung engine must not hang discovery, nor one that talks without end
// fill the memory; either counts as an engine that stopped answering.
constexpr auto kDockerBound = 10s;
// 4 shifted left by 20 bits is 4,194,304 bytes, or 4 MiB, for each docker call.
constexpr size_t kDockerOutputCap = size_t{4} << 20;

// Fixed scores by source: a port that merely answers ranks below a container whose image name
// tells the driver.
constexpr double kLocalConfidence = 0.82;
constexpr double kContainerConfidence = 0.9;
constexpr double kContainerWithSecretsConfidence = 0.96;

constexpr const char* kUnknownPassword = "required_or_unknown";
constexpr const char* kPasswordFromContainer = "available_from_container_env";

struct Probe {
    const char* driver;
    std::uint16_t port;
};
// The driver is inferred from the port alone. Any server that answers on 3306 is listed as mysql,
// and mariadb is tried on 3307.
constexpr Probe kLocalProbes[] = {
    {"postgres", 5432}, {"mysql", 3306}, {"mariadb", 3307}, {"redis", 6379}, {"mongodb", 27017},
};

// Ties a piece of the image name to a driver and to the port the server uses inside its container,
// which can differ from the port published on the host.
struct ImageKind {
    const char* contains;
    const char* driver;
    std::uint16_t inside_port;
};
// First hit wins, so an image naming both mysql and mariadb is mysql.
constexpr ImageKind kImageKinds[] = {
    {"postgres", "postgres", 5432}, {"mysql", "mysql", 3306},     {"mariadb", "mariadb", 3306},
    {"redis", "redis", 6379},       {"mongo", "mongodb", 27017},
};

// The bars must agree with parse_container_line, which wants exactly these four fields in this
// order.
const char* const kPsArgs[] = {"ps", "--format", "{{.ID}}|{{.Image}}|{{.Names}}|{{.Ports}}"};
// Prints one NAME=value per line, the form parse_environment reads.
const char* const kInspectFormat = "{{range .Config.Env}}{{println .}}{{end}}";

// Called only after the probe's port has accepted a connection, which is why connectable starts as
// true. Postgres on 5432 gets the id local-postgres-5432, also used as its instance id.
DbCandidate local_candidate(const Probe& probe) {
    DbCandidate c;
    c.id = "local-" + std::string(probe.driver) + "-" + std::to_string(probe.port);
    c.instance_id = c.id;
    c.granularity = "instance";
    c.driver = probe.driver;
    c.origin = "local";
    c.host = kLocalHost;
    c.port = probe.port;
    // Gives the later listing of databases a database to connect to; the other drivers get none.
    if (c.driver == "postgres") c.database = "postgres";
    c.password_state = kUnknownPassword;
    c.confidence = kLocalConfidence;
    c.connectable = true;
    c.source_ref = "tcp://127.0.0.1:" + std::to_string(probe.port);
    return c;
}

// The order of the names is the priority: the first one present wins, even when its value is
// empty.
std::optional<std::string> first_of(const std::map<std::string, std::string>& env,
                                    std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto it = env.find(name);
        if (it != env.end()) return it->second;
    }
    return std::nullopt;
}

// "+123" and "123" are numbers; nothing else is.
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Five digits are enough for 65535 and keep the sum far from overflow. The sign is already
    // gone, so "+65535" passes, while "65536" fails the range test below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

sys::process::Outcome run_docker(const std::vector<std::string>& args) {
    sys::process::Options options;
    options.timeout = kDockerBound;
    options.max_output = kDockerOutputCap;
    options.stderr_mode = sys::process::Output::Null;
    return sys::process::run("docker", args, options);
}

// Origin is part of the key, so a server seen both by a local probe and through docker stays
// listed twice. A missing database counts as an empty name.
std::string dedupe_key(const DbCandidate& c) {
    return c.driver + ":" + c.origin + ":" + c.host + ":" + std::to_string(c.port) + ":" + c.database.value_or("");
}

// Each PostgreSQL server becomes its databases, in place; one that cannot
// be listed, or lists none, stays as it is.
std::vector<DbCandidate> expand_postgres(std::vector<DbCandidate> candidates) {
    std::vector<DbCandidate> out;
    for (auto& server : candidates) {
        if (server.driver != "postgres") {
            out.push_back(std::move(server));
            continue;
        }
        // The values are matched by position, so their order must follow the fields of the struct,
        // with the port last.
        db_postgres::PostgresEnumerationInput input{server.host, server.username, server.password, server.database,
                                                    server.port};
        auto names = db_postgres::enumerate_databases(input);
        if (!names || names->empty()) {
            out.push_back(std::move(server));
            continue;
        }
        for (const auto& name : *names) {
            // A copy, since the server is needed again for the next name. It keeps instance_id, so
            // all databases of one server still point to it: local-postgres-5432 with database "my
            // app" becomes local-postgres-5432-db-my_app.
            DbCandidate c = server;
            c.id = server.instance_id + "-db-" + database_slug(name);
            c.granularity = "database";
            c.database = name;
            out.push_back(std::move(c));
        }
    }
    return out;
}

}  // namespace

JsonValue candidate_json(const DbCandidate& c) {
    JsonValue j = {
        {"id", c.id},
        {"instance_id", c.instance_id},
        {"granularity", c.granularity},
        {"driver", c.driver},
        {"origin", c.origin},
        {"host", c.host},
        {"port", c.port},
        {"database", json::or_null(c.database)},
        {"username", json::or_null(c.username)},
        {"password_state", c.password_state},
        {"confidence", c.confidence},
        {"connectable", c.connectable},
        {"source_ref", json::or_null(c.source_ref)},
    };
    // The key is left out when no password is known, unlike the other optional fields, which
    // appear as null.
    if (c.password) j["password"] = *c.password;
    return j;
}

bool test_tcp_connect(const std::string& host, std::uint16_t port) {
    return sys::tcp_connect::connects(host, port, kConnectBound);
}

std::string database_slug(const std::string& name) {
    std::string slug;
    size_t pos = 0;
    while (pos < name.size()) {
        const char ch = name[pos];
        // Moves pos past the whole character, so a letter of several bytes gives one underscore,
        // not one per byte. For an ASCII character, ch is the character itself: "café-1" becomes
        // "caf_-1".
        const char32_t cp = sys::next_code_point(name, pos);
        const bool kept = cp < 0x80 && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                                        (ch >= '0' && ch <= '9') || ch == '-');
        slug += kept ? ch : '_';
    }
    return slug.empty() ? "default" : slug;
}

std::vector<std::string> output_lines(const std::string& bytes) {
    const std::string text = sys::lossy_utf8(bytes);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        // On the last line end is the text size, so start passes it and the loop stops. "a\r\n\nb"
        // gives "a", an empty line and "b".
        start = end + 1;
    }
    return lines;
}

std::optional<ContainerLine> parse_container_line(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t bar = line.find('|', start);
        // For the last field bar is npos, and the huge length that results is cut by substr to the
        // rest of the line.
        fields.push_back(sys::trim(std::string_view(line).substr(start, bar - start)));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (fields.size() != 4) return std::nullopt;
    return ContainerLine{fields[0], sys::lower_case_full(fields[1]), fields[2], fields[3]};
}

std::optional<PublishedPort> published_port(const std::string& ports, std::uint16_t inside) {
    // Only a TCP entry says where the database answers; a udp one of the
    // same port number does not.
    const std::string inside_side = std::to_string(inside) + "/tcp";
    std::optional<PublishedPort> first;
    size_t start = 0;
    // An empty ports column passes through once as an empty entry, finds no arrow and ends with no
    // port.
    while (start <= ports.size()) {
        size_t comma = ports.find(',', start);
        if (comma == std::string::npos) comma = ports.size();
        const std::string entry = sys::trim(std::string_view(ports).substr(start, comma - start));
        start = comma + 1;
        const size_t arrow = entry.find("->");
        // An entry without an arrow is a port the container exposes but does not publish on the
        // host.
        if (arrow == std::string::npos) continue;
        const std::string_view host_side = std::string_view(entry).substr(0, arrow);
        // The whole right side must match, so 15432/tcp is not taken for 5432/tcp.
        if (std::string_view(entry).substr(arrow + 2) != inside_side) continue;
        // The last colon is the one before the port, because IPv6 addresses contain colons too:
        // "[::]:5433" splits into "[::]" and 5433, and ":::5432" into "::" and 5432.
        const size_t colon = host_side.rfind(':');
        auto port = port_number(colon == std::string_view::npos ? host_side : host_side.substr(colon + 1));
        if (!port) continue;
        PublishedPort published{*port, std::string(colon == std::string_view::npos ? std::string_view()
                                                                                    : host_side.substr(0, colon))};
        // Where discovery connects, the container itself answers.
        if (credentials_follow(published.host)) return published;
        if (!first) first = std::move(published);
    }
    return first;
}

// Compares the exact text, so another spelling of the same address does not count.
bool credentials_follow(std::string_view host) {
    return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::" || host == "127.0.0.1";
}

std::map<std::string, std::string> parse_environment(const std::string& bytes) {
    std::map<std::string, std::string> env;
    for (const auto& line : output_lines(bytes)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Later equals signs stay in the value: "POSTGRES_PASSWORD=a=b" gives "a=b".
        env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Turns each docker ps line into at most one candidate. Lines that do not parse, images of no
// known kind and containers that do not publish their database port are skipped.
std::vector<DbCandidate> container_candidates(const std::string& ps_output, bool allow_secrets_read,
                                              const Inspect& inspect) {
    std::vector<DbCandidate> out;
    bool engine_stopped = false;
    for (const auto& line : output_lines(ps_output)) {
        auto container = parse_container_line(line);
        if (!container) continue;
        const ImageKind* kind = nullptr;
        for (const auto& k : kImageKinds) {
            // The image was lower-cased by parse_container_line, so "My-Postgres:16" matches as
            // well.
            if (container->image.find(k.contains) != std::string::npos) {
                kind = &k;
                break;
            }
        }
        if (!kind) continue;
        auto published = published_port(container->ports, kind->inside_port);
        if (!published) continue;

        DbCandidate c;
        // Uses the host port, not the one inside: container db publishing 5433->5432 becomes
        // docker-db-5433.
        c.id = "docker-" + container->name + "-" + std::to_string(published->port);
        c.instance_id = c.id;
        c.granularity = "instance";
        c.driver = kind->driver;
        c.origin = "docker";
        c.host = kLocalHost;
        c.port = published->port;
        c.password_state = kUnknownPassword;
        c.confidence = allow_secrets_read ? kContainerWithSecretsConfidence : kContainerConfidence;
        // Assumed from the published port, with no connection made here; run_detect replaces it
        // with a real test on request.
        c.connectable = true;
        c.source_ref = "container:" + container->name;
        if (allow_secrets_read && !engine_stopped && credentials_follow(published->host)) {
            Inspected seen = inspect(container->id);
            // An engine that stopped answering is asked nothing more; the
            // containers it listed stay, without credentials.
            engine_stopped = seen.cut_short;
            // A failed inspect gives an empty environment, so the candidate is still listed, with
            // no credentials and an unknown password state.
            const auto env = parse_environment(seen.out.value_or(""));
            c.username = first_of(env, {"POSTGRES_USER", "MYSQL_USER"});
            if (!c.username && env.count("MYSQL_ROOT_PASSWORD")) c.username = "root";
            c.database = first_of(env, {"POSTGRES_DB"});
            c.password = first_of(env, {"POSTGRES_PASSWORD", "MYSQL_ROOT_PASSWORD", "MYSQL_PASSWORD"});
            if (c.password) c.password_state = kPasswordFromContainer;
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<DbCandidate> dedupe_candidates(std::vector<DbCandidate> candidates) {
    std::set<std::string> seen;
    std::vector<DbCandidate> out;
    for (auto& c : candidates) {
        // insert reports whether the key was new, so the first of several equal candidates is the
        // one kept.
        if (seen.insert(dedupe_key(c)).second) out.push_back(std::move(c));
    }
    return out;
}

std::vector<DbCandidate> discover_candidates(bool allow_secrets_read) {
    std::vector<DbCandidate> found;
    for (const auto& probe : kLocalProbes) {
        if (test_tcp_connect(kLocalHost, probe.port)) found.push_back(local_candidate(probe));
    }

    auto ps = run_docker(std::vector<std::string>(std::begin(kPsArgs), std::end(kPsArgs)));
    // Without docker, or when the call fails, the servers found by the local probes still go
    // through the steps below.
    if (ps.succeeded()) {
        auto inspect = [](const std::string& id) {
            auto r = run_docker({"inspect", "--format", kInspectFormat, id});
            Inspected seen;
            // Recorded apart from the output, because an ordinary failure, such as a container
            // that has just gone, must not stop the inspection of the others.
            seen.cut_short = r.cut_short();
            if (r.succeeded()) seen.out = std::move(r.out);
            return seen;
        };
        for (auto& c : container_candidates(ps.out, allow_secrets_read, inspect)) found.push_back(std::move(c));
    }

    // The first pass avoids listing the databases of the same server twice. The second is needed
    // because two candidates on one port that differ only in database can expand to the same
    // names.
    return dedupe_candidates(expand_postgres(dedupe_candidates(std::move(found))));
}

// Without an id the request describes the server itself, and no discovery runs. With an id,
// discovery runs again and the request's fields are laid over the match.
CliResult<db_postgres::PostgresEnumerationInput> resolve_postgres_enumeration_input(AgentEnumerateRequest request,
                                                                                  bool allow_secrets_read) {
    db_postgres::PostgresEnumerationInput input;
    if (!request.id) {
        if (!request.port) return CliError("`port` is required when `id` is not provided");
        input.host = request.host.value_or(kLocalHost);
        input.port = *request.port;
        input.username = std::move(request.username);
        input.password = std::move(request.password);
        input.database = std::move(request.database);
        return input;
    }
    const auto candidates = discover_candidates(allow_secrets_read);
    // Points into candidates, which must stay alive and unchanged until input is filled.
    const DbCandidate* found = nullptr;
    for (const auto& c : candidates) {
        // Databases of one server share its instance id, so asking by that id takes the first one
        // listed.
        if (c.id == *request.id || c.instance_id == *request.id) {
            found = &c;
            break;
        }
    }
    if (!found) return CliError("candidate not found");
    if (found->driver != "postgres") return CliError("enumeration is supported only for postgres candidates");
    input.host = request.host ? std::move(*request.host) : found->host;
    input.port = request.port ? *request.port : found->port;
    input.username = request.username ? std::move(request.username) : found->username;
    // The stored password goes only to the server it was found for, never to
    // whatever address a request names instead.
    const bool same_server = input.host == found->host && input.port == found->port;
    // The request's own password is used wherever it points; the stored one is only the second
    // choice, and none is the last.
    input.password = request.password ? std::move(request.password) : same_server ? found->password : std::nullopt;
    input.database = request.database ? std::move(request.database) : found->database;
    return input;
}

}  // namespace cli::commands::db
