#include "sys/http_request.hpp"

#include <vector>

#include "sys/text.hpp"
#include "sys/url.hpp"

namespace cli::sys::http_request {

namespace {

// The values of the header lines named `name`, in order, as written after
// the colon; with `whole_lines_only`, a last line without its line feed is
// left out.
std::vector<std::string_view> header_values(std::string_view request, std::string_view name, bool whole_lines_only) {
    std::vector<std::string_view> values;
    size_t start = request.find('\n');
    while (start != std::string_view::npos) {
        ++start;
        size_t end = request.find('\n', start);
        if (end == std::string_view::npos && whole_lines_only) break;
        std::string_view line = request.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line.size() > name.size() && line[name.size()] == ':' && ascii_lower(line.substr(0, name.size())) == name)
            values.push_back(line.substr(name.size() + 1));
        start = end;
    }
    return values;
}

// "localhost", 127.0.0.0/8 or "[::1]", then nothing or ":" and a port.
bool loopback_authority(std::string_view value) {
    std::string_view host = value;
    std::string_view rest;
    if (value.front() == '[') {
        size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        host = value.substr(0, close + 1);
        rest = value.substr(close + 1);
    } else if (size_t colon = value.find(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        rest = value.substr(colon);
    }
    if (!rest.empty()) {
        std::string_view digits = rest.substr(1);
        if (rest.front() != ':' || digits.empty() || digits.size() > 5) return false;
        unsigned long port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port > 65535) return false;
    }
    const std::string h = ascii_lower(host);
    if (h == "localhost" || h == "[::1]") return true;
    // Left: an IPv4 literal (a bare "::1" cannot stand before a port).
    return h.find(':') == std::string::npos && h.find('[') == std::string::npos && url::is_loopback_host(h);
}

}  // namespace

std::string request_line(std::string_view bytes) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return lossy_utf8(line);
}

std::optional<std::string> last_header(std::string_view request_text, std::string_view name) {
    const std::vector<std::string_view> values = header_values(request_text, name, false);
    if (values.empty()) return std::nullopt;
    return trim(values.back());
}

std::optional<std::string> single_header(std::string_view request, std::string_view name) {
    const std::vector<std::string_view> values = header_values(request, name, true);
    if (values.size() != 1) return std::nullopt;
    std::string_view value = values.front();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
}

bool head_is_well_formed(std::string_view request) {
    if (header_values(request, "host", false).size() > 1) return false;
    for (size_t start = 0; start <= request.size();) {
        size_t end = request.find('\n', start);
        std::string_view line = request.substr(start, end == std::string_view::npos ? end : end - start);
        // An unfinished last line may have been cut between its CR and LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() && start > 0) break;
        // A folded line: a reader that unfolds it reads it as part of the
        // header before (a Host of "localhost evil.example").
        if (start > 0 && (line.front() == ' ' || line.front() == '\t')) return false;
        for (char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

bool may_answer(std::string_view request_text) {
    if (!head_is_well_formed(request_text)) return false;
    auto host = last_header(request_text, "host");
    return !host || host->empty() || loopback_authority(*host);
}

}  // namespace cli::sys::http_request
