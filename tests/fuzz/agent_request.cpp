// The local database agent's reading of a request: its parts, the length a
// body announces and whether more is waited for, the route it takes, the
// response bytes and the three request bodies. Properties: every part is valid UTF-8 and trimmed where
// it should be; an answered request's Origin holds no control character; a request reaches a guarded route only with the exact
// bearer token; a wait for more bytes is only ever for more, up to the cap;
// the response announces its own body's length.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/db/agent.hpp"
#include "fuzz_check.hpp"
#include "sys/text.hpp"

namespace {

namespace db = cli::commands::db;

constexpr std::string_view kToken = "-kX9_token-of-the-fuzzed-agent-0";

bool trimmed(const std::string& text) { return cli::sys::trim(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const db::AgentRequest request = db::parse_agent_request(bytes);
    for (const std::string* part : {&request.method, &request.path, &request.authorization, &request.origin, &request.body})
        FUZZ_CHECK(cli::sys::is_valid_utf8(*part));
    FUZZ_CHECK(request.path.find('?') == std::string::npos);
    FUZZ_CHECK(cli::sys::split_white_space(request.method).size() <= 1);
    FUZZ_CHECK(trimmed(request.authorization) && trimmed(request.origin));

    if (auto wanted = db::announced_request_size(bytes, 8192)) FUZZ_CHECK(*wanted > bytes.size() && *wanted <= 8192);
    // More is waited for only after a whole head, and never past the cap.
    if (!db::agent_request_whole(bytes))
        FUZZ_CHECK(bytes.find("\r\n\r\n") != std::string_view::npos && bytes.size() < 8192);

    for (bool expired : {false, true}) {
        const db::AgentRoute route = db::route_agent_request(request, kToken, expired);
        FUZZ_CHECK((route == db::AgentRoute::Preflight) == (request.method == "OPTIONS"));
        const bool guarded = route == db::AgentRoute::Candidates || route == db::AgentRoute::Test ||
                             route == db::AgentRoute::Import || route == db::AgentRoute::Enumerate ||
                             route == db::AgentRoute::NotFound;
        if (guarded) FUZZ_CHECK(!expired && request.authorization == "Bearer " + std::string(kToken));
    }

    // An answered request echoes nothing into the answer's head that could
    // end a line there or hide in it.
    if (request.answerable)
        for (char c : request.origin) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

    const std::string origin = request.origin.empty() ? "*" : request.origin;
    const std::string response = db::agent_response(200, cli::JsonValue{{"origin", origin}}, origin);
    const size_t split = response.find("\r\n\r\n");
    FUZZ_CHECK(split != std::string::npos && response.starts_with("HTTP/1.1 200 OK\r\n"));
    const std::string body = response.substr(split + 4);
    FUZZ_CHECK(response.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos);

    // The bodies: any outcome but a crash; what reads is in range by type.
    (void)db::read_agent_test_request(request.body);
    (void)db::read_agent_import_request(request.body);
    (void)db::read_agent_enumerate_request(request.body);
    return 0;
}
