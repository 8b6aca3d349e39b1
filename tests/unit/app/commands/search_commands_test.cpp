/*
 * Tests the chat search and export commands against a ConversationHome fixture, which supplies
 * stored conversations plus the runtime settings to read them. Tests check that search is
 * registered as Async and that it answers hits in a fixed key order. They also check that every
 * malformed argument set is BadArguments, and that export answers the written path or a Failed
 * error naming the target.
 */
#include "app/commands/search_commands.h"

#include <gtest/gtest.h>

#include "app/core_state.h"
#include "unit/app/commands/call_command.h"
#include "support/fake_app_handle.h"
#include "unit/runtime/conversation_fixtures.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using test::ConversationHome;

struct SearchCommands : testing::Test {
  CommandResult call(const std::string& name, Json args) {
    return test::call_command(table, state, app, name, std::move(args));
  }

  ConversationHome home;
  // The state's runtime shares the fixture's home and settings, so the commands see its
  // conversations.
  CoreState state{RuntimeManager::with_home(home.home().path(), home.manager().settings()), {}};
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  CommandTable table = [] {
    CommandTable commands;
    register_search_commands(commands);
    return commands;
  }();
};

TEST_F(SearchCommands, SearchRunsBesideOtherCommandsAndAnswersHitsInTheInterfaceShape) {
  ASSERT_NE(table.find("search_chat_sessions"), nullptr);
  // Async mode lets the dispatcher run this command beside others rather than in line with them.
  EXPECT_EQ(table.find("search_chat_sessions")->mode, ExecutionMode::Async);
  // The unaccented query belem still yields exactly one hit, the trip conversation, whose match
  // text contains Belém.
  auto hits = call("search_chat_sessions", {{"query", "belem"}, {"limit", 30}});
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  const Json& hit = (*hits)[0];
  std::vector<std::string> keys;
  for (const auto& [key, unused] : hit.items()) keys.push_back(key);
  // Each hit has these four keys in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "meta", "match"}));
  EXPECT_EQ(hit["id"], ConversationHome::kTrip);
  EXPECT_EQ(hit["match"], "2. Day two: Belém and its pastries");
  // The index lives with the application's data.
  EXPECT_TRUE(fs::exists(home.paths().app_data_dir / "search-index.sqlite"));
}

TEST_F(SearchCommands, RejectsArgumentsOfTheWrongShape) {
  // Each search case breaks one rule: limit missing, limit as a string, negative or fractional
  // limit, or query missing. Each export case breaks one too: format pdf, path missing, or
  // sessionId missing.
  const std::vector<std::pair<std::string, Json>> bad = {
      {"search_chat_sessions", {{"query", "x"}}},
      {"search_chat_sessions", {{"query", "x"}, {"limit", "5"}}},
      {"search_chat_sessions", {{"query", "x"}, {"limit", -1}}},
      {"search_chat_sessions", {{"query", "x"}, {"limit", 2.5}}},
      {"search_chat_sessions", {{"limit", 5}}},
      {"export_chat_session", {{"sessionId", "1"}, {"format", "pdf"}, {"path", "/tmp/a.pdf"}}},
      {"export_chat_session", {{"sessionId", "1"}, {"format", "json"}}},
      {"export_chat_session", {{"format", "json"}, {"path", "/tmp/a.json"}}},
  };
  for (const auto& [name, args] : bad) {
    auto result = call(name, args);
    ASSERT_FALSE(result) << name << " " << args.dump();
    EXPECT_EQ(result.error().kind, CommandError::Kind::BadArguments) << args.dump();
  }
}

TEST_F(SearchCommands, ExportAnswersThePathWrittenOrTheReason) {
  test::TempDir out;
  fs::path target = out / "Taxes.json";
  auto written = call("export_chat_session", {{"sessionId", ConversationHome::kTaxes},
                                              {"format", "json"},
                                              {"path", target.string()}});
  ASSERT_TRUE(written) << written.error().message;
  // Success answers the target path as a JSON string. The file must match the stored export
  // fixture byte for byte.
  EXPECT_EQ(*written, Json(target.string()));
  EXPECT_EQ(test::read_text(target),
            test::read_text(ConversationHome::fixtures() / "export/1797082000000.json"));

  // The parent directory does not exist, so the write fails and the system error is wrapped with
  // the target path.
  fs::path nowhere = out / "missing" / "Taxes.md";
  auto failed = call("export_chat_session", {{"sessionId", ConversationHome::kTaxes},
                                             {"format", "markdown"},
                                             {"path", nowhere.string()}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CommandError::Kind::Failed);
  EXPECT_EQ(failed.error().message,
            "Failed to export conversation to " + nowhere.string() + ": No such file or directory");
}

}  // namespace
}  // namespace quillfen
