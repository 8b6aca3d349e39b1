#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace quillfen::gtk {

// The scheme and origin that serve the embedded web interface.
inline constexpr std::string_view kAppScheme = "quillfen-app";
inline constexpr std::string_view kAppOrigin = "quillfen-app://localhost";

// "quillfen-app://localhost/<page>".
std::string app_url(std::string_view page);

// Whether `uri` is a page of the app's own origin.
bool is_app_uri(std::string_view uri);

// The MIME type served for an asset path.
std::string_view mime_type_for(std::string_view path);

// Registers the scheme on `context`; it serves the interface built into the executable.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace quillfen::gtk
