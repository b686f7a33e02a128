// The base-URL check. Properties: the verdict never changes for the same
// text; a URL it accepts, joined with a path and put in its wire form, is
// accepted by the HTTP library's own parser, with the same scheme, and the
// host we judge is the host the library connects to; the address as the
// trace shows it holds no user information and names the same host.
#include <cstdint>
#include <string>
#include <string_view>

#include "client_http.hpp"
#include "fuzz_check.hpp"
#include "state.hpp"
#include "sys/curl_lib.hpp"
#include "sys/text.hpp"
#include "sys/url.hpp"

namespace {

namespace url = cli::sys::url;
namespace curl = cli::sys::curl;

bool same(const url::Checked& a, const url::Checked& b) {
    return a.scheme == b.scheme && a.host == b.host && a.error == b.error;
}

// The URL rules let a host hold characters that no DNS name has and the
// HTTP library refuses ("a!b", also when written "a%21b"). Such a base URL
// passes the check, and its requests fail with the library's reason: no
// request leaves, so nothing goes elsewhere.
bool host_no_name_has(std::string_view host) {
    std::string decoded;
    for (size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && url::hex_value(host[i + 1]) >= 0 && url::hex_value(host[i + 2]) >= 0) {
            decoded += static_cast<char>(url::hex_value(host[i + 1]) * 16 + url::hex_value(host[i + 2]));
            i += 2;
        } else {
            decoded += host[i];
        }
    }
    return decoded.find_first_of("!$&'()*+,;=`{}\"") != std::string::npos;
}

// An ordinary DNS name, compared as is by both parsers.
bool plain_name(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.back() == '.') return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    // A last label of digits, or "0x..", would make it an IPv4 address.
    const char last = host[host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1];
    return last >= 'a' && last <= 'z';
}

std::string curl_part(CURLU* handle, CURLUPart part) {
    char* text = nullptr;
    if (curl::url_get(handle, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl::free(text);
    return out;
}

// How the client joins its base URL and a versioned path.
std::string joined(const std::string& base) {
    size_t end = base.find_last_not_of('/');
    return (end == std::string::npos ? std::string() : base.substr(0, end + 1)) + "/v1/workspaces/list";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string copy(text);
    const url::Checked first = url::check(text);
    FUZZ_CHECK(same(first, url::check(copy)));
    FUZZ_CHECK(url::parse(text).has_value() == url::parse(copy).has_value());

    if (!cli::state::validate_base_url(copy)) return 0;
    const std::string wire = cli::client::wire_url(joined(copy));
    // The wire form of an accepted URL is itself one.
    FUZZ_CHECK(cli::state::validate_base_url(wire).ok());

    FUZZ_CHECK(curl::load().ok());
    CURLU* handle = curl::url();
    // The flags libcurl itself uses for a transfer's URL.
    const CURLUcode parsed = curl::url_set(handle, CURLUPART_URL, wire.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    FUZZ_CHECK(wire.find('\0') == std::string::npos);
    if (parsed == CURLUE_BAD_HOSTNAME && host_no_name_has(first.host)) {
        curl::url_cleanup(handle);
        return 0;
    }
    FUZZ_CHECK(parsed == CURLUE_OK);
    const std::string scheme = cli::sys::ascii_lower(curl_part(handle, CURLUPART_SCHEME));
    const std::string host = cli::sys::ascii_lower(curl_part(handle, CURLUPART_HOST));
    curl::url_cleanup(handle);

    FUZZ_CHECK(scheme == first.scheme);

    // What the trace shows of the address carries no user or password, and
    // still names the host the request goes to.
    const std::string shown = cli::client::wire_url(cli::client::without_userinfo(joined(copy)));
    CURLU* bare = curl::url();
    FUZZ_CHECK(curl::url_set(bare, CURLUPART_URL, shown.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
               CURLUE_OK);
    FUZZ_CHECK(curl_part(bare, CURLUPART_USER).empty() && curl_part(bare, CURLUPART_PASSWORD).empty());
    FUZZ_CHECK(cli::sys::ascii_lower(curl_part(bare, CURLUPART_HOST)) == host);
    curl::url_cleanup(bare);
    const auto ours = url::parse(wire);
    FUZZ_CHECK(ours.has_value());
    if (url::is_loopback_host(ours->host)) FUZZ_CHECK(url::is_loopback_host(host));
    if (plain_name(ours->host)) FUZZ_CHECK(host == ours->host);
    return 0;
}
