// The client's exchanges and line stream against a platform that answers
// every request with the same bytes: a head with any status and Location
// lines, and whatever follows. Property: no request is sent anywhere but
// the platform's origin, and each exchange ends.
//
// Every request goes through a proxy on loopback, so that no address an
// answer names is looked up or reached; the proxy serves the platform and
// records the request line of everything it is sent.
//
// Input: one byte choosing a GET, a POST or a line stream, then the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client_http.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPlatform = "http://platform.test";

// Sets an environment variable for the life of the object, putting back
// what was there.
class EnvSetting {
public:
    EnvSetting(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        had_ = std::getenv(name) != nullptr;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvSetting() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

class Proxy {
public:
    explicit Proxy(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Proxy() { (void)stop(); }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Once the client has closed its connections: the request line of
    // everything it sent.
    std::vector<std::string> stop() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            thread_.join();
            ::close(fd_);
            fd_ = -1;
        }
        return lines_;
    }

private:
    void serve() {
        std::vector<std::thread> connections;
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            connections.emplace_back([this, c] {
                connection(c);
                ::close(c);
            });
        }
        for (auto& t : connections) t.join();
    }

    // Answers the connection's first request for the platform, then reads
    // on until the client leaves, noting every request sent on it.
    void connection(int c) {
        std::string bytes;
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            for (;;) {
                const size_t head_end = bytes.find("\r\n\r\n");
                if (head_end == std::string::npos) break;
                const std::string head = bytes.substr(0, head_end + 2);
                note(head.substr(0, head.find("\r\n")));
                bytes.erase(0, head_end + 4);
                bytes.erase(0, std::min(bytes.size(), content_length(head)));
                if (!answered) {
                    answered = true;
                    if (head.rfind("CONNECT ", 0) != 0)
                        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                    ::shutdown(c, SHUT_WR);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{c, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            char buf[16384];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            bytes.append(buf, static_cast<size_t>(n));
        }
    }

    static size_t content_length(const std::string& head) {
        const std::string name = "\r\ncontent-length:";
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t at = lower.find(name);
        return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
    }

    void note(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }

    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int kind = data[0] % 3;
    const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> sent;
    {
        Proxy proxy(answer);
        EnvSetting http_proxy("http_proxy", proxy.url());
        EnvSetting https_proxy("https_proxy", proxy.url());
        EnvSetting no_proxy("no_proxy", "");
        const std::string url = std::string(kPlatform) + "/v1/things";
        const cli::client::Headers headers = {{"Authorization", "Bearer secret-token"}};
        if (kind == 2) {
            auto stream = cli::client::open_line_stream(url, headers, 2s);
            for (int lines = 0; stream.ok() && lines < 64; ++lines) {
                auto line = (**stream).next_line();
                if (!line.ok() || !*line) break;
            }
        } else {
            auto handle = cli::client::HttpHandle::create();
            FUZZ_CHECK(handle.ok());
            const std::string body = R"({"secret_value":"secret"})";
            (void)(**handle).perform(url, headers, kind == 1 ? &body : nullptr, 2s);
        }
        // The handles are gone and their connections closed.
        sent = proxy.stop();
    }
    for (const std::string& line : sent) {
        if (line.rfind("CONNECT ", 0) == 0) continue;  // a tunnel carries no request yet
        const size_t target = line.find(' ') + 1;
        FUZZ_CHECK(line.compare(target, kPlatform.size() + 1, std::string(kPlatform) + "/") == 0);
    }
    return 0;
}
