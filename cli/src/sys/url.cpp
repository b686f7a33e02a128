#include "sys/url.hpp"

#include <curl/curl.h>

#include "sys/text.hpp"

namespace cli::sys::url {

namespace {

std::optional<std::string> part(CURLU* h, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(h, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out = value;
    curl_free(value);
    return out;
}

bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    size_t i = 0;
    int first = -1;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
        if (i == start || value > 255) return false;
        if (parts++ == 0) first = value;
        if (i == host.size()) break;
        if (host[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4 && first == 127;
}

}  // namespace

std::optional<UrlParts> parse(std::string_view text) {
    CURLU* h = curl_url();
    if (!h) return std::nullopt;
    std::string copy(text);
    std::optional<UrlParts> result;
    if (curl_url_set(h, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        auto scheme = part(h, CURLUPART_SCHEME);
        auto host = part(h, CURLUPART_HOST);
        if (scheme && host && !host->empty()) result = UrlParts{ascii_lower(*scheme), ascii_lower(*host)};
    }
    curl_url_cleanup(h);
    return result;
}

bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    return is_ipv4_loopback(h);
}

}  // namespace cli::sys::url
