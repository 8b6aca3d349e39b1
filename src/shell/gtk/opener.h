#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace quillfen::gtk {

// Opens `url` in the user's default handler, or with the program named `with`.
Status open_uri(const std::string& url, const std::optional<std::string>& with);

// Whether the page may ask for `url` to be opened: web and mail addresses only.
bool page_may_open(const std::string& url);

}  // namespace quillfen::gtk
