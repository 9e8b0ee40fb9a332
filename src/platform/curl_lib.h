#pragma once

// libcurl, loaded the first time a feature asks for it rather than with the program: the
// library and the ones it alone brings (TLS, LDAP, SSH, RTMP, …) are a dozen files the loader
// would otherwise map and bind at every start, before the window exists, although nothing
// fetches anything until much later. The only place that may name libcurl's header; callers
// use its types and constants from here and call its functions through the table.
// Thread: any.

#include "base/result.h"

#include <curl/curl.h>

#include <string>

struct CurlLib {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_free) free;
};

// The system's libcurl, loaded and initialised once, on the first call from any thread. When
// it cannot be loaded every call answers the same sentence, naming what is missing.
Result<CurlLib const*> curl_lib();

// Loads the library of that file name, for the call above and for tests of a missing one.
// Never unloaded.
Result<CurlLib> load_curl_lib(std::string const& file_name);
