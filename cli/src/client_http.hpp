// The HTTP exchange under ApiClient, on libcurl. Internal to the client.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "error.hpp"

namespace cli::client {

// What one attempt produced: a response (status and body text), or a
// transport failure with the library's code and text.
struct Exchange {
    bool responded = false;
    std::uint16_t status = 0;
    std::string body;
    int code = 0;
    TransportFailure failure = TransportFailure::Other;
    std::string error_text;
};

// The URL as it goes on the wire: surrounding blanks, tabs and line breaks
// removed, bytes that may not appear raw in a path or query percent-encoded,
// the fragment dropped. Text already percent-encoded is kept.
std::string wire_url(std::string_view url);

// One reusable connection-keeping handle, shared by the copies of a client.
class HttpHandle {
public:
    static CliResult<std::shared_ptr<HttpHandle>> create();
    ~HttpHandle();
    HttpHandle(const HttpHandle&) = delete;
    HttpHandle& operator=(const HttpHandle&) = delete;

    // A status outside 2xx makes the attempt a response even when its body
    // then fails to arrive whole (it counts as empty); a 2xx whose body does
    // not arrive whole is a failure: a time-out or a body failure.
    // GET, or POST of `body` as JSON when it is given.
    Exchange perform(const std::string& url, const Headers& headers, const std::string* body,
                     std::chrono::milliseconds timeout);

private:
    HttpHandle() = default;
    void* easy_ = nullptr;
};

// The lines of a body that arrives in chunks cut anywhere: a line is handed
// out once its line feed has arrived (without it and a carriage return
// before it), and at the end of the body what follows the last line feed is
// the last line. No transfer here, so any chunking can be tried.
class LineSplitter {
public:
    void feed(std::string_view bytes) {
        compact();
        buffer_.append(bytes);
        received_ += bytes.size();
    }
    // The next whole line; nullopt when none is complete yet (or, at the end
    // of the body, nothing is left). A line that is not UTF-8 is an error.
    CliResult<std::optional<std::string>> next(bool body_ended);
    // Whether next(false) has a line (or an error) to hand out.
    bool has_line() const {
        const size_t nl = buffer_.find('\n', std::max(start_, scanned_));
        scanned_ = nl == std::string::npos ? buffer_.size() : nl;
        return nl != std::string::npos;
    }
    // Bytes fed so far, all told: grows exactly when more arrived.
    size_t received() const { return received_; }
    // Everything not handed out yet.
    std::string_view rest() const { return std::string_view(buffer_).substr(start_); }
    // The same, taken out of the splitter without a copy when no line was.
    std::string take_rest() {
        buffer_.erase(0, start_);
        start_ = scanned_ = 0;
        return std::move(buffer_);
    }

private:
    void compact();

    std::string buffer_;
    size_t start_ = 0;    // first byte not yet handed out
    mutable size_t scanned_ = 0;  // bytes already known to hold no line feed
    size_t received_ = 0;
};

// Opens a GET whose body is read line by line. `timeout` bounds only the
// wait for the status and headers.
CliResult<std::unique_ptr<StreamResponse>> open_line_stream(const std::string& url, const Headers& headers,
                                                            std::chrono::milliseconds timeout);

}  // namespace cli::client
