/*
 * Serves the studio's page over HTTP from one folder and tells that page where the other services
 * are. `run` binds the listener and hands each received request to `reply_to`, which drops those
 * it may not answer; `respond` then chooses between the runtime JSON and a file, and
 * `response_bytes` puts head and body together. The runtime JSON is read from the state file on
 * each request, so a rewritten record is picked up without a restart.
 */
#include "commands/studio/ui_server.hpp"

#include <system_error>
#include <unistd.h>

#include "commands/studio/state.hpp"
#include "json.hpp"
#include "sys/http_request.hpp"
#include "sys/json_file.hpp"
#include "sys/paths.hpp"
#include "sys/read_file.hpp"
#include "sys/tcp_table.hpp"
#include "sys/text.hpp"

namespace cli::commands::studio_ui_server {

namespace fs = std::filesystem;
namespace socket_server = sys::socket_server;

namespace {

// What the page needs of the state; the rest of the file is not its business.
struct RuntimeFields {
    std::string host;
    std::uint16_t ui_port = 0;
    std::uint16_t server_port = 0;
    std::uint16_t agent_port = 0;
    std::string agent_token;
    std::uint64_t started_at_epoch = 0;
    // Used with `started_at_epoch` to work out the expiry, and also passed on to the page as it
    // is.
    std::uint64_t token_ttl = 0;
};

const sys::json_file::Record<RuntimeFields>& json_record(const RuntimeFields*) {
    using sys::json_file::required;
    // These seven keys must keep the names that `StudioState` writes. All are required: if one is
    // missing the parse fails and the page gets "{}".
    static const sys::json_file::Record<RuntimeFields> record(
        "StudioStatePayload", {
                                  required("host", &RuntimeFields::host),
                                  required("ui_port", &RuntimeFields::ui_port),
                                  required("server_port", &RuntimeFields::server_port),
                                  required("agent_port", &RuntimeFields::agent_port),
                                  required("agent_token", &RuntimeFields::agent_token),
                                  required("started_at_epoch", &RuntimeFields::started_at_epoch),
                                  required("token_ttl", &RuntimeFields::token_ttl),
                              });
    return record;
}

const char* reason(std::uint16_t status) {
    switch (status) {
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        // Any status without a case of its own is sent as "OK", so a new error status needs a case
        // here.
        default: return "OK";
    }
}

Response serve_file(std::string_view path, const fs::path& ui_dir) {
    // Leading slashes have to go, because joining a folder with an absolute path discards the
    // folder. "//app.js" becomes "app.js", and "/" becomes empty and then "index.html".
    std::size_t start = path.find_first_not_of('/');
    std::string rest = start == std::string_view::npos ? std::string() : std::string(path.substr(start));
    if (rest.empty()) rest = "index.html";
    // A path that resolves to nothing inside the folder gets the index page, so "/some/view" is
    // answered with index.html when no such file exists. The path is used as sent, without
    // percent-decoding.
    const fs::path chosen = resolve_target(ui_dir, ui_dir / rest).value_or(ui_dir / "index.html");
    Response r;
    r.content_type = content_type_for(chosen);
    if (sys::read_whole_file(chosen, r.body)) r.body = "not_found";
    std::error_code ec;
    fs::file_status st = fs::status(chosen, ec);
    r.status = !ec && fs::exists(st) ? 200 : 404;
    return r;
}

// The reply to one request read whole; none for a malformed head or one
// that names a host other than this machine: a page on the web that rebound
// its own name to this address names that name here, and gets nothing. Any
// local user can connect to a loopback port, so the token goes only to a
// client socket of the user running this host.
std::optional<std::string> reply_to(const socket_server::Received& got, const fs::path& ui_dir) {
    if (!sys::http_request::may_answer(sys::lossy_utf8(got.bytes))) return std::nullopt;
    // Kept as a callable so that the socket's owner is looked up only when the runtime JSON is
    // asked for, not for each file.
    const auto asked_by_operator = [&got] { return sys::tcp_table::peer_owner(got.peer, got.local) == ::geteuid(); };
    const Response r = respond(got.bytes, ui_dir, asked_by_operator);
    return response_bytes(r);
}

}  // namespace

std::string content_type_for(const fs::path& file) {
    const std::string name = file.filename().string();
    const std::size_t dot = name.rfind('.');
    // A name that starts with its only dot, such as ".html", has no extension here. Otherwise the
    // part after the last dot counts, compared with case: "app.min.js" is "js", while "LOGO.PNG"
    // falls to the generic type.
    if (dot == std::string::npos || dot == 0 || !sys::is_valid_utf8(name)) return "application/octet-stream";
    const std::string ext = name.substr(dot + 1);
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "application/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"woff2", "font/woff2"},
    };
    for (const auto& [known, type] : kTypes)
        if (ext == known) return type;
    return "application/octet-stream";
}

std::optional<fs::path> resolve_target(const fs::path& ui_dir, const fs::path& requested) {
    // The system would read such a name only up to its NUL: it names nothing.
    if (requested.native().find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    fs::path candidate = requested;
    // A folder stands for its index.html. The next line tests again, since that entry may be
    // missing or be a folder itself.
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    if (fs::is_directory(candidate, ec) || !fs::exists(candidate, ec) || ec) return std::nullopt;
    // Both paths are made canonical before they are compared, so ".." and symbolic links are
    // already followed. With the folder /srv/ui, a request for "../x" becomes /srv/x and is
    // refused, as is a link inside the folder that leads out of it.
    fs::path dir = fs::canonical(ui_dir, ec);
    if (ec) return std::nullopt;
    fs::path file = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    if (!sys::lies_within(dir, file)) return std::nullopt;
    return file;
}

std::string runtime_json() {
    auto text = studio::read_state_text();
    // A missing, unreadable or incomplete record gives an empty object, so the page receives valid
    // JSON in each case.
    if (!text) return "{}";
    auto fields = sys::json_file::parse_as<RuntimeFields>(text.value());
    if (!fields) return "{}";
    const RuntimeFields& f = fields.value();
    JsonValue body = {
        {"agent_port", f.agent_port},
        {"agent_token", f.agent_token},
        {"expires_at_epoch", json::or_null(studio::expires_at(f.started_at_epoch, f.token_ttl))},
        {"host", f.host},
        {"server_port", f.server_port},
        {"started_at_epoch", f.started_at_epoch},
        {"token_ttl", f.token_ttl},
        {"ui_port", f.ui_port},
    };
    return sys::dump_json(body);
}

Response respond(std::string_view request, const fs::path& ui_dir, const std::function<bool()>& asked_by_operator) {
    const std::vector<std::string> words = sys::split_white_space(sys::http_request::request_line(request));
    const std::string method = words.empty() ? std::string() : words[0];
    // A request line without a target is treated as "/", while one without a method has an empty
    // `method` and gets the 405 below.
    const std::string target = words.size() > 1 ? words[1] : std::string("/");
    if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "method_not_allowed", false};
    // The query is cut off before the path is compared or looked up: "/app.js?v=2" serves
    // "/app.js". Without a "?" `find` returns npos and the whole target is kept.
    const std::string path = target.substr(0, target.find('?'));
    // Another user's request gets status 200 and "{}", the same answer as when no studio is
    // recorded.
    Response r = path == "/__olvy_runtime.json"
                     ? Response{200, "application/json; charset=utf-8", asked_by_operator() ? runtime_json() : "{}", false}
                     : serve_file(path, ui_dir);
    // The body is kept even for HEAD, because `response_bytes` takes Content-Length from it before
    // leaving it out.
    r.head_only = method == "HEAD";
    return r;
}

// "no-cache" makes the browser check back before it reuses a stored copy, and "Connection: close"
// announces one reply per connection. The empty line at the end separates head from body.
std::string response_head(std::uint16_t status, const std::string& content_type, std::size_t body_length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body_length) +
           "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}

std::string response_bytes(const Response& response) {
    std::string out = response_head(response.status, response.content_type, response.body.size());
    if (!response.head_only) out += response.body;
    return out;
}

Status run(const std::string& host, std::uint16_t port, const fs::path& ui_dir) {
    auto listener = socket_server::Listener::bind(host, port);
    if (!listener)
        return std::move(listener).error().context("failed to bind UI server to " + host + ":" + std::to_string(port));
    // Captures `ui_dir` by reference, which holds because the serving call below runs inside this
    // frame.
    auto judge = [&](const socket_server::Received& got) { return socket_server::Served{reply_to(got, ui_dir), false}; };
    return socket_server::serve_for_good(listener.value(), socket_server::service_limits(), judge);
}

}  // namespace cli::commands::studio_ui_server
