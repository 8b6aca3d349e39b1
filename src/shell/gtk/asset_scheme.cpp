/*
 * Serves the web interface compiled into the executable through a custom WebKit URI scheme. Each
 * request's path loses its leading slashes, defaults to index.html and is matched exactly against
 * the embedded asset table. A hit is answered with a stream over the asset's bytes and a MIME type
 * chosen by extension; a miss gets a not-found error. The scheme is also registered as secure and
 * CORS-enabled on the context.
 */
#include "shell/gtk/asset_scheme.h"

#include <gio/gio.h>

#include <string>

#include "shell/gtk/glib_ptr.h"
#include "shell/ui_assets.h"

namespace quillfen::gtk {

namespace {

// A linear scan; the first asset with an equal path wins.
const UiAsset* find_asset(std::string_view path) {
  for (const UiAsset& asset : ui_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const UiAsset* asset = find_asset(path);
  if (asset == nullptr) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The bytes are static: the stream reads them in place.
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(mime_type_for(path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string app_url(std::string_view page) {
  return std::string(kAppOrigin) + "/" + std::string(page);
}

bool is_app_uri(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == kAppOrigin;
}

std::string_view mime_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},  {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".txt", "text/plain"}, {".map", "application/json"},
  };
  // The first matching suffix wins, case-sensitively, so "logo.PNG" is served as
  // application/octet-stream.
  for (const Type& type : types) {
    if (path.ends_with(type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

void register_asset_scheme(WebKitWebContext* context) {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin of its own, so the page gets the same web APIs as on https.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quillfen::gtk
