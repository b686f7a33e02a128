#include "client_trace.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "output/color.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::client_trace {

namespace {

void append_line(const std::filesystem::path& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string_view rest(line);
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

}  // namespace

JsonValue trace_record(const std::string& method, const std::string& url, std::uint32_t attempt,
                       std::optional<std::uint16_t> status, std::chrono::nanoseconds elapsed,
                       const std::string& outcome, const std::optional<std::string>& details) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    JsonValue record = JsonValue::object();
    record["attempt"] = attempt;
    record["details"] = json::or_null(details);
    record["elapsed_ms"] = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    record["method"] = method;
    record["outcome"] = outcome;
    record["status"] = json::or_null(status);
    record["url"] = url;
    return record;
}

void TraceOptions::emit(const std::string& method, const std::string& url, std::uint32_t attempt,
                        std::optional<std::uint16_t> status, std::chrono::nanoseconds elapsed,
                        const std::string& outcome, const std::optional<std::string>& details) const {
    if (!enabled()) return;
    const std::string rendered = sys::dump_json(trace_record(method, url, attempt, status, elapsed, outcome, details));
    if (echo) {
        sys::write_stderr(output::color::paint("trace", "36") + ": " + output::color::paint(rendered, "2") + "\n");
    }
    if (dump_file) append_line(*dump_file, rendered + "\n");
}

}  // namespace cli::client_trace
