// The HTTP exchange under ApiClient, on libcurl. Internal to the client.
#pragma once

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

    // Once a status has arrived the attempt is a response; a body that then
    // fails to arrive whole counts as empty.
    // GET, or POST of `body` as JSON when it is given.
    Exchange perform(const std::string& url, const Headers& headers, const std::string* body,
                     std::chrono::milliseconds timeout);

private:
    HttpHandle() = default;
    void* easy_ = nullptr;
};

// Opens a GET whose body is read line by line. `timeout` bounds only the
// wait for the status and headers.
CliResult<std::unique_ptr<StreamResponse>> open_line_stream(const std::string& url, const Headers& headers,
                                                            std::chrono::milliseconds timeout);

}  // namespace cli::client
