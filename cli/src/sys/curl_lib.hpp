// libcurl, opened on first use (libcurl.so.4), never linked: it brings TLS,
// Kerberos, LDAP, SSH and more, which every start-up would otherwise map
// although most commands send no request. This is the only code that names
// libcurl's functions; <curl/curl.h> still gives the types and constants.
//
// `load()` comes first; the calls below assume it succeeded.
#pragma once

#include <type_traits>

#include <curl/curl.h>

#include "error.hpp"

namespace cli::sys::curl {

// Opens the library once, resolves every function below, refuses a library
// older than the first release that has every function, option and flag
// the program uses, and runs the global initialisation. Every later call
// returns the first outcome.
Status load();

// The calls take what libcurl's own functions take. An option's value is a
// long, a curl_off_t, a pointer, a write/header callback or a pre-request
// callback; an option the library refuses is an error naming it
// ("libcurl.so.4 refused CURLOPT_PROTOCOLS_STR: ..."). An option missing
// from the list in curl_lib.cpp, which decides the oldest usable library,
// is refused too.
static_assert(std::is_same_v<curl_off_t, long>, "curl_off_t options go through the long overload");

CURL* easy_init();
void easy_cleanup(CURL* easy);
void easy_reset(CURL* easy);
CURLcode easy_perform(CURL* easy);
const char* easy_strerror(CURLcode code);
Status easy_setopt(CURL* easy, CURLoption option, long value);
Status easy_setopt(CURL* easy, CURLoption option, const void* value);
Status easy_setopt(CURL* easy, CURLoption option, curl_write_callback callback);
Status easy_setopt(CURL* easy, CURLoption option, curl_prereq_callback callback);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, long* value);
CURLcode easy_getinfo(CURL* easy, CURLINFO info, char** value);
CURLcode easy_pause(CURL* easy, int bitmask);

CURLM* multi_init();
CURLMcode multi_cleanup(CURLM* multi);
CURLMcode multi_add_handle(CURLM* multi, CURL* easy);
CURLMcode multi_remove_handle(CURLM* multi, CURL* easy);
CURLMcode multi_perform(CURLM* multi, int* running);
CURLMcode multi_poll(CURLM* multi, curl_waitfd* extra, unsigned count, int timeout_ms, int* ready);
CURLMsg* multi_info_read(CURLM* multi, int* left);

curl_slist* slist_append(curl_slist* list, const char* text);
void slist_free_all(curl_slist* list);

CURLU* url();
void url_cleanup(CURLU* handle);
CURLUcode url_set(CURLU* handle, CURLUPart part, const char* text, unsigned flags);
CURLUcode url_get(CURLU* handle, CURLUPart part, char** text, unsigned flags);
void free(void* text);

}  // namespace cli::sys::curl
