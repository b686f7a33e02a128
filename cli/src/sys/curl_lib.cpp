#include "sys/curl_lib.hpp"

#include <mutex>

#include "sys/shared_library.hpp"

namespace cli::sys::curl {

namespace {

constexpr const char* kSoname = "libcurl.so.4";
constexpr const char* kPackage = "libcurl4";

struct Api {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_version_info) version_info;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

Api api;

std::string version_text(unsigned number) {
    return std::to_string(number >> 16) + "." + std::to_string((number >> 8) & 0xff) + "." +
           std::to_string(number & 0xff);
}

Status open_and_initialise() {
    OLVY_TRY_ASSIGN(SharedLibrary library, SharedLibrary::open(kSoname, kPackage));
#define OLVY_RESOLVE(field) OLVY_TRY(library.resolve(api.field, "curl_" #field))
    OLVY_RESOLVE(global_init);
    OLVY_RESOLVE(version_info);
    OLVY_RESOLVE(easy_init);
    OLVY_RESOLVE(easy_cleanup);
    OLVY_RESOLVE(easy_reset);
    OLVY_RESOLVE(easy_perform);
    OLVY_RESOLVE(easy_strerror);
    OLVY_RESOLVE(easy_setopt);
    OLVY_RESOLVE(easy_getinfo);
    OLVY_RESOLVE(easy_pause);
    OLVY_RESOLVE(multi_init);
    OLVY_RESOLVE(multi_cleanup);
    OLVY_RESOLVE(multi_add_handle);
    OLVY_RESOLVE(multi_remove_handle);
    OLVY_RESOLVE(multi_perform);
    OLVY_RESOLVE(multi_poll);
    OLVY_RESOLVE(multi_info_read);
    OLVY_RESOLVE(slist_append);
    OLVY_RESOLVE(slist_free_all);
    OLVY_RESOLVE(url);
    OLVY_RESOLVE(url_cleanup);
    OLVY_RESOLVE(url_set);
    OLVY_RESOLVE(url_get);
    OLVY_RESOLVE(free);
#undef OLVY_RESOLVE
    // Options and behaviour this program relies on may be missing from an
    // older library without any symbol being absent.
    const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < LIBCURL_VERSION_NUM)
        return library.unusable("is version " + (info != nullptr ? version_text(info->version_num) : "unknown") +
                                ", older than " LIBCURL_VERSION " this program was built with");
    CURLcode init = api.global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) return CliError(api.easy_strerror(init)).context("failed to initialise " + library.soname());
    return ok();
}

}  // namespace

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
CURLcode easy_setopt(CURL* easy, CURLoption option, long value) { return api.easy_setopt(easy, option, value); }
CURLcode easy_setopt(CURL* easy, CURLoption option, const void* value) {
    return api.easy_setopt(easy, option, value);
}
CURLcode easy_setopt(CURL* easy, CURLoption option, curl_write_callback callback) {
    return api.easy_setopt(easy, option, callback);
}
CURLcode easy_setopt(CURL* easy, CURLoption option, std::nullptr_t) {
    return api.easy_setopt(easy, option, static_cast<void*>(nullptr));
}
CURLcode easy_getinfo(CURL* easy, CURLINFO info, long* value) { return api.easy_getinfo(easy, info, value); }
CURLcode easy_getinfo(CURL* easy, CURLINFO info, char** value) { return api.easy_getinfo(easy, info, value); }
CURLcode easy_pause(CURL* easy, int bitmask) { return api.easy_pause(easy, bitmask); }

CURLM* multi_init() { return api.multi_init(); }
CURLMcode multi_cleanup(CURLM* multi) { return api.multi_cleanup(multi); }
CURLMcode multi_add_handle(CURLM* multi, CURL* easy) { return api.multi_add_handle(multi, easy); }
CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) { return api.multi_remove_handle(multi, easy); }
CURLMcode multi_perform(CURLM* multi, int* running) { return api.multi_perform(multi, running); }
CURLMcode multi_poll(CURLM* multi, curl_waitfd* extra, unsigned count, int timeout_ms, int* ready) {
    return api.multi_poll(multi, extra, count, timeout_ms, ready);
}
CURLMsg* multi_info_read(CURLM* multi, int* left) { return api.multi_info_read(multi, left); }

curl_slist* slist_append(curl_slist* list, const char* text) { return api.slist_append(list, text); }
void slist_free_all(curl_slist* list) { api.slist_free_all(list); }

CURLU* url() { return api.url(); }
void url_cleanup(CURLU* handle) { api.url_cleanup(handle); }
CURLUcode url_set(CURLU* handle, CURLUPart part, const char* text, unsigned flags) {
    return api.url_set(handle, part, text, flags);
}
CURLUcode url_get(CURLU* handle, CURLUPart part, char** text, unsigned flags) {
    return api.url_get(handle, part, text, flags);
}
void free(void* text) { api.free(text); }

}  // namespace cli::sys::curl
