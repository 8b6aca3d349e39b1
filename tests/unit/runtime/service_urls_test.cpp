/*
 * Checks where the service base URLs come from: the environment variables when they hold more than
 * blanks, else the build defaults. Whitespace and trailing slashes are stripped, and the model API
 * sits under the account API's origin.
 */
#include "runtime/service_urls.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace quillfen {
namespace {

using test::ScopedEnv;

TEST(ServiceUrls, UseTheBuildDefaultsWhenTheEnvironmentSaysNothing) {
  // Both an unset variable and a whitespace-only one must fall back to the defaults.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    ScopedEnv api("QUILLFEN_API_BASE_URL", value);
    ScopedEnv web("QUILLFEN_WEB_BASE_URL", value);
    EXPECT_EQ(account_api_base_url(), std::string(QUILLFEN_DEFAULT_API_BASE_URL));
    EXPECT_EQ(model_api_base_url(), url_origin(QUILLFEN_DEFAULT_API_BASE_URL) + "/api/llm/v1");
    EXPECT_EQ(web_base_url(), std::string(QUILLFEN_DEFAULT_WEB_BASE_URL));
  }
}

TEST(ServiceUrls, FollowTheEnvironmentWithoutSpacesOrTrailingSlashes) {
  // Surrounding spaces and repeated trailing slashes are both removed.
  ScopedEnv api("QUILLFEN_API_BASE_URL", " http://127.0.0.1:4321/api// ");
  ScopedEnv web("QUILLFEN_WEB_BASE_URL", "http://127.0.0.1:4322/");
  EXPECT_EQ(account_api_base_url(), "http://127.0.0.1:4321/api");
  EXPECT_EQ(model_api_base_url(), "http://127.0.0.1:4321/api/llm/v1");
  EXPECT_EQ(web_base_url(), "http://127.0.0.1:4322");
}

TEST(ServiceUrls, TheOriginIsSchemeHostAndPort) {
  // The origin ends at the first slash, question mark or hash after the host; a bare origin comes
  // back unchanged.
  EXPECT_EQ(url_origin("https://api.example.com/api"), "https://api.example.com");
  EXPECT_EQ(url_origin("http://127.0.0.1:9/a/b?c#d"), "http://127.0.0.1:9");
  EXPECT_EQ(url_origin("https://h?x=/y"), "https://h");
  EXPECT_EQ(url_origin("https://h"), "https://h");
}

}  // namespace
}  // namespace quillfen
