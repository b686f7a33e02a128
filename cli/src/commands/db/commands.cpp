/*
 * Finds database servers on this machine, saves chosen ones to the connections file, and checks
 * docker and common database ports. Detecting and importing each start from a fresh
 * discover_candidates call, so an import does not depend on an earlier detect run. Each command
 * builds its result twice, as a full JSON payload and as short text rows, and hands both to
 * print_payload with the output mode. An import that fails returns its error before any report is
 * built.
 */
#include "commands/db/commands.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/db/discovery.hpp"
#include "commands/db/import.hpp"
#include "json.hpp"
#include "output/output.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace cli::commands::db {

namespace {

// Like every docker call: an engine that hangs must not hold the command.
constexpr std::chrono::seconds kDockerTimeout{10};

// A list apart from discovery's own probes, which also try 3307: a change to one does not reach
// the other.
constexpr std::uint16_t kDoctorPorts[] = {5432, 3306, 6379, 27017};

const char* flag_text(bool value) { return value ? "true" : "false"; }

}  // namespace

Status run_detect(const DbDetectCommand& cmd, const CliArgs& args) {
    std::vector<DbCandidate> kept;
    for (DbCandidate& candidate : discover_candidates(cmd.allow_secrets_read)) {
        // An unset filter lets every candidate through; two set filters must both match.
        if (cmd.driver && candidate.driver != *cmd.driver) continue;
        if (cmd.origin && candidate.origin != *cmd.origin) continue;
        kept.push_back(std::move(candidate));
    }
    // Discovery marks its candidates connectable without a test of this kind, so this overwrites
    // the flag with a fresh result. It runs after the filters, so that dropped candidates cost no
    // connection attempt.
    if (cmd.with_test)
        for (DbCandidate& candidate : kept) candidate.connectable = test_tcp_connect(candidate.host, candidate.port);

    JsonValue list = JsonValue::array();
    for (const DbCandidate& candidate : kept) list.push_back(candidate_json(candidate));
    const JsonValue payload = {{"count", kept.size()}, {"candidates", std::move(list)}};
    // The rows carry only the count and the flag; the candidates themselves, with any password
    // that was read, are in the payload alone.
    const output::Rows rows = {{"count", std::to_string(kept.size())},
                               {"allow_secrets_read", flag_text(cmd.allow_secrets_read)}};
    // The command's own JSON flag wins over the general output mode.
    return output::print_payload(cmd.json ? OutputMode::Json : args.output, rows, payload);
}

Status run_import(const DbImportCommand& cmd, const CliArgs& args) {
    if (!cmd.from_detect) return CliError("`olvy db import` currently supports only `--from-detect` mode");
    OLVY_TRY_ASSIGN(std::vector<DbCandidate> selected,
                    select_candidates_for_import(discover_candidates(cmd.allow_secrets_read), cmd.all, cmd.ids,
                                                 cmd.non_interactive));
    // Stops before import_candidates, so an empty selection never gets as far as the connections
    // file.
    if (selected.empty()) return CliError("no candidates selected for import");
    OLVY_TRY_ASSIGN(ImportReport report,
                    import_candidates(std::move(selected), cmd.group, cmd.overwrite, studio_connections_path()));

    const JsonValue payload = {{"imported", report.imported},
                               {"updated", report.updated},
                               {"skipped", report.skipped},
                               {"group_id", json::or_null(report.group_id)},
                               {"connections_file", report.connections_file}};
    const output::Rows rows = {{"imported", std::to_string(report.imported)},
                               {"updated", std::to_string(report.updated)},
                               {"skipped", std::to_string(report.skipped)},
                               {"connections_file", report.connections_file}};
    return output::print_payload(args.output, rows, payload);
}

Status run_doctor(const CliArgs& args) {
    sys::process::Options options;
    options.timeout = kDockerTimeout;
    options.stdin_mode = sys::process::Input::Inherit;
    options.stdout_mode = sys::process::Output::Null;
    options.stderr_mode = sys::process::Output::Null;
    // Only success counts, so the output is discarded. A missing program and an engine that does
    // not answer both end as false, and the command still goes on to the ports.
    const bool docker_available = sys::process::run("docker", {"version"}, options).succeeded();

    JsonValue reachable = JsonValue::array();
    // The ports are tried one after another, each for at most 350 ms, so four silent ones take
    // about 1.4 s.
    for (std::uint16_t port : kDoctorPorts)
        if (test_tcp_connect("127.0.0.1", port)) reachable.push_back(port);
    JsonValue checks = JsonValue::array();
    checks.push_back({{"name", "docker"}, {"status", docker_available ? "ok" : "missing_or_unavailable"}});
    checks.push_back({{"name", "local_ports"}, {"status", "ok"}});

    // The port list is copied here, not moved, because the rows below render it again.
    const JsonValue payload = {
        {"docker_available", docker_available}, {"reachable_local_ports", reachable}, {"checks", std::move(checks)}};
    const output::Rows rows = {{"docker_available", flag_text(docker_available)},
                               {"reachable_local_ports", sys::dump_json(reachable)}};
    return output::print_payload(args.output, rows, payload);
}

}  // namespace cli::commands::db
