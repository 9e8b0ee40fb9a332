// The application's page scheme: the stored pages, unpacked, with their types and, on HTML,
// the content security policy.

#include "shell/gtk/gtk_shell.h"

#include "base/applog.h"
#include "shell/gtk/gtk_guard.h"
#include "shell/gtk/gtk_stream.h"
#include "web/app_config.h"
#include "web/pages.h"

#include <libsoup/soup.h>

namespace {

// Sends one whole reply, page or error alike, and finishes the request, so a caller returns right
// after it and must not answer the same request again.
void answer(WebKitURISchemeRequest* request, int status, std::string const& mime, std::string body, bool html)
{
    // The length is read before the body is moved into the stream; afterwards the string no longer
    // reliably holds it.
    auto size = static_cast<gint64>(body.size());
    GInputStream* stream = piece_stream_new(std::move(body));
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (html)
        soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // the response owns them now
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the response hold their own references by now, so these two calls drop only
    // the ones taken here.
    g_object_unref(response);
    g_object_unref(stream);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data)
{
    // Only the application's own host is served; its path names the stored file, or the route
    // of the commands whose answers are raw bytes.
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !on_own_origin(uri)) {
        answer(request, 404, "text/plain", "not found", false);
        return;
    }
    char const* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    // The match is exact and comes before the slashes are stripped; the bridge then finishes the
    // request itself.
    if (path == std::string("/") + RAW_ROUTE) {
        bridge_raw_request(*static_cast<GtkShell*>(data), request);
        return;
    }
    // Stored names carry no leading slash: "/a/b.js" is looked up as "a/b.js", and "/" as the
    // empty name.
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    auto reply = page_resolve(path);
    if (reply.is_error()) {
        app_log("WARN", "pages: " + reply.error().sentence());
        answer(request, 500, "text/plain", reply.error().sentence(), false);
        return;
    }
    // Only the bare type counts as HTML; a type that already carried a charset would go out
    // unchanged and without the policy.
    bool html = reply.value().mime == "text/html";
    answer(request, 200, html ? "text/html; charset=utf-8" : reply.value().mime, std::move(reply.value().body), html);
}

}

void pages_register(GtkShell& shell, WebKitWebContext* context)
{
    // The shell is passed as a plain pointer with no destroy callback, so it must outlive every
    // request this context can make.
    webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, c_entry<on_page_request>, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
}
