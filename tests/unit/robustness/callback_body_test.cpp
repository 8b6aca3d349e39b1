/*
 * Fuzzes the desktop sign-in callback listener with generated bodies and compares its answers with
 * a reference rule defined in the test. For each case the fixture starts a sign-in attempt, which
 * opens a listener on a port and supplies a state. The body is built from that state and posted
 * either whole or chunked. The rule then decides the expected outcome. Either the listener stores
 * the trimmed token and answers {"ok":true}, or it answers a bare 500, reports an auth_error
 * status event and leaves no token file. Fixed seeds make every run repeatable, and each case is
 * labelled with its seed and number.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>

#include "auth/callback_listener.h"
#include "auth/desktop_auth.h"
#include "base/text.h"
#include "generators.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the sign-in listener must do with a body: take the token, or refuse it.
std::optional<std::string> accepted_token(const std::string& body, const std::string& state) {
  // The body must fit the callback limit and be UTF-8 text before it is parsed at all.
  if (body.size() > kDesktopAuthCallbackBodyLimit || !is_utf8_text(body)) return std::nullopt;
  // Parsing without exceptions gives a discarded value for bad JSON instead of throwing.
  auto payload = json::parse(body, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  auto token = payload.find("token");
  auto sent_state = payload.find("state");
  if (token == payload.end() || !token->is_string() || sent_state == payload.end() ||
      !sent_state->is_string()) {
    return std::nullopt;
  }
  std::string trimmed(text::trim(token->get<std::string>()));
  // The token is stored trimmed and must not be empty after trimming. The sent state is trimmed
  // before it is compared with the attempt's state.
  if (trimmed.empty() || text::trim(sent_state->get<std::string>()) != state) {
    return std::nullopt;
  }
  return trimmed;
}

// Starts from a valid body with whitespace around the token and state, and sometimes an extra
// member. The switch then keeps it, corrupts bytes, truncates it, or replaces it with random
// bytes, arbitrary JSON, a token of another JSON type, a different state, or awkward text.
std::string callback_body(Generator& gen, const std::string& state) {
  auto pad = [&] { return std::string(gen.below(3), gen.chance(0.5) ? ' ' : '\t'); };
  json valid = {{"token", pad() + gen.word(40) + pad()}, {"state", pad() + state + pad()}};
  if (gen.chance(0.2)) valid["extra"] = gen.json_value(2);
  std::string text = valid.dump();
  // Values 0 and 1 both keep the valid body, so a valid body comes up more often than any single
  // broken kind.
  switch (gen.below(9)) {
    case 0:
    case 1:
      return text;
    case 2: {
      for (std::size_t n = 1 + gen.below(3); n > 0; --n) {
        // Overwrites a few positions with arbitrary bytes. The result may still be acceptable, and
        // accepted_token decides that, not the case number.
        text[gen.below(text.size())] = static_cast<char>(gen.below(256));
      }
      return text;
    }
    case 3:
      return text.substr(0, gen.below(text.size()));
    case 4:
      return gen.bytes(200);
    case 5:
      return gen.json_value(3).dump();
    case 6:
      return json{{"token", gen.json_value(1)}, {"state", state}}.dump();
    case 7:
      // A state that is not the attempt's.
      return json{{"token", gen.word()}, {"state", gen.word(32)}}.dump();
    default:
      return gen.tricky_text(40);
  }
}

class CallbackBodyRobustness : public testing::Test {
 protected:
  // Points the coordinator's dev token storage at a file in the test's temporary directory.
  void SetUp() override { auth_.configure_dev_storage_path(token_file_); }

  // Posts `body` to a fresh attempt and checks the answer is the protocol's.
  // `make_body` gets the attempt's state.
  void post_and_check(const std::function<std::string(const std::string&)>& make_body, bool chunked,
                      const std::string& label) {
    SCOPED_TRACE(label);
    auto attempt = auth_.start_sign_in(app_, "http://127.0.0.1:9/signin");
    ASSERT_TRUE(attempt) << attempt.error();
    const std::string body = make_body(attempt->state);
    // With the file removed first, an accepted body must write it afresh, and a refused body must
    // leave none.
    std::filesystem::remove(token_file_);
    // The reference rule fixes the expected outcome before the request is sent.
    auto expected = accepted_token(body, attempt->state);
    std::size_t errors_before = auth_errors(app_->events());

    httplib::Client client("127.0.0.1", attempt->port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    // The chunked form sends the body through a content provider in pieces of at most 4096 bytes,
    // with no length given up front. It marks the end once every byte is out.
    httplib::Result result =
        chunked ? client.Post(
                      "/auth/callback",
                      [&, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                        if (sent >= body.size()) {
                          sink.done();
                          return true;
                        }
                        std::size_t piece = std::min<std::size_t>(4096, body.size() - sent);
                        bool ok = sink.write(body.data() + sent, piece);
                        sent += piece;
                        return ok;
                      },
                      "application/json")
                : client.Post("/auth/callback", body, "application/json");
    if (expected) {
      ASSERT_TRUE(result) << httplib::to_string(result.error());
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, R"({"ok":true})");
      // The stored token is the trimmed one.
      EXPECT_EQ(read_text(token_file_), *expected);
      ++accepted_;
      return;
    }
    // An oversize body may be cut off before the whole of it was sent.
    if (result) {
      // A refusal is a 500 with an empty body. The diagnostic prints the body's first 300
      // characters and replaces invalid UTF-8, so that printing cannot throw.
      EXPECT_EQ(result->status, 500)
          << json(body.substr(0, 300)).dump(-1, ' ', false, json::error_handler_t::replace);
      EXPECT_EQ(result->body, "");
    } else {
      // Getting no answer at all is allowed only for a body over the limit.
      EXPECT_GT(body.size(), kDesktopAuthCallbackBodyLimit) << httplib::to_string(result.error());
    }
    // The predicate sees the events under the recorder's lock: count them there.
    EXPECT_TRUE(app_->wait_for(
        [&](const std::vector<RecordedEvent>& events) {
          return auth_errors(events) > errors_before;
        },
        10s))
        << "no auth_error status";
    // A refused body must not have produced a token file.
    EXPECT_FALSE(std::filesystem::exists(token_file_));
  }

  // Counts the auth_status_changed events whose phase is auth_error.
  static std::size_t auth_errors(const std::vector<RecordedEvent>& events) {
    std::size_t count = 0;
    for (const auto& event : events) {
      if (event.name == "auth_status_changed" && event.payload["phase"] == "auth_error") ++count;
    }
    return count;
  }

  TempDir dir_;
  std::filesystem::path token_file_ = dir_ / "desktop-auth-dev-token";
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  DesktopAuthCoordinator auth_;
  int accepted_ = 0;
};

TEST_F(CallbackBodyRobustness, RandomBodiesGetTheTokenStoredOrABare500) {
  constexpr std::uint64_t kSeed = 0xca11;
  // A fixed seed gives the same 120 cases on every run.
  Generator gen(kSeed);
  // Each attempt is a real listener thread and connection: a bounded number of them.
  for (int i = 0; i < 120; ++i) {
    bool chunked = gen.chance(0.2);
    post_and_check([&](const std::string& state) { return callback_body(gen, state); }, chunked,
                   "seed " + std::to_string(kSeed) + " case " + std::to_string(i));
    // A fatal failure inside post_and_check only returns from that helper, so the loop checks for
    // it and stops here.
    if (HasFatalFailure()) return;
  }
  // An accepted count above 10 and below 110 out of 120 shows that both the accepting path and the
  // refusing path ran.
  EXPECT_GT(accepted_, 10);
  EXPECT_LT(accepted_, 110);
}

TEST_F(CallbackBodyRobustness, OversizeBodiesAreRefusedWhetherSizedOrStreamed) {
  Generator gen(64);
  for (int i = 0; i < 8; ++i) {
    // At least one byte over the limit, so every body in this test must be refused.
    std::size_t size = kDesktopAuthCallbackBodyLimit + 1 + gen.below(400000);
    post_and_check(
        [&](const std::string& state) {
          // A valid document, only too large.
          std::string body = json{{"token", std::string(size, 'a')}, {"state", state}}.dump();
          // Either the valid document or the same number of brace characters.
          return gen.chance(0.5) ? body : std::string(size, '{');
        },
        i % 2 == 1, "oversize case " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(accepted_, 0);
}

}  // namespace
}  // namespace quillfen::test
