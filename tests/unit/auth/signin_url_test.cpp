/*
 * Checks how the desktop sign-in address is built. signin_page_address trims a base URL and
 * appends the signin path. build_signin_url adds the desktop, port and state query values, and
 * falls back to the web base URL when the page address does not parse.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/desktop_auth.h"
#include "runtime/service_urls.h"

namespace quillfen::test {
namespace {

TEST(SigninPageAddress, TrimsSpacesAndTrailingSlashesBeforeAppendingSignin) {
  // Each pair is a base and the page it must give. Surrounding white space and every trailing
  // slash are dropped before one slash and signin are added, while an inner path such as app is
  // kept.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173/signin"},
      {"  https://quillfen.example///  ", "https://quillfen.example/signin"},
      {"\thttps://quillfen.example/app/\n", "https://quillfen.example/app/signin"},
  };
  for (const auto& [base, page] : cases) {
    EXPECT_EQ(signin_page_address(base).value(), page) << base;
  }
}

TEST(SigninPageAddress, RejectsABaseOfOnlySpacesAndSlashes) {
  // Every base here trims to nothing, including the empty string and slashes mixed with spaces, so
  // each must fail with the same message instead of producing a bare signin path.
  for (const char* base : {"", "   ", "///", "  // "}) {
    EXPECT_EQ(signin_page_address(base).error(), "Desktop signin base URL is empty.") << base;
  }
}

TEST(BuildSigninUrl, AppendsDesktopPortAndStateAfterAnyQueryAndBeforeTheFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:5173/signin",
       "http://127.0.0.1:5173/signin?desktop=1&port=43210&state=Ab9"},
      {"https://quillfen.example/signin?ref=app&lang=en",
       "https://quillfen.example/signin?ref=app&lang=en&desktop=1&port=43210&state=Ab9"},
      {"https://quillfen.example/signin#top",
       "https://quillfen.example/signin?desktop=1&port=43210&state=Ab9#top"},
      {"https://quillfen.example/signin?x=1#frag",
       "https://quillfen.example/signin?x=1&desktop=1&port=43210&state=Ab9#frag"},
  };
  for (const auto& [page, url] : cases) {
    EXPECT_EQ(build_signin_url(page, 43210, "Ab9"), url) << page;
  }
}

// The space becomes a plus, and the ampersand and equals sign are percent-encoded in lower-case
// hex, so the state cannot split into extra query parameters.
TEST(BuildSigninUrl, FormEncodesTheValues) {
  EXPECT_EQ(build_signin_url("http://h.example/signin", 1, "a b&c=d"),
            "http://h.example/signin?desktop=1&port=1&state=a+b%26c%3dd");
}

TEST(BuildSigninUrl, AddressThatDoesNotParseGivesTheDefaultPage) {
  // The expected fallback is computed from web_base_url at run time, so it follows whatever the
  // environment sets.
  std::string expected = web_base_url() + "/signin?desktop=1&port=7&state=S";
  for (const char* page :
       {"not a url/signin", "/signin", "://nothing/signin", "http://[::1/signin"}) {
    EXPECT_EQ(build_signin_url(page, 7, "S"), expected) << page;
  }
  // The https check applies only when the variable is unset, since a set variable replaces the
  // built-in default.
  if (!std::getenv("QUILLFEN_WEB_BASE_URL")) {
    EXPECT_EQ(expected.rfind("https://", 0), 0u) << "the built-in default is an https address";
  }
}

}  // namespace
}  // namespace quillfen::test
