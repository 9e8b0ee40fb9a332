/*
 * Opens libcurl at run time, looks up each function the program uses and initialises the library
 * before handing out the table. The first caller's result, table or error, is stored for the life
 * of the process and shared by later callers.
 */
#include "platform/curl_lib.h"

#include <dlfcn.h>

namespace {

// The name every libcurl since 7.16 has been installed under (the package's dependency).
constexpr char const* CURL_FILE = "libcurl.so.4";

// F comes from the variable passed in, so the looked-up address takes the type that libcurl's
// header declares.
template<typename F>
bool find(void* library, char const* name, F& into)
{
    into = reinterpret_cast<F>(::dlsym(library, name));
    return into != nullptr;
}

}

Result<CurlLib> load_curl_lib(std::string const& file_name)
{
    // RTLD_NOW makes an unresolved symbol fail here and not in a later call; RTLD_LOCAL keeps the
    // library's symbols from serving others loaded afterwards.
    void* library = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        char const* why = ::dlerror();
        return Error(file_name + ", the network library, could not be loaded: "
            + (why ? std::string(why) : std::string("no reason given")));
    }
    CurlLib lib {};
    decltype(&curl_global_init) global_init = nullptr;
    // The chain stops at the first missing name, and a partly filled table is not returned.
    bool found = find(library, "curl_global_init", global_init) && find(library, "curl_easy_init", lib.easy_init)
        && find(library, "curl_easy_setopt", lib.easy_setopt) && find(library, "curl_easy_perform", lib.easy_perform)
        && find(library, "curl_easy_getinfo", lib.easy_getinfo) && find(library, "curl_easy_cleanup", lib.easy_cleanup)
        && find(library, "curl_easy_strerror", lib.easy_strerror) && find(library, "curl_slist_append", lib.slist_append)
        && find(library, "curl_slist_free_all", lib.slist_free_all) && find(library, "curl_url", lib.url)
        && find(library, "curl_url_set", lib.url_set) && find(library, "curl_url_get", lib.url_get)
        && find(library, "curl_url_cleanup", lib.url_cleanup) && find(library, "curl_free", lib.free);
    if (!found) {
        ::dlclose(library);
        return Error(file_name + ", the network library, is too old: it lacks functions this program uses");
    }
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return Error(file_name + ", the network library, could not be initialised");
    return lib;
}

Result<CurlLib const*> curl_lib()
{
    // Loaded once, by whichever thread asks first; the others wait for it. Never destroyed, so
    // a transfer still running while the program exits keeps its functions.
    static Result<CurlLib> const* const loaded = new Result<CurlLib>(load_curl_lib(CURL_FILE));
    // A failure is not tried again before the program restarts.
    if (loaded->is_error())
        return loaded->error();
    return &loaded->value();
}
