// A libcurl.so.4 that exports every function olvy resolves and reports the
// release FAKE_LIBCURL_VERSION_NUM ("FAKE_LIBCURL_VERSION"). Found through
// LD_LIBRARY_PATH. A release the loader must refuse reaches none of the
// other calls; one it accepts gets a handle whose options are all taken but
// FAKE_LIBCURL_REFUSED_OPTION, which is "unknown" to it, so no transfer
// ever starts.
#include <cstdlib>

#ifndef FAKE_LIBCURL_REFUSED_OPTION
#define FAKE_LIBCURL_REFUSED_OPTION (-1)
#endif

namespace {

// The head of curl_version_info_data: all the loader reads.
struct VersionHead {
    int age;
    const char* version;
    unsigned version_num;
    const char* rest[16];
};

const VersionHead kVersion = {10, FAKE_LIBCURL_VERSION, FAKE_LIBCURL_VERSION_NUM, {}};
int g_handle;

constexpr int kOk = 0;
constexpr int kUnknownOption = 48;  // CURLE_UNKNOWN_OPTION
constexpr int kUrlUnsupported = 1;  // any CURLUcode but CURLUE_OK

}  // namespace

extern "C" {
const VersionHead* curl_version_info(int) { return &kVersion; }
int curl_global_init(long) { return kOk; }
void* curl_easy_init() { return &g_handle; }
void curl_easy_cleanup(void*) {}
void curl_easy_reset(void*) {}
int curl_easy_setopt(void*, int option, ...) { return option == FAKE_LIBCURL_REFUSED_OPTION ? kUnknownOption : kOk; }
const char* curl_easy_strerror(int code) {
    return code == kUnknownOption ? "An unknown option was passed in to libcurl" : "fake libcurl";
}
void* curl_multi_init() { return &g_handle; }
int curl_multi_cleanup(void*) { return kOk; }
int curl_multi_remove_handle(void*, void*) { return kOk; }
void* curl_slist_append(void*, const char*) { return nullptr; }
void curl_slist_free_all(void*) {}
void* curl_url() { return nullptr; }
void curl_url_cleanup(void*) {}
int curl_url_set(void*, int, const char*, unsigned) { return kUrlUnsupported; }
int curl_url_get(void*, int, char**, unsigned) { return kUrlUnsupported; }
void curl_free(void*) {}
// Never reached: every option is set before a transfer starts.
#define OLVY_UNREACHED(name) \
    void name() { std::abort(); }
OLVY_UNREACHED(curl_easy_perform)
OLVY_UNREACHED(curl_easy_getinfo)
OLVY_UNREACHED(curl_easy_pause)
OLVY_UNREACHED(curl_multi_add_handle)
OLVY_UNREACHED(curl_multi_perform)
OLVY_UNREACHED(curl_multi_poll)
OLVY_UNREACHED(curl_multi_info_read)
}
