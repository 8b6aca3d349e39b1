/*
 * Tests exporting a conversation from a fixture home's manager to a Markdown or JSON file.
 * Successful exports must match stored fixture files byte for byte and replace any older file at
 * the target. Failed exports must report the target and the system's reason and leave the folder
 * as it was. Failure cases that need another user or a file size limit export in a forked child,
 * which sends back ok or its error text through a pipe.
 */
#include "runtime/session_export.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <set>

#include "support/other_user.h"
#include "unit/runtime/conversation_fixtures.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using test::ConversationHome;

// Collects the names directly inside dir, so a test can check that nothing extra was left there.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(SessionExport, WritesTheWholeConversationInEitherFormat) {
  struct Case {
    ExportFormat format;
    std::string expected_file;
  };
  const std::vector<Case> cases = {
      {ExportFormat::Markdown, "1797082000000.md"},
      {ExportFormat::Json, "1797082000000.json"},
  };
  ConversationHome home;
  test::TempDir out;
  for (const auto& c : cases) {
    fs::path target = out / ("Taxes " + c.expected_file);
    // An older export there is replaced.
    test::write_text(target, "old content that is longer than nothing");
    auto written = export_chat_session(home.manager(), ConversationHome::kTaxes, c.format, target);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, target.string());
    EXPECT_EQ(test::read_text(target),
              test::read_text(ConversationHome::fixtures() / "export" / c.expected_file))
        << c.expected_file;
  }
  // Exactly the two targets remain; any other file left in the folder would fail the comparison.
  EXPECT_EQ(names_in(out.path()),
            (std::set<std::string>{"Taxes 1797082000000.md", "Taxes 1797082000000.json"}));
}

TEST(SessionExport, ParsesOnlyTheTwoFormats) {
  EXPECT_EQ(parse_export_format("markdown"), ExportFormat::Markdown);
  EXPECT_EQ(parse_export_format("json"), ExportFormat::Json);
  // Matching is exact and case-sensitive: a capitalized name, an abbreviation and an empty string
  // are all rejected.
  for (const char* other : {"pdf", "Markdown", "md", ""}) {
    EXPECT_EQ(parse_export_format(other), std::nullopt) << other;
  }
}

TEST(SessionExport, TaskConversationsKeepTheirTitleAndRunSummaries) {
  ConversationHome home;
  ASSERT_TRUE(rename_recent_session(home.manager(), ConversationHome::kTask, "Sales digest"));
  auto conversation = read_conversation_for_export(home.manager(), ConversationHome::kTask);
  ASSERT_TRUE(conversation) << conversation.error();
  EXPECT_EQ(conversation->title, "Sales digest");
  // The third message, a run summary, carries no timestamp.
  EXPECT_EQ(conversation->messages,
            (std::vector<ExportedMessage>{
                {"user", "Summarize the sales figures", "2026-12-12T09:00:00.200Z"},
                {"assistant", "Sales rose 12% in the north region.", "2026-12-12T09:00:05.000Z"},
                {"assistant", "Quarterly numbers are ready.", std::nullopt},
            }));
}

TEST(SessionExport, OddTranscriptLinesAndTheOlderLocationAreReadAsTheChatReadsThem) {
  ConversationHome home;
  const std::string user =
      R"({"type":"message","timestamp":"2026-12-12T08:00:00.000Z","message":{"role":"user",)"
      R"("content":[{"type":"text","text":"[Sat 2026-12-12 08:00 UTC] From before"}]}})";
  // The older transcript location gets lines with a wrong type, a non-object message, a numeric
  // role and broken JSON. Only the valid user line survives, and its bracketed prefix is removed
  // from both the text and the title.
  test::write_text(secondary_session_transcript_path(home.paths(), "old"),
                   "{\"type\":5}\n{\"type\":\"message\",\"message\":\"x\"}\n"
                   "{\"type\":\"message\",\"message\":{\"role\":7}}\n" +
                       user + "\n{broken\n");
  auto conversation = read_conversation_for_export(home.manager(), "old");
  ASSERT_TRUE(conversation) << conversation.error();
  EXPECT_EQ(conversation->title, "From before");
  EXPECT_EQ(conversation->messages, (std::vector<ExportedMessage>{
                                        {"user", "From before", "2026-12-12T08:00:00.000Z"}}));
}

TEST(SessionExport, AnUnknownConversationIsAnError) {
  ConversationHome home;
  test::TempDir out;
  // A plain unknown id, a path-like id and an unknown task id all give the same not-found message,
  // and nothing is written.
  for (const std::string id : {"1700000000000", "../1797082000000", "task-nothing"}) {
    auto written = export_chat_session(home.manager(), id, ExportFormat::Json, out / "x.json");
    ASSERT_FALSE(written) << id;
    EXPECT_EQ(written.error(), "Conversation " + id + " was not found");
  }
  EXPECT_TRUE(names_in(out.path()).empty());
}

// Exports in a forked child after `prepare` ran there, and answers the child's result.
Result<std::string> export_in_child(const ConversationHome& home, const fs::path& target,
                                    const std::function<int(const std::function<int()>&)>& run) {
  // The pipe carries the child's outcome back; the child exits 0 only if its whole ok or error
  // text was written.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return fail("pipe");
  int status = run([&] {
    ::close(pipe_fds[0]);
    auto result = export_chat_session(home.manager(), ConversationHome::kTaxes,
                                      ExportFormat::Markdown, target);
    std::string text = result ? "ok" : result.error();
    return ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                                : 1;
  });
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // Reading stops at end of file, which comes only once every write end is closed, hence the
  // parent closes its copy first.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipe_fds[0]);
  // A non-zero status, including -1 from in_fork or a short write in the child, is reported before
  // the text is looked at.
  if (status != 0) return fail("the child failed");
  if (text == "ok") return target.string();
  return fail(text);
}

int in_fork(const std::function<int()>& body) {
  pid_t child = ::fork();
  // The child leaves through _exit so it does not run the parent's exit handlers or flush
  // inherited buffers again.
  if (child == 0) ::_exit(body());
  int status = 0;
  // A failed fork, a failed wait or a child ended by a signal all give -1.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Exports as a user who may not write `dir`: "nobody" when the tests run as root (root
// may write anywhere), else this user with the directory made read-only.
Result<std::string> export_without_write_permission(const ConversationHome& home,
                                                    const fs::path& dir, const fs::path& target) {
  auto nobody = test::nobody_when_root();
  if (!nobody) {
    ::chmod(dir.c_str(), 0555);
    auto result = export_chat_session(home.manager(), ConversationHome::kTaxes,
                                      ExportFormat::Markdown, target);
    ::chmod(dir.c_str(), 0755);
    return result;
  }
  // The fixture home is handed to that user so the child can still read the conversation, while
  // the export folder remains root's.
  test::chown_tree(home.home().path(), *nobody);
  return export_in_child(home, target, [&](const std::function<int()>& body) {
    return test::run_as_user(*nobody, body);
  });
}

// Exports with the file size limit below the export's size: the write fails half way,
// as it does on a full disk.
Result<std::string> export_that_runs_out_of_room(const ConversationHome& home,
                                                 const fs::path& target) {
  return export_in_child(home, target, [](const std::function<int()>& body) {
    return in_fork([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // A 100-byte limit with SIGXFSZ ignored makes the oversized write fail with an error instead
      // of killing the child; 126 marks that the limit could not be set.
      struct rlimit limit {100, 100};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 126;
      return body();
    });
  });
}

TEST(SessionExport, AFailedExportLeavesNothingBehindAndSaysWhy) {
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unwritable directory", "Permission denied"},
      {"missing directory", "No such file or directory"},
      {"a directory at the path", "Is a directory"},
      {"no room for the whole file", "File too large"},
  };
  for (const auto& c : cases) {
    ConversationHome home;
    test::TempDir out;
    ::chmod(out.path().c_str(), 0755);
    fs::path dir = out / "exports";
    fs::create_directories(dir);
    // An earlier export stays as it was.
    test::write_text(dir / "keep.md", "earlier");
    fs::path target;
    Result<std::string> written;
    // The permission and size cases aim at the existing keep.md, so a failed export must not
    // clobber it. The others aim at a file in a missing subfolder or at a path that is a non-empty
    // directory.
    if (c.name == "unwritable directory") {
      target = dir / "keep.md";
      written = export_without_write_permission(home, dir, target);
    } else if (c.name == "no room for the whole file") {
      target = dir / "keep.md";
      written = export_that_runs_out_of_room(home, target);
    } else if (c.name == "missing directory") {
      target = dir / "nowhere" / "Taxes.md";
      written = export_chat_session(home.manager(), ConversationHome::kTaxes,
                                    ExportFormat::Markdown, target);
    } else {
      target = dir / "folder";
      fs::create_directories(target / "inside");
      written = export_chat_session(home.manager(), ConversationHome::kTaxes,
                                    ExportFormat::Markdown, target);
    }
    ASSERT_FALSE(written) << c.name;
    // Every failure must give the target path followed by the system's reason.
    EXPECT_EQ(written.error(), "Failed to export conversation to " + target.string() + ": " + c.reason)
        << c.name;
    // keep.md is unchanged, and the only other entry allowed is the directory case's own folder,
    // so no partial file remains.
    EXPECT_EQ(test::read_text(dir / "keep.md"), "earlier") << c.name;
    std::set<std::string> expected = {"keep.md"};
    if (c.name == "a directory at the path") expected.insert("folder");
    EXPECT_EQ(names_in(dir), expected) << c.name;
  }
}

}  // namespace
}  // namespace quillfen
