// A libcurl.so.4 that exports every function olvy resolves but reports an
// older version than the headers olvy was built with: the loader must
// refuse it before calling anything else. Found through LD_LIBRARY_PATH.
#include <cstdlib>

namespace {

// The head of curl_version_info_data: all the loader reads.
struct VersionHead {
    int age;
    const char* version;
    unsigned version_num;
    const char* rest[16];
};

const VersionHead kOld = {10, "7.74.0", 0x074a00, {}};

}  // namespace

extern "C" {
const VersionHead* curl_version_info(int) { return &kOld; }
// Never reached: the version is checked first.
#define OLVY_UNREACHED(name) \
    void name() { std::abort(); }
OLVY_UNREACHED(curl_global_init)
OLVY_UNREACHED(curl_easy_init)
OLVY_UNREACHED(curl_easy_cleanup)
OLVY_UNREACHED(curl_easy_reset)
OLVY_UNREACHED(curl_easy_perform)
OLVY_UNREACHED(curl_easy_strerror)
OLVY_UNREACHED(curl_easy_setopt)
OLVY_UNREACHED(curl_easy_getinfo)
OLVY_UNREACHED(curl_easy_pause)
OLVY_UNREACHED(curl_multi_init)
OLVY_UNREACHED(curl_multi_cleanup)
OLVY_UNREACHED(curl_multi_add_handle)
OLVY_UNREACHED(curl_multi_remove_handle)
OLVY_UNREACHED(curl_multi_perform)
OLVY_UNREACHED(curl_multi_poll)
OLVY_UNREACHED(curl_multi_info_read)
OLVY_UNREACHED(curl_slist_append)
OLVY_UNREACHED(curl_slist_free_all)
OLVY_UNREACHED(curl_url)
OLVY_UNREACHED(curl_url_cleanup)
OLVY_UNREACHED(curl_url_set)
OLVY_UNREACHED(curl_url_get)
OLVY_UNREACHED(curl_free)
}
