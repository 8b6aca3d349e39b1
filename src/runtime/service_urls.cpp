/*
 * Resolves the service addresses from environment variables with build-time defaults, trimming
 * them and dropping trailing slashes. model_api_base_url keeps only the origin of the account
 * base, so a path there never reaches the model base.
 */
#include "runtime/service_urls.h"

#include <cstdlib>

#include "base/text.h"

namespace quillfen {
namespace {

// The environment's value when it holds more than white space, else the build's.
std::string configured_value(const char* variable, std::string_view built_in) {
  // A value of only white space counts as unset; a used value is returned untrimmed and trimmed by
  // the caller.
  if (const char* value = std::getenv(variable); value && !text::trim(value).empty()) {
    return value;
  }
  return std::string(built_in);
}

std::string without_trailing_slashes(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Result<std::string> account_api_base_url() {
  std::string base = without_trailing_slashes(
      configured_value("QUILLFEN_API_BASE_URL", QUILLFEN_DEFAULT_API_BASE_URL));
  // E.g. a base of "/" or "  " ends up empty here.
  if (base.empty()) return fail("VITE_QUILLFEN_API_BASE_URL is not configured.");
  return base;
}

Result<std::string> model_api_base_url() {
  std::string base = TRY(account_api_base_url());
  return url_origin(base) + "/api/llm/v1";
}

std::string web_base_url() {
  return without_trailing_slashes(
      configured_value("QUILLFEN_WEB_BASE_URL", QUILLFEN_DEFAULT_WEB_BASE_URL));
}

std::string url_origin(const std::string& url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  std::size_t path_start = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path_start);
}

}  // namespace quillfen
