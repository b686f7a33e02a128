/*
 * Opens libcurl at run time and forwards the program's libcurl calls through a table of function
 * pointers. Two macro lists, one of functions and one of options, carry the release that added
 * each entry; they generate the pointer table, the symbol lookups and the option table, and with a
 * few further uses they give the oldest release accepted. load() fills the shared table once,
 * checks the version and initialises the library, so it has to succeed before any forwarder runs.
 * Setting an option also passes through the option table, while the other forwarders hand their
 * arguments straight on.
 */
#include "sys/curl_lib.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "sys/shared_library.hpp"

namespace cli::sys::curl {

namespace {

constexpr const char* kSoname = "libcurl.so.4";
constexpr const char* kPackage = "libcurl4";

// Packs a release the way LIBCURL_VERSION_NUM and version_num do, so a plain integer comparison
// orders releases: 7.85.0 becomes 0x075500, above 7.80.0 at 0x075000. Minor and patch must stay
// below 256, or they spill into the part above.
constexpr unsigned release(unsigned major, unsigned minor, unsigned patch) { return major << 16 | minor << 8 | patch; }

// Every function the program calls, with the release that added it.
#define OLVY_CURL_FUNCTIONS(X)      \
    X(global_init, 7, 8, 0)         \
    X(version_info, 7, 10, 0)       \
    X(easy_init, 7, 1, 0)           \
    X(easy_cleanup, 7, 1, 0)        \
    X(easy_reset, 7, 12, 1)         \
    X(easy_perform, 7, 1, 0)        \
    X(easy_strerror, 7, 12, 0)      \
    X(easy_setopt, 7, 1, 0)         \
    X(easy_getinfo, 7, 4, 1)        \
    X(easy_pause, 7, 18, 0)         \
    X(multi_init, 7, 9, 6)          \
    X(multi_cleanup, 7, 9, 6)       \
    X(multi_add_handle, 7, 9, 6)    \
    X(multi_remove_handle, 7, 9, 6) \
    X(multi_perform, 7, 9, 6)       \
    X(multi_poll, 7, 66, 0)         \
    X(multi_info_read, 7, 9, 6)     \
    X(slist_append, 7, 1, 0)        \
    X(slist_free_all, 7, 1, 0)      \
    X(url, 7, 62, 0)                \
    X(url_cleanup, 7, 62, 0)        \
    X(url_set, 7, 62, 0)            \
    X(url_get, 7, 62, 0)            \
    X(free, 7, 12, 0)

// Every option the program sets, with the release that added it.
#define OLVY_CURL_OPTIONS(X)              \
    X(URL, 7, 1, 0)                       \
    X(NOSIGNAL, 7, 10, 0)                 \
    X(TIMEOUT_MS, 7, 16, 2)               \
    X(CONNECTTIMEOUT_MS, 7, 16, 2)        \
    X(ERRORBUFFER, 7, 1, 0)               \
    X(WRITEFUNCTION, 7, 1, 0)             \
    X(WRITEDATA, 7, 9, 7)                 \
    X(HEADERFUNCTION, 7, 7, 2)            \
    X(HEADERDATA, 7, 10, 0)               \
    X(HTTPHEADER, 7, 1, 0)                \
    X(POST, 7, 1, 0)                      \
    X(POSTFIELDSIZE_LARGE, 7, 11, 1)      \
    X(COPYPOSTFIELDS, 7, 17, 1)           \
    X(HTTPGET, 7, 8, 1)                   \
    X(FOLLOWLOCATION, 7, 1, 0)            \
    X(MAXREDIRS, 7, 5, 0)                 \
    X(PROTOCOLS_STR, 7, 85, 0)            \
    X(REDIR_PROTOCOLS_STR, 7, 85, 0)      \
    X(SUPPRESS_CONNECT_HEADERS, 7, 54, 0) \
    X(TCP_KEEPALIVE, 7, 25, 0)            \
    X(PREREQFUNCTION, 7, 80, 0)           \
    X(PREREQDATA, 7, 80, 0)

struct OptionUse {
    CURLoption option;
    const char* name;
    unsigned since;
};
// A row such as X(URL, 7, 1, 0) turns into {CURLOPT_URL, "CURLOPT_URL", release(7, 1, 0)}, so the
// constant and the name shown in errors cannot drift apart.
#define OLVY_OPTION_USE(name, major, minor, patch) {CURLOPT_##name, "CURLOPT_" #name, release(major, minor, patch)},
constexpr OptionUse kOptionUses[] = {OLVY_CURL_OPTIONS(OLVY_OPTION_USE)};
#undef OLVY_OPTION_USE

#define OLVY_FUNCTION_SINCE(field, major, minor, patch) release(major, minor, patch),
constexpr unsigned kFunctionsSince[] = {OLVY_CURL_FUNCTIONS(OLVY_FUNCTION_SINCE)};
#undef OLVY_FUNCTION_SINCE

// What the program reads or asks of the URL parser (client_http.cpp), with
// the release that added it; a library without one fails no call, so only
// the version tells.
constexpr unsigned kOtherUsesSince[] = {
    release(7, 4, 0),    // CURLINFO_EFFECTIVE_URL
    release(7, 10, 8),   // CURLINFO_RESPONSE_CODE
    release(7, 55, 0),   // CURLINFO_CONTENT_LENGTH_DOWNLOAD_T
    release(7, 62, 0),   // CURLU_GUESS_SCHEME, CURLU_NON_SUPPORT_SCHEME, CURLU_DEFAULT_PORT
};

// Runs at compile time. With the present lists the result is 7.85.0, set by PROTOCOLS_STR and
// REDIR_PROTOCOLS_STR; the newest function, multi_poll, would need only 7.66.0. Adding a newer
// entry to a list raises the minimum by itself.
constexpr unsigned newest_of_the_uses() {
    unsigned newest = 0;
    for (unsigned since : kFunctionsSince) newest = std::max(newest, since);
    for (const OptionUse& use : kOptionUses) newest = std::max(newest, use.since);
    for (unsigned since : kOtherUsesSince) newest = std::max(newest, since);
    return newest;
}

// The oldest library that has everything the program uses. The headers the
// program is built with may be newer; that alone never refuses a library.
constexpr unsigned kOldestUsable = newest_of_the_uses();
static_assert(kOldestUsable <= LIBCURL_VERSION_NUM, "the libcurl headers lack something the program uses");

// One pointer per function in the list, its type taken from the header's declaration. decltype
// does not evaluate its operand, so naming ::curl_easy_init here creates no link-time reference to
// libcurl.
struct Api {
#define OLVY_API_FIELD(field, major, minor, patch) decltype(&::curl_##field) field;
    OLVY_CURL_FUNCTIONS(OLVY_API_FIELD)
#undef OLVY_API_FIELD
};

// Static storage makes every pointer null until load() fills it, and the forwarders do not test
// for that.
Api api;

// Undoes release(): 0x075500 gives "7.85.0".
std::string version_text(unsigned number) {
    return std::to_string(number >> 16) + "." + std::to_string((number >> 8) & 0xff) + "." +
           std::to_string(number & 0xff);
}

// The order matters: symbols are resolved before version_info can be called, and the version is
// checked before global_init, so a library that is too old is never initialised. The pointers in
// api are used long after the local library object is gone, so the mapping must outlast that
// object.
Status open_and_initialise() {
    OLVY_TRY_ASSIGN(SharedLibrary library, SharedLibrary::open(kSoname, kPackage));
#define OLVY_RESOLVE(field, major, minor, patch) OLVY_TRY(library.resolve(api.field, "curl_" #field));
    OLVY_CURL_FUNCTIONS(OLVY_RESOLVE)
#undef OLVY_RESOLVE
    // Options and behaviour this program relies on may be missing from an
    // older library without any symbol being absent.
    const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
    // The null test comes first because version_num is read only when there is an info record.
    // Version 7.81.0 (0x075100) is below 0x075500 and is refused, even though every symbol was
    // found.
    if (info == nullptr || info->version_num < kOldestUsable)
        return library.unusable("is version " + (info != nullptr ? version_text(info->version_num) : "unknown") +
                                ", older than " + version_text(kOldestUsable) +
                                ", the first release with everything this program uses");
    CURLcode init = api.global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) return CliError(api.easy_strerror(init)).context("failed to initialise " + library.soname());
    return ok();
}

// The result points into a constant table and stays valid for the whole run; null means the option
// is not listed.
const OptionUse* listed_option(CURLoption option) {
    for (const OptionUse& use : kOptionUses)
        if (use.option == option) return &use;
    return nullptr;
}

// An option missing from the list would escape the version check, so it
// is never set.
template <class Value>
Status set_listed_option(CURL* easy, CURLoption option, Value value) {
    const OptionUse* use = listed_option(option);
    if (use == nullptr) return CliError("libcurl option " + std::to_string(static_cast<int>(option)) + " is not in the list of options the program sets");
    // libcurl's setopt is variadic and reads the argument by the option's expected type, so the
    // value must arrive with exactly that type. The template keeps the type chosen by the public
    // overload.
    const CURLcode code = api.easy_setopt(easy, option, value);
    if (code == CURLE_OK) return ok();
    return CliError(std::string(kSoname) + " refused " + use->name + ": " + api.easy_strerror(code));
}

}  // namespace

// Threads that arrive during the first call wait for it to finish. A failure is stored like a
// success, so the opening is not tried again.
Status load() {
    static std::once_flag once;
    static Status outcome;
    std::call_once(once, [] { outcome = open_and_initialise(); });
    return outcome;
}

CURL* easy_init() { return api.easy_init(); }
void easy_cleanup(CURL* easy) { api.easy_cleanup(easy); }
void easy_reset(CURL* easy) { api.easy_reset(easy); }
CURLcode easy_perform(CURL* easy) { return api.easy_perform(easy); }
const char* easy_strerror(CURLcode code) { return api.easy_strerror(code); }
// Pass a long such as 0L: a bare 0 converts equally well to a pointer, which makes the call
// ambiguous.
Status easy_setopt(CURL* easy, CURLoption option, long value) { return set_listed_option(easy, option, value); }
Status easy_setopt(CURL* easy, CURLoption option, const void* value) { return set_listed_option(easy, option, value); }
// Function pointers do not convert to const void*, hence the separate callback overloads. Header
// callbacks share this signature and come through here too.
Status easy_setopt(CURL* easy, CURLoption option, curl_write_callback callback) {
    return set_listed_option(easy, option, callback);
}
Status easy_setopt(CURL* easy, CURLoption option, curl_prereq_callback callback) {
    return set_listed_option(easy, option, callback);
}
CURLcode easy_getinfo(CURL* easy, CURLINFO info, long* value) { return api.easy_getinfo(easy, info, value); }
// The string belongs to the easy handle and must not be freed by the caller.
CURLcode easy_getinfo(CURL* easy, CURLINFO info, char** value) { return api.easy_getinfo(easy, info, value); }
CURLcode easy_pause(CURL* easy, int bitmask) { return api.easy_pause(easy, bitmask); }

CURLM* multi_init() { return api.multi_init(); }
CURLMcode multi_cleanup(CURLM* multi) { return api.multi_cleanup(multi); }
CURLMcode multi_add_handle(CURLM* multi, CURL* easy) { return api.multi_add_handle(multi, easy); }
// Detach an easy handle this way before cleaning it up.
CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) { return api.multi_remove_handle(multi, easy); }
CURLMcode multi_perform(CURLM* multi, int* running) { return api.multi_perform(multi, running); }
CURLMcode multi_poll(CURLM* multi, curl_waitfd* extra, unsigned count, int timeout_ms, int* ready) {
    return api.multi_poll(multi, extra, count, timeout_ms, ready);
}
// The message stays libcurl's and does not survive removing or cleaning up its easy handle, so
// copy what is needed first.
CURLMsg* multi_info_read(CURLM* multi, int* left) { return api.multi_info_read(multi, left); }

// Returns the list's head, or null on failure with the old list untouched; keep the old pointer
// until the result is checked, or it leaks.
curl_slist* slist_append(curl_slist* list, const char* text) { return api.slist_append(list, text); }
void slist_free_all(curl_slist* list) { api.slist_free_all(list); }

CURLU* url() { return api.url(); }
void url_cleanup(CURLU* handle) { api.url_cleanup(handle); }
CURLUcode url_set(CURLU* handle, CURLUPart part, const char* text, unsigned flags) {
    return api.url_set(handle, part, text, flags);
}
// On success the text is allocated by libcurl and is released with free() below.
CURLUcode url_get(CURLU* handle, CURLUPart part, char** text, unsigned flags) {
    return api.url_get(handle, part, text, flags);
}
// Inside this namespace the name hides the C library's free; strings from url_get must come here,
// since libcurl may use another allocator.
void free(void* text) { api.free(text); }

}  // namespace cli::sys::curl
