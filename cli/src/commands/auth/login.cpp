#include "commands/auth/login.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "client.hpp"
#include "client_http.hpp"
#include "commands/auth_utils.hpp"
#include "commands/interactive.hpp"
#include "output/output.hpp"
#include "state.hpp"
#include "sys/browser.hpp"
#include "sys/http_request.hpp"
#include "sys/process.hpp"
#include "sys/socket_server.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"
#include "sys/url.hpp"

namespace cli::commands::auth {

namespace {

namespace net = sys::socket_server;
using namespace std::chrono_literals;

constexpr std::uint16_t kDefaultCallbackPort = 47812;
constexpr std::uint16_t kDefaultCloudClientPort = 3000;
// The hosted service's web origin and the domain its API hosts live under.
constexpr const char* kWebOrigin = "https://olvy.example";
constexpr std::string_view kServiceDomain = "olvy.example";

constexpr auto kListenFor = 180s;
constexpr auto kPollPause = 150ms;
// How long one connection may take to send its request line: long enough
// for a browser, short enough that an idle connection cannot stall sign-in.
constexpr auto kRequestWait = 3s;
constexpr auto kReplyWait = 3s;
constexpr std::size_t kMaxRequestBytes = 8192;
// Connections open at once; past it the oldest idle one is closed.
constexpr std::size_t kMaxOpenConnections = 64;

constexpr std::string_view kFragmentPage =
    "<!doctype html><html><body><script>\n"
    "const h=(window.location.hash||\"\").replace(/^#/,\"\");\n"
    "if(h){window.location.href=\"/callback?\"+h;} else {document.body.textContent=\"No token fragment found.\";}\n"
    "</script></body></html>";
constexpr std::string_view kCompletedText = "CLI login completed. You can close this tab.";
constexpr std::string_view kMissingText = "Missing access_token/refresh_token in callback URL.";

std::string reply(std::string_view content_type, std::string_view body) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    out += "Content-Type: ";
    out += content_type;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// Only a browser's GET for this listener counts. A page that rebinds its
// own name to 127.0.0.1 reaches the port too, but its requests name that
// page as their Host.
bool addressed_to_listener(const std::vector<std::string>& pieces, std::string_view request_bytes,
                           std::uint16_t port) {
    if (pieces.size() != 3 || pieces[0] != "GET" || (pieces[2] != "HTTP/1.1" && pieces[2] != "HTTP/1.0"))
        return false;
    if (!sys::http_request::head_is_well_formed(request_bytes)) return false;
    // The one Host header: none when it is missing or given twice.
    auto host = sys::http_request::single_header(request_bytes, "host");
    if (!host) return false;
    const std::string h = sys::ascii_lower(*host);
    const std::string p = std::to_string(port);
    if (h == "127.0.0.1:" + p || h == "localhost:" + p) return true;
    return port == 80 && (h == "127.0.0.1" || h == "localhost");  // browsers leave the default port out
}

// Serves the listener until a complete callback or the deadline, reaping
// the browser opener as soon as it ends (it is never waited for or stopped).
std::optional<CallbackResult> wait_for_callback(net::Listener& listener, std::optional<int>& opener) {
    net::ServeLimits limits;
    limits.request_wait = kRequestWait;
    limits.max_bytes = kMaxRequestBytes;
    limits.until = net::ReadUntil::HeaderEnd;
    limits.reply_wait = kReplyWait;
    limits.max_open = kMaxOpenConnections;
    const std::uint16_t port = listener.port();

    std::optional<CallbackResult> result;
    auto judge = [&](const net::Received& received) {
        CallbackAnswer answer = answer_callback(received.bytes, port);
        const bool complete = answer.result.has_value();
        if (complete) result = std::move(answer.result);
        return net::Served{std::move(answer.reply), complete};
    };
    auto reap = [&] {
        if (opener && sys::process::try_reap(*opener)) opener.reset();
    };
    auto served = net::serve(listener, limits, net::Clock::now() + kListenFor, judge, kPollPause, reap);
    listener.close();
    if (!served || !served.value()) return std::nullopt;
    return result;
}

// OLVY_CLOUD_CLIENT_PORT: trimmed decimal 0-65535 with an optional "+".
std::uint16_t cloud_client_port() {
    auto raw = sys::env("OLVY_CLOUD_CLIENT_PORT");
    if (!raw) return kDefaultCloudClientPort;
    std::string text = sys::trim(*raw);
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kDefaultCloudClientPort;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultCloudClientPort;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return kDefaultCloudClientPort;
    }
    return static_cast<std::uint16_t>(value);
}

// The web origin that serves the login page for the profile's API address.
std::optional<std::string> profile_origin(const cli::config::CliConfig& config,
                                          const std::optional<std::string>& profile_name) {
    auto found = config.active_profile_of(profile_name);
    if (!found) return std::nullopt;
    auto base = sys::trimmed_nonblank(found.value().second->api_base_url);
    if (!base) return std::nullopt;
    auto parts = sys::url::parse(*base);
    if (!parts) return std::nullopt;
    if (parts->host == "localhost" || parts->host == "127.0.0.1")
        return "http://localhost:" + std::to_string(cloud_client_port());
    if (std::string_view(parts->host).ends_with(kServiceDomain)) return std::string(kWebOrigin);
    return std::nullopt;
}

std::string login_page_url(const LoginArgs& login, const cli::config::CliConfig& config,
                           const std::optional<std::string>& profile_name) {
    if (login.auth_url) return *login.auth_url;
    // A blank variable counts as unset, as every later source does.
    if (auto page = sys::env("OLVY_AUTH_LOGIN_URL"); page && !sys::is_blank(*page)) return *page;
    if (auto origin = profile_origin(config, profile_name)) return *origin + "/cli-login";
    if (auto origin = sys::trimmed_nonblank(sys::env("OLVY_CLOUD_CLIENT_ORIGIN"))) {
        while (!origin->empty() && origin->back() == '/') origin->pop_back();
        return *origin + "/cli-login";
    }
    return std::string(kWebOrigin) + "/cli-login";
}

std::string make_nonce() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "cli-" + std::to_string(ms < 0 ? 0 : ms);
}

bool stays_safe(const std::optional<sys::url::UrlParts>& parts) {
    return parts && (parts->scheme == "https" || (parts->scheme == "http" && sys::url::is_loopback_host(parts->host)));
}

// The default workspace from a workspace list: the first active one, else
// the first.
void choose_default_workspace(const JsonValue& response, cli::config::ProfileConfig& profile) {
    const JsonValue* items = json::array_member(response, "items");
    if (!items || items->empty()) return;
    const JsonValue* chosen = &items->front();
    for (const auto& item : *items) {
        if (json::string_member(item, "workspace_status") == "active") {
            chosen = &item;
            break;
        }
    }
    if (!chosen->is_object()) return;
    auto id = json::string_member(*chosen, "workspace_id");
    if (!id) id = json::string_member(*chosen, "id");
    if (id) profile.workspace = *id;
    if (auto name = sys::trimmed_nonblank(json::string_member(*chosen, "name"))) profile.workspace_name = *name;
}

}  // namespace

CallbackAnswer answer_callback(std::string_view request_bytes, std::uint16_t port) {
    auto pieces = sys::split_white_space(sys::http_request::request_line(request_bytes));
    const std::string* target = pieces.size() >= 2 ? &pieces[1] : nullptr;
    if (!target || !(target->starts_with("/callback?") || target->starts_with("/callback#")) ||
        !addressed_to_listener(pieces, request_bytes, port))
        return {reply("text/html; charset=utf-8", kFragmentPage), std::nullopt};

    // Tokens in the fragment win: the fragment page forwards them as a query.
    auto hash = target->find('#');
    std::string_view query = *target;
    query.remove_prefix(hash != std::string::npos ? hash + 1 : target->find('?') + 1);

    auto access = query_get(query, "access_token");
    auto refresh = query_get(query, "refresh_token");
    if (!access || !refresh) return {reply("text/plain; charset=utf-8", kMissingText), std::nullopt};
    return {reply("text/plain; charset=utf-8", kCompletedText),
            CallbackResult{*access, *refresh, query_get(query, "api_base_url")}};
}

std::optional<std::string> accepted_callback_base_url(const std::optional<std::string>& from_callback) {
    auto base = sys::trimmed_nonblank(from_callback);
    if (!base || !state::validate_base_url(*base)) return std::nullopt;
    // The host is judged as written and as the request will go on the wire:
    // the two may differ ("http://a\@127.0.0.1" is sent to a).
    if (!stays_safe(sys::url::parse(*base)) || !stays_safe(sys::url::parse(client::wire_url(*base + "/"))))
        return std::nullopt;
    return base;
}

std::optional<std::string> query_get(std::string_view query, std::string_view key) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        start = end + 1;

        auto eq = piece.find('=');
        if (eq == std::string_view::npos || piece.substr(0, eq) != key) continue;
        std::string_view raw = piece.substr(eq + 1);
        std::string value;
        bool usable = true;
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '+') {
                value += ' ';
            } else if (c == '%' && raw.size() - i >= 3) {  // a shorter "%" stays as it is
                int hi = sys::url::hex_value(raw[i + 1]), lo = sys::url::hex_value(raw[i + 2]);
                if (hi < 0 || lo < 0) {
                    usable = false;
                    break;
                }
                value += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                value += c;
            }
        }
        if (usable && sys::is_valid_utf8(value)) return value;
    }
    return std::nullopt;
}

Status login(const LoginArgs& login_args, const CliArgs& args, cli::config::CliConfig& config) {
    // The address is printed before the sign-in is waited for and saved: a
    // reader that leaves after it (`| head -n 2`) must not cut that short.
    sys::OutlastReader outlast;
    const bool tokens_given = login_args.access_token && login_args.refresh_token;

    // The listener is up before the browser starts, so a browser (or an
    // opener that fetches the address itself) never finds the port closed.
    std::uint16_t port = login_args.callback_port.value_or(kDefaultCallbackPort);
    std::optional<net::Listener> listener;
    bool port_taken = false;
    if (!tokens_given) {
        auto bound = net::Listener::bind("127.0.0.1", port);
        if (bound) {
            listener = std::move(bound.value());
            // Port 0 asks for any free port: send the browser to the real one.
            port = listener->port();
        } else {
            // Whoever holds the port would receive the tokens: the address
            // that names it is neither shown nor opened.
            port_taken = true;
            sys::write_stderr("callback port " + std::to_string(port) + " is taken (" + bound.error().message() +
                              "); `--callback-port` picks another\n");
        }
    }
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";

    std::optional<int> opener;
    if (!port_taken) {
        std::string page = login_page_url(login_args, config, args.profile);
        std::string sign_in = page + (page.find('?') == std::string::npos ? "?" : "&") + "source=cli&nonce=" +
                              make_nonce() + "&redirect_uri=" + redirect;
        sys::write_stdout("Login URL:\n" + sign_in + "\n");
        if (!login_args.no_open) opener = sys::browser::open(sign_in);
    }

    // Each token with where it came from, for the message that refuses it.
    struct Candidate {
        std::optional<std::string> value;
        std::string from;
    };
    Candidate access{login_args.access_token, "given with --access-token"};
    Candidate refresh{login_args.refresh_token, "given with --refresh-token"};
    std::optional<std::string> callback_base_url;
    if (listener) {
        sys::write_stdout("Waiting for browser callback on " + redirect + " ...\n");
        if (auto result = wait_for_callback(*listener, opener)) {
            access = {std::move(result->access_token), "from the sign-in callback"};
            refresh = {std::move(result->refresh_token), "from the sign-in callback"};
            callback_base_url = std::move(result->api_base_url);
        }
        listener.reset();
    }
    if (opener) (void)sys::process::try_reap(*opener);

    auto settle = [](const Candidate& candidate, const std::string& name, const std::string& prompt,
                     const std::string& missing) -> CliResult<std::string> {
        const bool pasted = !sys::has_text(candidate.value);
        OLVY_TRY_ASSIGN(std::string token, interactive::required_text(candidate.value, prompt, missing));
        OLVY_TRY(auth_utils::check_token(token, pasted ? "pasted " + name : name + " " + candidate.from));
        return token;
    };
    OLVY_TRY_ASSIGN(std::string access_token,
                    settle(access, "access token",
                           "Access token  (paste access token if browser callback did not complete):",
                           "access token is required to finish login"));
    OLVY_TRY_ASSIGN(std::string refresh_token,
                    settle(refresh, "refresh token",
                           "Refresh token  (paste refresh token if browser callback did not complete):",
                           "refresh token is required to finish login"));

    auto [profile_name, profile] = config.ensure_profile_mut(args.profile);
    const std::optional<std::string> stored_base_url = profile->api_base_url;
    auto new_base_url = accepted_callback_base_url(callback_base_url);
    if (new_base_url) profile->api_base_url = *new_base_url;

    OLVY_TRY_ASSIGN(client::ApiClient api, client::ApiClient::from_profile(args, *profile));
    profile->access_token = access_token;
    profile->refresh_token = refresh_token;
    auth_utils::store_token_metadata(*profile, access_token, refresh_token, "browser");

    auto me = api.get("/me", access_token);
    if (!me)
        return CliError("browser login token validation failed for profile `" + profile_name + "`: " +
                        me.error().message() + ". ensure login URL backend matches profile API base URL");

    OLVY_TRY(config.save());
    if (new_base_url && new_base_url != stored_base_url)
        sys::write_stderr("api_base_url of profile `" + profile_name + "` set to `" + *new_base_url +
                          "` by the sign-in callback\n");

    // Default workspace, best effort: a failed list leaves the profile as it is.
    auto [workspace_profile_name, workspace_profile] = config.ensure_profile_mut(args.profile);
    OLVY_TRY_ASSIGN(client::ApiClient workspace_api, client::ApiClient::from_profile(args, *workspace_profile));
    if (auto listed = workspace_api.get("/workspaces/list", access_token))
        choose_default_workspace(listed.value(), *workspace_profile);
    OLVY_TRY(config.save());

    std::string message =
        "successfully logged in on profile `" + workspace_profile_name + "`. token validated and ready. enjoy.";
    output::Rows rows{{"profile", workspace_profile_name}, {"message", message}};
    JsonValue payload = JsonValue::object();
    payload["message"] = message;
    payload["profile"] = workspace_profile_name;
    return output::print_payload(args.output, rows, payload);
}

}  // namespace cli::commands::auth
