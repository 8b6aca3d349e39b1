#pragma once

#include <string>

#include "base/result.h"

namespace quillfen {

// The account API base (QUILLFEN_API_BASE_URL if set and not blank, else the build's
// default), trimmed and without trailing slashes.
Result<std::string> account_api_base_url();

// The model API base written into OpenClaw's configuration: the origin of the account
// API base followed by "/api/llm/v1".
Result<std::string> model_api_base_url();

// The maker's web site origin (QUILLFEN_WEB_BASE_URL if set and not blank, else the
// build's default), without trailing slashes.
std::string web_base_url();

// "scheme://host[:port]" of an absolute address; the text itself when it has no "://".
std::string url_origin(const std::string& url);

}  // namespace quillfen
