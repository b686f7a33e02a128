// What `docker ps` and `docker inspect` print, as discovery reads it: the
// container lines, published ports and environments of any bytes a broken
// or hostile engine may send. Properties: nothing crashes; every text that
// reaches a candidate is valid UTF-8 without line breaks; a candidate's port
// is the one a TCP entry of its line publishes; credentials appear only when
// secrets may be read, and `inspect` runs only then, once per candidate at
// most, and never after one timed out, whose later containers are still
// listed; an address that takes credentials is a wildcard or a loopback one.
//
// Input: one byte of switches (bit 0: secrets may be read, bit 1: the
// first inspect times out), then the `ps` output, a NUL, and the output
// every `inspect` gives.
#include <cstdint>
#include <set>
#include <string>

#include "commands/db/discovery.hpp"
#include "fuzz_check.hpp"
#include "sys/text.hpp"

namespace db = cli::commands::db;

namespace {

bool clean(const std::string& text) {
    return cli::sys::is_valid_utf8(text) && text.find('\n') == std::string::npos;
}

bool clean(const std::optional<std::string>& text) { return !text || clean(*text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool secrets = data[0] & 1;
    const bool first_hangs = data[0] & 2;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nul = rest.find('\0');
    const std::string ps = rest.substr(0, nul);
    const std::string env = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

    for (const auto& line : db::output_lines(ps)) FUZZ_CHECK(clean(line));
    for (const auto& [name, value] : db::parse_environment(env)) {
        FUZZ_CHECK(clean(name) && clean(value));
        FUZZ_CHECK(name.find('=') == std::string::npos);
    }

    std::set<std::string> asked;
    size_t calls = 0;
    auto candidates = db::container_candidates(ps, secrets, [&](const std::string& id) {
        ++calls;
        asked.insert(id);
        db::Inspected r;
        r.cut_short = first_hangs && calls == 1;
        if (!r.cut_short) r.out = env;
        return r;
    });
    FUZZ_CHECK(secrets || calls == 0);
    FUZZ_CHECK(calls <= candidates.size());
    if (first_hangs) FUZZ_CHECK(calls <= 1);
    FUZZ_CHECK(candidates.size() <= db::output_lines(ps).size());
    // The same lines listed whatever inspect does.
    auto plain = db::container_candidates(ps, false, [](const std::string&) { return db::Inspected{}; });
    FUZZ_CHECK(plain.size() == candidates.size());
    for (size_t i = 0; i < plain.size() && i < candidates.size(); ++i) FUZZ_CHECK(plain[i].id == candidates[i].id);
    if (first_hangs) {
        for (const auto& c : candidates) FUZZ_CHECK(!c.username && !c.password && !c.database);
    }

    for (const auto& c : candidates) {
        FUZZ_CHECK(c.origin == "docker" && c.granularity == "instance" && c.host == "127.0.0.1");
        FUZZ_CHECK(c.id == c.instance_id);
        FUZZ_CHECK(c.id == c.source_ref->substr(10).insert(0, "docker-") + "-" + std::to_string(c.port));
        FUZZ_CHECK(clean(c.id) && clean(c.source_ref) && clean(c.username) && clean(c.password) &&
                   clean(c.database));
        FUZZ_CHECK(secrets || (!c.username && !c.password && !c.database));
        FUZZ_CHECK(c.confidence == (secrets ? 0.96 : 0.9));
        FUZZ_CHECK(c.password_state == (c.password ? "available_from_container_env" : "required_or_unknown"));
        // The JSON form always prints.
        FUZZ_CHECK(!cli::sys::dump_json(db::candidate_json(c)).empty());
    }

    for (const auto& line : db::output_lines(ps)) {
        auto container = db::parse_container_line(line);
        if (!container) continue;
        for (std::uint16_t inside : {5432, 3306, 6379, 27017}) {
            auto published = db::published_port(container->ports, inside);
            if (!published) continue;
            FUZZ_CHECK(container->ports.find(published->host + (published->host.empty() ? "" : ":")) != std::string::npos);
            // Only a TCP entry of the port publishes it.
            FUZZ_CHECK(container->ports.find(std::to_string(published->port) + "->" + std::to_string(inside) + "/tcp") !=
                       std::string::npos);
            if (db::credentials_follow(published->host)) {
                const std::string& h = published->host;
                FUZZ_CHECK(h.empty() || h == "0.0.0.0" || h == "[::]" || h == "::" || h == "127.0.0.1");
            }
        }
    }
    return 0;
}
