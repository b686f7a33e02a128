// A stand-in for the operator's web browser in sign-in tests. Given one
// address, it fetches it and follows redirects the way a browser would,
// including the page that turns a "#..." hand-over into "/callback?...".
// It fetches only from this machine and bounds every fetch with a time-out.
//
// Environment:
//   TEST_BROWSER_LOG         file to append a transcript to
//   TEST_BROWSER_LINGER_MS   stay alive this long after browsing (an opener
//                            that keeps running in the foreground)
//   TEST_BROWSER_TIMEOUT_MS  bound of each fetch (default 5000)
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sys/url.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Set once at the start of main(); while it is empty, note() writes nothing.
std::string log_path;

void note(const std::string& line) {
    if (log_path.empty()) return;
    // Opened and closed for each line, so a test can read the transcript while this process still
    // runs.
    std::ofstream out(log_path, std::ios::app | std::ios::binary);
    out << line << "\n";
}

// An empty value counts as unset. Text without a leading number gives 0, which as a time-out makes
// the fetch fail.
long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtol(v, nullptr, 10);
}

struct Address {
    std::string host;  // without brackets
    int port = 80;
    std::string target;  // path and query
    std::string fragment;
    bool has_fragment = false;
    std::string origin;  // http://host:port
};

bool parse(const std::string& text, Address& a) {
    const std::string scheme = "http://";
    if (text.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = text.substr(scheme.size());
    // The fragment is cut off first because it may itself contain a slash or a question mark, and
    // because it is not sent to the server.
    auto hash = rest.find('#');
    if (hash != std::string::npos) {
        a.has_fragment = true;
        a.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    a.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (a.target[0] == '?') a.target = "/" + a.target;
    if (authority.find('@') != std::string::npos) return false;
    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return false;
        a.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port_text = authority.substr(close + 2);
        }
    } else {
        auto colon = authority.find(':');
        a.host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    if (!port_text.empty()) {
        // At most five digits keep stoi() within range; the next check then turns away values such
        // as 70000.
        if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5) return false;
        a.port = std::stoi(port_text);
        if (a.port > 65535) return false;
    }
    if (!cli::sys::url::is_loopback_host(a.host)) return false;
    a.origin = "http://" + authority;
    return true;
}

// Returns a connected, non-blocking socket, or -1. A colon in the host means IPv6, because parse()
// has already split a port from a host without brackets.
int connect_to(const Address& a, Clock::time_point deadline) {
    bool v6 = a.host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc;
    if (v6) {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(static_cast<uint16_t>(a.port));
        s.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
    } else {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(static_cast<uint16_t>(a.port));
        if (a.host == "localhost" || ::inet_pton(AF_INET, a.host.c_str(), &s.sin_addr) != 1)
            s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
    if (rc != 0 && errno == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // poll() only says that the attempt has ended, and a refused connection ends it too;
        // SO_ERROR tells whether it succeeded.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
        rc = 0;
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole response, or "" on failure or time-out.
std::string fetch(const Address& a, long timeout_ms) {
    // One deadline covers connecting, sending and reading, so a server that sends a byte now and
    // then cannot stretch the fetch.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = connect_to(a, deadline);
    if (fd < 0) return "";
    std::string request = "GET " + a.target + " HTTP/1.1\r\nHost: " + a.origin.substr(7) +
                          "\r\nUser-Agent: olvy-test-browser\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    std::string response;
    char buf[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // A partial response is thrown away, so that main() sees a failure and not a shortened
            // page.
            response.clear();
            break;
        }
        // POLLOUT is asked for only while part of the request is unsent; otherwise a writable
        // socket would make poll() return at once, over and over.
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT | POLLIN : POLLIN), 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if (sent < request.size() && (p.revents & POLLOUT)) {
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                response.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    }
    ::close(fd);
    return response;
}

// Returns the value of the first header called `name` in any letter case, or "" when there is
// none. The search begins after the first line break, which skips the status line.
std::string header(const std::string& head, const std::string& name) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (head.size() - pos > name.size() && strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 &&
            head[pos + name.size()] == ':') {
            // The last header has no line break after it, since main() cuts the head before the
            // blank line; `end` is then npos and substr() runs to the end of the text.
            auto end = head.find("\r\n", pos);
            std::string v = head.substr(pos + name.size() + 1, end - pos - name.size() - 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            return v;
        }
    }
    return "";
}

}  // namespace

// Exits with 2 for a wrong argument count, 3 for a refused address and 4 for a fetch without a
// complete response head. An HTTP error status still counts as a page and exits with 0.
int main(int argc, char** argv) {
    if (const char* p = std::getenv("TEST_BROWSER_LOG")) log_path = p;
    note("pid " + std::to_string(::getpid()));
    note("argc " + std::to_string(argc));
    if (argc != 2) return 2;
    note("open " + std::string(argv[1]));
    long timeout_ms = env_number("TEST_BROWSER_TIMEOUT_MS", 5000);

    std::string address = argv[1];
    int status = 0;
    // Each hop goes through parse() again, so a redirect cannot lead off this machine. A redirect
    // loop ends after ten fetches, with status 0 and no body line.
    for (int hop = 0; hop < 10; ++hop) {
        Address a;
        if (!parse(address, a)) {
            note("refused " + address);
            status = 3;
            break;
        }
        note("fetch " + a.origin + a.target);
        std::string response = fetch(a, timeout_ms);
        auto head_end = response.find("\r\n\r\n");
        if (response.empty() || head_end == std::string::npos) {
            note("failed");
            status = 4;
            break;
        }
        std::string head = response.substr(0, head_end);
        std::string body = response.substr(head_end + 4);
        note("status " + head.substr(0, head.find("\r\n")));
        std::string location = header(head, "Location");
        // In "HTTP/1.1 302 Found" the character at index 9 is the first digit of the status code.
        if (head.compare(9, 1, "3") == 0 && !location.empty()) {
            // A location without a leading slash is taken as a full address, and parse() refuses
            // it on the next hop if it is not one.
            address = location[0] == '/' ? a.origin + location : location;
            continue;
        }
        // What the hand-over page's script does in a real browser.
        if (body.find("window.location.hash") != std::string::npos && a.has_fragment && !a.fragment.empty()) {
            // A server never sees a fragment, so a=1 has to move into the query, as /callback?a=1,
            // to reach it.
            address = a.origin + "/callback?" + a.fragment;
            continue;
        }
        note("body " + body);
        break;
    }
    note("done");
    // The wait comes after "done" is logged, so a test can tell finished browsing from a process
    // that has ended.
    if (long linger = env_number("TEST_BROWSER_LINGER_MS", 0); linger > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    return status;
}
