/*
 * Tests how deep links reach the handler. Arguments count only with the exact, case-sensitive
 * scheme prefix. A second launch passes only those arguments on, and without one brings the main
 * window back. Event payloads must be a JSON array of strings. A first launch packs its deep-link
 * arguments into such an array.
 */
#include "app/deep_links.h"

#include <gtest/gtest.h>

#include "app/app_config.h"
#include "support/fake_app_handle.h"

namespace quillfen {
namespace {

// The handler captures this, so a Recorder must outlive every handler it hands out.
struct Recorder {
  std::vector<std::string> urls;
  DeepLinkHandler handler() {
    return
        [this](const std::shared_ptr<AppHandle>&, const std::string& url) { urls.push_back(url); };
  }
};

// The cases show the prefix is matched at the start, with case, and that the bare prefix (eleven
// characters) is itself accepted.
TEST(DeepLinkArgument, NeedsTheSchemePrefixAndAtLeastElevenCharacters) {
  struct Case {
    const char* argument;
    bool deep_link;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"quillfen://auth/success", true},
           {"quillfen://", true},
           {"quillfen:/", false},
           {"quillfen:", false},
           {"QUILLFEN://auth/success", false},
           {"https://quillfen.kelmor.com", false},
           {" quillfen://auth", false},
           {"--quillfen://x", false},
           {"", false},
       }) {
    // The argument is printed on failure to name the case.
    EXPECT_EQ(is_deep_link_argument(c.argument), c.deep_link) << c.argument;
  }
}

// The program path, a flag, a prefix missing one slash and another scheme are all dropped; the two
// links keep their order.
TEST(SecondLaunch, HandsOnlyTheDeepLinkArgumentsInOrder) {
  Recorder recorder;
  auto app = std::make_shared<test::FakeAppHandle>();
  handle_second_launch(app,
                       {"/usr/bin/quillfen", "--flag", "quillfen://auth/success", "quillfen:/x",
                        "https://example.com", "quillfen://second"},
                       recorder.handler());
  EXPECT_EQ(recorder.urls,
            (std::vector<std::string>{"quillfen://auth/success", "quillfen://second"}));
}

// Neither "quillfen:" nor "short" counts, so the hidden, minimised main window is shown, restored
// and focused, with no event emitted.
TEST(SecondLaunch, BringsAHiddenDashboardBackWithoutADeepLinkArgument) {
  Recorder recorder;
  auto app = std::make_shared<test::FakeAppHandle>();
  ASSERT_TRUE(app->create_window(main_window_config()));
  auto main = app->fake_window("main");
  main->visible = false;
  main->minimized = true;
  handle_second_launch(app, {"/usr/bin/quillfen", "quillfen:", "short"}, recorder.handler());
  EXPECT_TRUE(recorder.urls.empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
}

// With a deep link present the window stays hidden: showing it is left to the handler.
TEST(SecondLaunch, LeavesTheWindowsToTheHandlerWhenItBringsADeepLink) {
  Recorder recorder;
  auto app = std::make_shared<test::FakeAppHandle>();
  ASSERT_TRUE(app->create_window(main_window_config()));
  auto main = app->fake_window("main");
  main->visible = false;
  handle_second_launch(app, {"/usr/bin/quillfen", "quillfen://other"}, recorder.handler());
  EXPECT_EQ(recorder.urls, (std::vector<std::string>{"quillfen://other"}));
  EXPECT_FALSE(main->visible);
}

// The event path passes a non-scheme URL through too.
TEST(DeepLinkEvent, HandsEveryUrlOfThePayloadInOrderWithoutFiltering) {
  Recorder recorder;
  auto app = std::make_shared<test::FakeAppHandle>();
  handle_deep_link_event(app, R"(["quillfen://auth/success", "https://example.com/x"])",
                         recorder.handler());
  EXPECT_EQ(recorder.urls,
            (std::vector<std::string>{"quillfen://auth/success", "https://example.com/x"}));
}

// One non-string element, a null element, a bare string, an object or invalid JSON rejects the
// whole payload, so the handler runs for none of it.
TEST(DeepLinkEvent, IgnoresAnyPayloadThatIsNotAnArrayOfStrings) {
  for (const char* payload :
       {"", "not json", R"("quillfen://auth/success")", R"({"url": "quillfen://auth/success"})",
        R"(["quillfen://auth/success", 5])", R"([null])", "null"}) {
    Recorder recorder;
    auto app = std::make_shared<test::FakeAppHandle>();
    handle_deep_link_event(app, payload, recorder.handler());
    EXPECT_TRUE(recorder.urls.empty()) << payload;
  }
}

// An empty array parses to an empty vector, which differs from the nullopt of a rejected payload.
TEST(DeepLinkEvent, AcceptsAnEmptyArray) {
  EXPECT_EQ(parse_deep_link_payload("[]"),
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

// Nullopt when no argument matches; the first argument is examined like the rest, so a link there
// is kept. The last case round-trips through the parser.
TEST(FirstLaunchPayload, CollectsTheDeepLinkArgumentsAsAJsonArray) {
  EXPECT_EQ(deep_link_payload_from_arguments({"/usr/bin/quillfen", "quillfen://a/b", "x"}),
            std::optional<std::string>(R"(["quillfen://a/b"])"));
  EXPECT_EQ(deep_link_payload_from_arguments({"/usr/bin/quillfen", "--automation"}), std::nullopt);
  auto payload = deep_link_payload_from_arguments({"quillfen://one", "quillfen://two"});
  ASSERT_TRUE(payload);
  EXPECT_EQ(parse_deep_link_payload(*payload),
            std::optional<std::vector<std::string>>({"quillfen://one", "quillfen://two"}));
}

}  // namespace
}  // namespace quillfen
