// The sign-in callback listener, one connection at a time, and its query
// decoding. Properties: any bytes get one of the three answers, or none when
// nothing was sent; tokens come only out of a browser's GET of "/callback"
// for this listener whose query names both; decoding never reads past the
// input and undoes any percent-encoding of valid UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/auth/login.hpp"
#include "fuzz_check.hpp"
#include "sys/http_request.hpp"
#include "sys/socket_server.hpp"
#include "sys/text.hpp"

namespace {

namespace auth = cli::commands::auth;
namespace net = cli::sys::socket_server;

std::string answer(std::string_view type, std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

const std::string kFragmentPage = answer(
    "text/html; charset=utf-8",
    "<!doctype html><html><body><script>\n"
    "const h=(window.location.hash||\"\").replace(/^#/,\"\");\n"
    "if(h){window.location.href=\"/callback?\"+h;} else {document.body.textContent=\"No token fragment found.\";}\n"
    "</script></body></html>");
const std::string kMissing =
    answer("text/plain; charset=utf-8", "Missing access_token/refresh_token in callback URL.");
const std::string kCompleted = answer("text/plain; charset=utf-8", "CLI login completed. You can close this tab.");

// Every byte escaped but letters and digits, in either case of hex digit;
// spaces as "+".
std::string form_encode(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            const char* hex = (c & 1) ? "0123456789abcdef" : "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// The port the listener is told it has: requests must name it in their Host.
constexpr std::uint16_t kPort = 47812;
constexpr std::string_view kHostPort = ":47812";

// Sends the bytes to a listener as a browser would and serves it as the
// sign-in does, each reply being the last; the answer as the browser reads it.
std::string send_and_serve(std::string_view request, std::optional<auth::CallbackResult>& result) {
    static auto listener = net::Listener::bind("127.0.0.1", 0);
    FUZZ_CHECK(listener.ok());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int browser = -1;
    // Each connection leaves a local port waiting a while; when a long run
    // has used them all up, one frees soon. The fuzzer's own timer signal
    // may interrupt a connect: that one is made again.
    for (int attempt = 0;; ++attempt) {
        browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(browser, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) break;
        const int err = errno;
        ::close(browser);
        if ((err != EADDRNOTAVAIL && err != EINTR) || attempt == 100) {
            cli::sys::write_stderr(std::string("connect: ") + std::strerror(err) + "\n");
            FUZZ_CHECK(false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The listener reads at most 8192 bytes; more need not fit the socket.
    (void)::send(browser, request.data(), std::min<size_t>(request.size(), 16384), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(browser, SHUT_WR);

    net::ServeLimits limits;
    limits.max_bytes = 8192;
    limits.until = net::ReadUntil::HeaderEnd;
    auto judge = [&](const net::Received& received) {
        auth::CallbackAnswer answer = auth::answer_callback(received.bytes, kPort);
        result = std::move(answer.result);
        return net::Served{std::move(answer.reply), true};
    };
    // A request of no bytes gets no answer, so nothing ends the serving early.
    const auto wait = request.empty() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(5000);
    auto served = net::serve(*listener, limits, net::Clock::now() + wait, judge, std::chrono::milliseconds(50));
    FUZZ_CHECK(served.ok() && *served == !request.empty());

    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(browser, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(browser);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Decoding straight from the input's own buffer.
    for (std::string_view key : {"access_token", "api_base_url", ""}) {
        auto value = auth::query_get(bytes, key);
        if (!value) continue;
        FUZZ_CHECK(cli::sys::is_valid_utf8(*value));
        FUZZ_CHECK(bytes.find(std::string(key) + "=") != std::string_view::npos);
    }
    const std::string text = cli::sys::lossy_utf8(bytes);
    FUZZ_CHECK(auth::query_get("x=1&access_token=" + form_encode(text) + "&access_token=2", "access_token") == text);

    const std::string line = cli::sys::http_request::request_line(bytes);
    FUZZ_CHECK(cli::sys::is_valid_utf8(line) && line.find('\n') == std::string::npos);

    std::optional<auth::CallbackResult> result;
    const std::string reply = send_and_serve(bytes, result);
    if (bytes.empty()) {
        FUZZ_CHECK(reply.empty() && !result);
        return 0;
    }
    FUZZ_CHECK(reply == kFragmentPage || reply == kMissing || reply == kCompleted);
    FUZZ_CHECK(result.has_value() == (reply == kCompleted));
    if (result) {
        // The listener reads at most 8192 bytes of a request.
        const std::string_view seen = bytes.substr(0, 8192);
        const auto words = cli::sys::split_white_space(cli::sys::http_request::request_line(seen));
        FUZZ_CHECK(words.size() == 3 && words[0] == "GET" && words[2].starts_with("HTTP/1."));
        const std::string& target = words[1];
        FUZZ_CHECK(target.starts_with("/callback?") || target.starts_with("/callback#"));
        FUZZ_CHECK(target.find("access_token=") != std::string::npos &&
                   target.find("refresh_token=") != std::string::npos);
        const std::string lowered = cli::sys::ascii_lower(seen);
        FUZZ_CHECK(lowered.find("\nhost:") != std::string::npos && lowered.find(kHostPort) != std::string::npos);
        FUZZ_CHECK(cli::sys::is_valid_utf8(result->access_token) && cli::sys::is_valid_utf8(result->refresh_token));
    }
    return 0;
}
