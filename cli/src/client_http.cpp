#include "client_http.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>


#include "client_error.hpp"
#include "sys/curl_lib.hpp"
#include "sys/read_file.hpp"
#include "sys/text.hpp"

namespace cli::client {

namespace {

using Clock = std::chrono::steady_clock;

long timeout_ms_arg(std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    if (ms < 1) ms = 1;
    if (ms > INT_MAX) ms = INT_MAX;  // about 24 days; larger values are refused by libcurl
    return static_cast<long>(ms);
}

// A hostile or broken server may send without end; past this a body is not
// read on, and the response counts as one whose body failed to arrive.
// The error names it (kBodyTooLarge).
constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// The longest line of a line stream; a longer one is the stream's failure.
constexpr size_t kMaxLineBytes = size_t{1} << 20;
// What a line stream keeps unread before it holds the transfer.
constexpr size_t kUnreadBytes = 128 * 1024;

struct BodySink {
    CURL* easy = nullptr;
    std::string text;
    bool over_cap = false;  // the transfer was stopped at the cap
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<BodySink*>(user);
    const size_t n = size * count;
    if (body->text.empty()) {
        // An announced length is known before the first byte: one too large
        // stops the transfer at once, one that fits is held without regrowing.
        curl_off_t announced = -1;
        sys::curl::easy_getinfo(body->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > static_cast<curl_off_t>(kMaxBodyBytes)) {
            body->over_cap = true;
            return 0;
        }
        if (announced > 0) body->text.reserve(static_cast<size_t>(announced));
    }
    if (n > kMaxBodyBytes - body->text.size()) {
        body->over_cap = true;
        return 0;  // any other count than n stops the transfer
    }
    sys::append_within(body->text, std::string_view(data, n), kMaxBodyBytes);
    return n;
}

// The text as it is when valid UTF-8 (no copy of a large body), else with
// invalid sequences replaced.
std::string valid_utf8(std::string text) {
    if (sys::is_valid_utf8(text)) return text;
    return sys::lossy_utf8(text);
}

// Owns the header list handed to libcurl.
class HeaderList {
public:
    HeaderList(const Headers& headers, bool json_body) {
        for (const auto& [name, value] : headers) {
            // "Name:" with nothing but blanks after it would remove the header;
            // "Name;" sends it, empty, as the blanks would be read anyway.
            const bool blank = value.find_first_not_of(" \t") == std::string::npos;
            add(blank ? name + ";" : name + ": " + value);
        }
        if (json_body) {
            add("Content-Type: application/json");
            add("Expect:");
        }
    }
    ~HeaderList() { sys::curl::slist_free_all(list_); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    curl_slist* get() const { return list_; }

private:
    void add(const std::string& line) {
        if (curl_slist* next = sys::curl::slist_append(list_, line.c_str())) list_ = next;
    }
    curl_slist* list_ = nullptr;
};

std::string error_text_of(CURLcode code, const char* errbuf) {
    if (errbuf && errbuf[0] != '\0') return errbuf;
    return sys::curl::easy_strerror(code);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Scheme, host and port of an address, as libcurl reads it.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    bool same_as(const Origin& other) const {
        return sys::ascii_lower(scheme) == sys::ascii_lower(other.scheme) &&
               sys::ascii_lower(host) == sys::ascii_lower(other.host) && port == other.port;
    }
    std::string shown() const { return scheme + "://" + host + ":" + port; }
};

// One part of a parsed address; nullopt when it has none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (sys::curl::url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    sys::curl::free(text);
    return out;
}

// `url` parsed with the flags libcurl itself uses for a request address;
// `read` takes what it needs from it.
template <class Read>
auto read_url(const std::string& url, Read read) -> decltype(read(nullptr)) {
    CURLU* u = sys::curl::url();
    if (!u) return {};
    const bool parsed =
        sys::curl::url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    auto out = parsed ? read(u) : decltype(read(nullptr)){};
    sys::curl::url_cleanup(u);
    return out;
}

std::optional<Origin> origin_of(const std::string& url) {
    return read_url(url, [](CURLU* u) -> std::optional<Origin> {
        auto scheme = url_part(u, CURLUPART_SCHEME);
        auto host = url_part(u, CURLUPART_HOST);
        auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (!scheme || !host || !port) return std::nullopt;
        return Origin{*scheme, *host, *port};
    });
}

// The path of `url`; empty when it cannot be read.
std::string path_of(const std::string& url) {
    return read_url(url, [](CURLU* u) { return url_part(u, CURLUPART_PATH).value_or(""); });
}

// The address a Location line gives, as libcurl takes it: the value
// without the blanks and controls around it, nullopt when nothing is left
// (libcurl passes over such a line and takes the next).
std::optional<std::string> location_of(std::string_view line) {
    if (!starts_with_ci(line, "location:")) return std::nullopt;
    std::string_view value = line.substr(9);
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const size_t begin = value.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return std::nullopt;
    value = value.substr(begin, value.find_last_not_of(kSpace) - begin + 1);
    return std::string(value);
}

// Follows the header blocks of one transfer, redirects included, to tell a
// final response from a redirect that is still being followed. A request
// may only go to the origin of the first: elsewhere it would carry the
// token and body to a host nobody chose. Each request's address is judged
// as libcurl is about to send it, not as a header names it. A POST sent on
// after a 301 or 302 would go as a GET without its body, and that GET's
// answer would stand for the write's: such a redirect is not followed.
struct ResponseTracker {
    CURL* easy = nullptr;
    std::optional<Origin> origin;  // of the request
    bool post = false;             // whether the request being answered is a POST
    int complete = 0;        // header blocks of 2xx..5xx responses seen
    long last_status = 0;
    bool last_final = false;  // the last complete block ends the transfer's redirects
    bool in_block = false;
    std::optional<std::string> location;  // the block's, as libcurl takes it
    std::string refused;                  // why a redirect was not followed

    void start(const std::string& url, bool is_post = false) {
        origin = origin_of(url);
        post = is_post;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        // Any other count than the one given stops the transfer.
        return static_cast<ResponseTracker*>(user)->line(std::string_view(data, size * count)) ? size * count : 0;
    }

    static int on_request(void* user, char*, char*, int, int) {
        return static_cast<ResponseTracker*>(user)->request_allowed() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
    }

    // False when the transfer must stop here.
    bool line(std::string_view text) {
        if (starts_with_ci(text, "http/")) {
            in_block = true;
            location.reset();
        } else if (text == "\r\n" || text == "\n") {
            if (!in_block) return true;  // trailers
            in_block = false;
            long status = 0;
            sys::curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200) return true;  // an interim answer; the real one follows
            ++complete;
            last_status = status;
            last_final = !(status >= 300 && status < 400 && location);
            if (last_final) return true;
            if (post && (status == 301 || status == 302)) {
                refuse_moved_write(status);
                return false;
            }
            if (status == 303) post = false;  // the result is fetched from there
            return true;
        } else if (in_block && !location) {
            location = location_of(text);
        }
        return true;
    }

    void refuse_moved_write(long status) {
        char* current = nullptr;
        sys::curl::easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        refused = "the platform answered POST " + sys::clean_platform_text(current ? path_of(current) : "") + " with " +
                  std::to_string(status) + ", moved to `" + sys::clean_platform_text(location.value_or("")) +
                  "`; the request was not sent there: check the profile's API address";
    }

    // A transfer that failed while a redirect was followed failed on the way
    // to the address libcurl had taken: one outside the origin is told as
    // refused, whether its request was stopped or its host never answered.
    void transfer_failed() {
        if (refused.empty() && complete > 0 && !last_final) request_allowed();
    }

    bool request_allowed() {
        char* current = nullptr;
        sys::curl::easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        auto next = current ? origin_of(current) : std::nullopt;
        if (!origin || !next) {
            refused = "redirect refused: its address cannot be read";
            return false;
        }
        if (next->same_as(*origin)) return true;
        refused = "redirect to " + next->shown() + " refused: only redirects within " + origin->shown() +
                  " are followed";
        return false;
    }
};

// The redirect rules of every transfer: at most ten, and only to http(s);
// the tracker keeps every request on the first one's origin.
Status set_transfer_rules(CURL* easy, ResponseTracker& tracker) {
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_MAXREDIRS, 10L));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_PREREQFUNCTION, &ResponseTracker::on_request));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_PREREQDATA, &tracker));
    return sys::curl::easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The options of one exchange; the first the library refuses ends it.
struct ExchangeSetup {
    const std::string& target;
    std::chrono::milliseconds timeout;
    char* errbuf;
    BodySink& received;
    ResponseTracker& tracker;
    const HeaderList& headers;
    const std::string* body;
};

Status set_exchange_options(CURL* easy, const ExchangeSetup& setup) {
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_URL, setup.target.c_str()));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms_arg(setup.timeout)));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_ERRORBUFFER, setup.errbuf));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_WRITEDATA, &setup.received));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ResponseTracker::on_header));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_HEADERDATA, &setup.tracker));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_HTTPHEADER, setup.headers.get()));
    OLVY_TRY(set_transfer_rules(easy, setup.tracker));
    if (!setup.body) return sys::curl::easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_POST, 1L));
    OLVY_TRY(sys::curl::easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.body->size())));
    return sys::curl::easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, setup.body->c_str());
}

void percent_encode(std::string& out, unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

// The length of the scheme before its ":", or npos when the text has none.
size_t scheme_length(std::string_view text) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !alpha(text[0])) return std::string_view::npos;
    size_t i = 1;
    while (i < text.size() && (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
        ++i;
    return i < text.size() && text[i] == ':' ? i : std::string_view::npos;
}

// User name and password as the URL rules write them: bytes the HTTP
// library would refuse or misread escaped (a NUL would even end the URL
// there), the first ":" kept as the separator.
void append_userinfo(std::string& out, std::string_view userinfo) {
    bool separator_seen = false;
    for (unsigned char c : userinfo) {
        if (c == ':' && !separator_seen) {
            separator_seen = true;
            out += ':';
        } else if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>`{}:;=@[]^|", c)) {
            percent_encode(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool c0_or_space(unsigned char c) { return c <= 0x20; }

// The URL as the URL rules read it: surrounding controls and blanks, and
// every tab and line break, dropped. `kept` gets, for each byte of the
// result, its place in `url`.
std::string url_text(std::string_view url, std::vector<size_t>* kept = nullptr) {
    size_t begin = 0;
    size_t end = url.size();
    while (begin < end && c0_or_space(static_cast<unsigned char>(url[begin]))) ++begin;
    while (end > begin && c0_or_space(static_cast<unsigned char>(url[end - 1]))) --end;
    std::string text;
    for (size_t i = begin; i < end; ++i) {
        const char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        text += c;
        if (kept) kept->push_back(i);
    }
    return text;
}

// Where the authority of `text` (a url_text) lies, and for http(s) where
// the scheme's ":" stands.
struct AuthorityPlace {
    size_t begin = 0;
    size_t end = 0;
    size_t colon = 0;
    bool web = false;  // http or https
};

std::optional<AuthorityPlace> authority_place(std::string_view text) {
    // After "http:" and "https:" any run of slashes and backslashes leads to
    // the host, as the URL rules read it ("http:h", "https:\\\\h").
    AuthorityPlace place;
    const size_t colon = scheme_length(text);
    const std::string scheme = colon == std::string::npos ? std::string() : sys::ascii_lower(text.substr(0, colon));
    if (scheme == "http" || scheme == "https") {
        place.web = true;
        place.colon = colon;
        place.begin = colon + 1;
        while (place.begin < text.size() && (text[place.begin] == '/' || text[place.begin] == '\\')) ++place.begin;
    } else if (size_t scheme_end = text.find("://"); scheme_end != std::string::npos) {
        place.begin = scheme_end + 3;
    } else {
        return std::nullopt;
    }
    place.end = text.find_first_of("/?#\\", place.begin);
    if (place.end == std::string::npos) place.end = text.size();
    return place;
}

}  // namespace

std::string without_userinfo(std::string_view url) {
    std::vector<size_t> kept;
    const std::string text = url_text(url, &kept);
    const auto place = authority_place(text);
    if (!place) return std::string(url);
    const size_t at = std::string_view(text).substr(place->begin, place->end - place->begin).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    // Tabs and line breaks inside the user information go with it.
    std::string out(url);
    out.erase(kept[place->begin], kept[place->begin + at] + 1 - kept[place->begin]);
    return out;
}

std::string wire_url(std::string_view url) {
    const std::string text = url_text(url);
    const auto place = authority_place(text);
    if (!place) return text;
    // The HTTP library wants exactly "//" before the host.
    std::string out = place->web ? text.substr(0, place->colon) + "://" : text.substr(0, place->begin);
    const size_t authority = place->begin;
    const size_t rest = place->end;
    std::string_view host_part = std::string_view(text).substr(authority, rest - authority);
    if (size_t at = host_part.rfind('@'); at != std::string_view::npos) {
        append_userinfo(out, host_part.substr(0, at));
        out += '@';
        host_part.remove_prefix(at + 1);
    }
    out += host_part;

    // A base URL saved with blanks around it leaves them before the path;
    // they cannot belong to the host, so they go as the parser drops them.
    while (!out.empty() && c0_or_space(static_cast<unsigned char>(out.back()))) out.pop_back();
    bool in_query = false;
    for (size_t i = rest; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '#') break;  // a fragment never leaves the machine
        if (!in_query && c == '?') {
            in_query = true;
            out += '?';
        } else if (!in_query && c == '\\') {
            out += '/';
        } else if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' ||
                   (in_query ? c == '\'' : (c == '`' || c == '{' || c == '}'))) {
            percent_encode(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---------------------------------------------------------------- one exchange

CliResult<std::shared_ptr<HttpHandle>> HttpHandle::create() {
    OLVY_TRY(with_context(sys::curl::load(), "failed to build HTTP client"));
    CURL* easy = sys::curl::easy_init();
    if (!easy) return CliError("could not allocate a transfer handle").context("failed to build HTTP client");
    std::shared_ptr<HttpHandle> handle(new HttpHandle());
    handle->easy_ = easy;
    return handle;
}

HttpHandle::~HttpHandle() {
    if (easy_) sys::curl::easy_cleanup(static_cast<CURL*>(easy_));
}

Exchange HttpHandle::perform(const std::string& url, const Headers& headers, const std::string* body,
                             std::chrono::milliseconds timeout) {
    CURL* easy = static_cast<CURL*>(easy_);
    // Reset keeps the connection cache, so later requests reuse connections.
    sys::curl::easy_reset(easy);
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodySink received{easy, {}};
    HeaderList list(headers, body != nullptr);
    ResponseTracker tracker;
    tracker.easy = easy;
    const std::string target = wire_url(url);
    tracker.start(target, body != nullptr);

    Exchange out;
    const Status set = set_exchange_options(easy, {target, timeout, errbuf, received, tracker, list, body});
    if (!set) {
        sys::curl::easy_reset(easy);
        out.error_text = set.error().chain();
        out.failure = TransportFailure::Other;
        return out;
    }

    CURLcode code = sys::curl::easy_perform(easy);
    long status = 0;
    sys::curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) tracker.transfer_failed();
    // The handle must not keep pointers into this frame; a reset keeps its
    // connections.
    sys::curl::easy_reset(easy);

    out.code = static_cast<int>(code);
    if (code == CURLE_OK) {
        out.responded = true;
        out.status = static_cast<std::uint16_t>(status);
        out.body = valid_utf8(std::move(received.text));
        return out;
    }
    if (tracker.complete > 0 && tracker.last_final) {
        if (tracker.last_status < 200 || tracker.last_status > 299) {
            // A refusal's status decides; its body cut short is no body.
            out.responded = true;
            out.status = static_cast<std::uint16_t>(tracker.last_status);
            return out;
        }
        // A success whose body did not arrive whole is no answer: part of a
        // list, or none, would pass for what the platform said.
        out.failure = code == CURLE_OPERATION_TIMEDOUT ? TransportFailure::Timeout : TransportFailure::Body;
        out.error_text = received.over_cap ? std::string(kBodyTooLarge) : error_text_of(code, errbuf);
        return out;
    }
    if (!tracker.refused.empty()) {
        out.error_text = tracker.refused;
        out.failure = TransportFailure::Other;  // a redirect failed
        return out;
    }
    out.error_text = error_text_of(code, errbuf);
    out.failure = classify_transport_code(out.code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
        if (tracker.complete > 0)
            out.failure = TransportFailure::Other;  // the redirect led nowhere usable
        else if (code == CURLE_UNSUPPORTED_PROTOCOL &&
                 (starts_with_ci(target, "http://") || starts_with_ci(target, "https://")))
            out.failure = TransportFailure::Request;  // the server's reply was not HTTP
    }
    return out;
}

// ---------------------------------------------------------------- line stream

CliResult<std::optional<std::string>> LineSplitter::next(bool body_ended) {
    std::string line;
    size_t nl = buffer_.find('\n', std::max(start_, scanned_));
    if (nl != std::string::npos) {
        line = buffer_.substr(start_, nl - start_);
        start_ = nl + 1;
    } else {
        scanned_ = buffer_.size();
        if (!body_ended || start_ >= buffer_.size()) return std::optional<std::string>();
        line = buffer_.substr(start_);
        start_ = buffer_.size();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!sys::is_valid_utf8(line)) return CliError("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
}

// Drops handed-out lines before more bytes come in, once what is left to
// move is no more than what was handed out: a reader that keeps up (whose
// buffer holds at most the start of a line then) moves next to nothing, and
// no byte is moved more than once for each byte handed out.
void LineSplitter::compact() {
    if (start_ == 0 || start_ < buffer_.size() - start_) return;
    buffer_.erase(0, start_);
    scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
    start_ = 0;
}

namespace {

class LineStream final : public StreamResponse {
public:
    LineStream() = default;
    ~LineStream() override {
        if (multi_ && easy_) sys::curl::multi_remove_handle(multi_, easy_);
        if (easy_) sys::curl::easy_cleanup(easy_);
        if (multi_) sys::curl::multi_cleanup(multi_);
    }
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    Status start(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout);

    std::uint16_t status() const override { return status_; }

    CliResult<std::optional<std::string>> next_line() override {
        for (;;) {
            OLVY_TRY_ASSIGN(std::optional<std::string> line, lines_.next(false));
            if (line) return line;
            if (done_) {
                if (!overflow_.empty()) return CliError(overflow_).context("failed to read stream");
                if (result_ != CURLE_OK)
                    return CliError(error_text_of(result_, errbuf_)).context("failed to read stream");
                return lines_.next(true);
            }
            if (held_) {
                // The held bytes come in at once, inside this call.
                held_ = false;
                sys::curl::easy_pause(easy_, CURLPAUSE_CONT);
                continue;
            }
            pump(1000);
        }
    }

    bool line_ready() const override { return done_ || lines_.has_line(); }

    // Everything that is left of the body, for an error response; empty
    // when it does not arrive whole before the deadline.
    std::string rest_of_body(Clock::time_point deadline) {
        while (!done_) {
            auto now = Clock::now();
            if (now >= deadline) return {};
            pump(static_cast<int>(std::min<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 1000)));
        }
        if (result_ != CURLE_OK) return {};
        return valid_utf8(lines_.take_rest());
    }

private:
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<LineStream*>(user);
        const size_t n = size * count;
        if (self->enough_unread()) {
            self->held_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        return self->take(std::string_view(data, n)) ? n : 0;  // any other count stops the transfer
    }

    // A stream whose reader has whole lines to read and a good part of a
    // receive buffer unread is held until it has read them: the library
    // reads on while the socket has bytes, which would otherwise pile up
    // here whenever the platform sends faster than the reader prints.
    bool enough_unread() const {
        return headers_done_ && tracker_.last_status >= 200 && tracker_.last_status <= 299 &&
               lines_.rest().size() >= kUnreadBytes && lines_.has_line();
    }

    // Keeps the bytes unless they break a bound: a line of a 2xx stream
    // longer than its limit, or more unread body than any response may hold.
    bool take(std::string_view bytes) {
        if (bytes.size() > kMaxBodyBytes - lines_.rest().size()) {
            overflow_ = kBodyTooLarge;
            return false;
        }
        if (tracker_.last_status >= 200 && tracker_.last_status <= 299) {
            size_t pos = 0;
            for (;;) {
                size_t nl = bytes.find('\n', pos);
                size_t piece = (nl == std::string_view::npos ? bytes.size() : nl) - pos;
                if (piece > kMaxLineBytes - line_bytes_) {
                    overflow_ = "a line is longer than 1 MiB";
                    return false;
                }
                if (nl == std::string_view::npos) {
                    line_bytes_ += piece;
                    break;
                }
                line_bytes_ = 0;
                pos = nl + 1;
            }
        }
        lines_.feed(bytes);
        return true;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<LineStream*>(user);
        const bool go_on = self->tracker_.line(std::string_view(data, size * count));
        // Interim answers and redirects being followed are not the response.
        if (self->tracker_.complete > 0 && self->tracker_.last_final) self->headers_done_ = true;
        return go_on ? size * count : 0;
    }

    // Moves the transfer along, waiting at most `wait_ms` for the socket.
    void pump(int wait_ms) {
        int running = 0;
        size_t before = lines_.received();
        bool headers_before = headers_done_;
        sys::curl::multi_perform(multi_, &running);
        collect();
        if (done_ || lines_.received() != before || headers_done_ != headers_before) return;
        sys::curl::multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        sys::curl::multi_perform(multi_, &running);
        collect();
    }

    void collect() {
        int left = 0;
        while (CURLMsg* msg = sys::curl::multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                done_ = true;
                result_ = msg->data.result;
            }
        }
    }

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    std::optional<HeaderList> headers_;
    ResponseTracker tracker_;
    std::string url_;
    char errbuf_[CURL_ERROR_SIZE] = {0};
    LineSplitter lines_;
    size_t line_bytes_ = 0;  // bytes received of the line not yet ended
    std::string overflow_;   // the bound the body broke, if any
    bool headers_done_ = false;
    bool held_ = false;  // the transfer is paused until the reader catches up
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    std::uint16_t status_ = 0;
};

Status LineStream::start(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout) {
    OLVY_TRY(sys::curl::load());
    multi_ = sys::curl::multi_init();
    easy_ = sys::curl::easy_init();
    if (!multi_ || !easy_) return CliError("could not allocate a transfer handle");
    headers_.emplace(headers, false);
    tracker_.easy = easy_;
    url_ = wire_url(url);
    tracker_.start(url_);
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_URL, url_.c_str()));
    OLVY_TRY(set_transfer_rules(easy_, tracker_));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_HTTPGET, 1L));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_->get()));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &LineStream::on_body));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_WRITEDATA, this));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &LineStream::on_header));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_HEADERDATA, this));
    // No total or low-speed limit: either would cut a quiet stream. Keep-alive
    // probes notice a peer that vanished.
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms_arg(timeout)));
    OLVY_TRY(sys::curl::easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L));
    if (sys::curl::multi_add_handle(multi_, easy_) != CURLM_OK) return CliError("could not start the transfer");

    const auto deadline = Clock::now() + timeout;
    while (!headers_done_ && !done_) {
        auto now = Clock::now();
        if (now >= deadline)
            return CliError("timed out after " + std::to_string(timeout.count()) +
                            " milliseconds waiting for the response");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pump(static_cast<int>(std::min<long long>(left, 1000)));
    }
    if (!headers_done_) {
        tracker_.transfer_failed();
        if (!tracker_.refused.empty()) return CliError(tracker_.refused);
        return CliError(error_text_of(done_ ? result_ : CURLE_OK, errbuf_));
    }
    const long status = tracker_.last_status;
    status_ = static_cast<std::uint16_t>(status > 65535 ? 65535 : status);
    return ok();
}

}  // namespace

CliResult<std::unique_ptr<StreamResponse>> open_line_stream(const std::string& url, const Headers& headers,
                                                            std::chrono::milliseconds timeout) {
    auto stream = std::make_unique<LineStream>();
    auto started = stream->start(url, headers, timeout);
    if (!started) return std::move(started).error().context("failed to open stream request");
    const std::uint16_t status = stream->status();
    if (status < 200 || status > 299) {
        std::string body = stream->rest_of_body(Clock::now() + timeout);
        auto parsed = client_error::parse_response(status, std::move(body));
        if (!parsed) return std::move(parsed).error();
        return CliError("request failed");  // a non-2xx status never parses as success
    }
    return std::unique_ptr<StreamResponse>(std::move(stream));
}

}  // namespace cli::client
