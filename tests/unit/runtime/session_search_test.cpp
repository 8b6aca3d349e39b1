/*
 * Tests the search index over a fixture home that holds the conversations kTrip, kTaxes and kTask.
 * The tests cover which lines match a query, which line each hit shows, and the order of hits.
 * They also check that the index is kept on disk, that only changed conversations are read again,
 * that a damaged index file is rebuilt, and that searching works from several threads at once. The
 * SessionSearch fixture runs index.search with the fixture's manager and reduces each hit to its
 * id, title and match, so each expectation reads as a table. After a search, last_reindexed()
 * gives the number of conversations that search read anew; a fresh index on the fixture home reads
 * three.
 */
#include "runtime/session_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "runtime/sessions.h"
#include "unit/runtime/conversation_fixtures.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using test::ConversationHome;

// Ids of the fixture home's conversations, copied so the case tables stay short.
constexpr const char* kTrip = ConversationHome::kTrip;
constexpr const char* kTaxes = ConversationHome::kTaxes;
constexpr const char* kTask = ConversationHome::kTask;

// What a hit shows besides its age.
struct Shown {
  std::string id;
  std::string title;
  std::string match;

  // The defaulted equality compares all three fields, so a vector comparison checks both content
  // and order. The stream operator lets gtest print both sides when they differ.
  bool operator==(const Shown&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    return out << "{" << shown.id << ", " << shown.title << ", " << shown.match << "}";
  }
};

class SessionSearch : public ::testing::Test {
 protected:
  // Each fixture instance gets an index file inside its own temporary home, so tests never share
  // cached state.
  fs::path index_file() const { return session_search_index_path(home_.paths()); }

  // A failed search is recorded as a test failure together with its error, and an empty vector
  // comes back, so the caller's comparisons still run.
  std::vector<ChatSearchHit> search(SessionSearchIndex& index, const std::string& query,
                                    std::size_t limit = 30) {
    auto hits = index.search(home_.manager(), query, limit);
    EXPECT_TRUE(hits) << hits.error();
    return hits.value_or(std::vector<ChatSearchHit>{});
  }

  std::vector<Shown> shown(SessionSearchIndex& index, const std::string& query,
                           std::size_t limit = 30) {
    std::vector<Shown> out;
    for (const auto& hit : search(index, query, limit)) out.push_back({hit.id, hit.title, hit.match});
    return out;
  }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next search reads it.
  void append(const std::string& id, const std::string& line) {
    std::ofstream(home_.transcript(id), std::ios::app) << line << "\n";
  }

  ConversationHome home_;
};

// Returns the record without a line feed; append and the cases add one.
std::string assistant_line(const std::string& text) {
  nlohmann::json record = {
      {"type", "message"},
      {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return record.dump();
}

const std::string kTripTitle = "Plan a trip to Lisbon in May";
const std::string kTaxesTitle = "Can I deduct the trip to Lisbon?";
// The "Task:" prefix comes from how task conversations are titled, as the list tests show.
const std::string kTaskTitle = "Task:Weekly report";

TEST_F(SessionSearch, FindsConversationsByTheTextTheyShowAndTheirTitles) {
  struct Case {
    std::string query;
    std::vector<Shown> expected;
  };
  const std::vector<Case> cases = {
      // Accents and case do not matter; the line shown is the one that matched.
      {"BELEM", {{kTrip, kTripTitle, "2. Day two: Belém and its pastries"}}},
      {"tram 28", {{kTrip, kTripTitle, "Take tram 28 early in the morning."}}},
      // The last word is taken as the start of a word, as it is still being typed.
      {"tram 2", {{kTrip, kTripTitle, "Take tram 28 early in the morning."}}},
      // User lines as the chat shows them: the envelope's time and the sender block gone.
      {"taxi", {{kTaxes, kTaxesTitle, "And the taxi? 🚕"}}},
      {"UTC", {}},
      {"untrusted", {}},
      // Only text the conversation shows: no thinking.
      {"porto", {}},
      // A task conversation: its runs' transcripts and the summaries of runs without one,
      // under the task's id and never as the run's own conversation.
      {"summarize sales", {{kTask, kTaskTitle, "Summarize the sales figures"}}},
      {"north region", {{kTask, kTaskTitle, "Sales rose 12% in the north region."}}},
      {"quarterly", {{kTask, kTaskTitle, "Quarterly numbers are ready."}}},
      {"cron", {}},
      // Only the title matches: the title is the line shown.
      {"weekly", {{kTask, kTaskTitle, kTaskTitle}}},
      // Title matches come first; among them the better line.
      {"lisbon",
       {{kTrip, kTripTitle, "Plan a trip to Lisbon in May"},
        {kTaxes, kTaxesTitle, "Can I deduct the trip to Lisbon?"}}},
      // The shorter line with the word is the better one.
      {"alfama",
       {{kTaxes, kTaxesTitle, "- hotel \"Alfama\""},
        {kTrip, kTripTitle, "1. Day one: Alfama and the castle"}}},
      // What the user types is never query syntax.
      {"(tram\" OR", {}},
      {"\"tram", {{kTrip, kTripTitle, "What about the tram?"}}},
      {"tram*", {{kTrip, kTripTitle, "What about the tram?"}}},
      {"   ", {}},
  };
  // One index serves every case, so all queries after the first run against the index that the
  // first search built.
  SessionSearchIndex index(index_file());
  for (const auto& c : cases) {
    EXPECT_EQ(shown(index, c.query), c.expected) << c.query;
  }
  // With a limit of 1 only the better "alfama" hit is kept, the one with the shorter line.
  EXPECT_EQ(shown(index, "alfama", 1),
            (std::vector<Shown>{{kTaxes, kTaxesTitle, "- hotel \"Alfama\""}}));

  // The age is the recent list's.
  auto recent = list_recent_sessions(home_.manager());
  ASSERT_TRUE(recent) << recent.error();
  // "the" matches lines in several conversations, so each hit's age label is checked against the
  // row with the same id in the recent list.
  for (const auto& hit : search(index, "the")) {
    auto row = std::find_if(recent->begin(), recent->end(),
                            [&](const RecentSession& r) { return r.id == hit.id; });
    // A hit whose id is missing from the recent list stops the test here, before row is
    // dereferenced.
    ASSERT_NE(row, recent->end()) << hit.id;
    EXPECT_EQ(hit.meta, row->meta) << hit.id;
  }
}

TEST_F(SessionSearch, LongLinesShowAWindowAroundTheMatch) {
  // 300 filler characters on each side make the line longer than the window on both sides, so both
  // ends must be cut.
  std::string before(300, 'x');
  append(kTaxes, assistant_line("Start " + before + " the receipt " + std::string(300, 'y')));
  SessionSearchIndex index(index_file());
  auto hits = search(index, "receipt");
  ASSERT_EQ(hits.size(), 1u);
  const std::string& match = hits[0].match;
  EXPECT_TRUE(match.starts_with("…")) << match;
  EXPECT_TRUE(match.ends_with("…")) << match;
  EXPECT_NE(match.find("the receipt"), std::string::npos) << match;
  // The window holds at most 200 bytes plus one ellipsis at each end. "…" takes 3 bytes in UTF-8,
  // so the bound is 206 bytes.
  EXPECT_LE(match.size(), 200 + 2 * std::string("…").size());
}

TEST_F(SessionSearch, ARenamedTitleIsFoundWithoutReadingTranscriptsAgain) {
  SessionSearchIndex index(index_file());
  ASSERT_EQ(shown(index, "portugal"), std::vector<Shown>{});
  // The surrounding spaces are trimmed, so the hit's title and shown line are "Portugal holiday".
  ASSERT_TRUE(rename_recent_session(home_.manager(), kTrip, "  Portugal holiday "));
  EXPECT_EQ(shown(index, "portugal"),
            (std::vector<Shown>{{kTrip, "Portugal holiday", "Portugal holiday"}}));
  // The new title is found without any transcript being read again.
  EXPECT_EQ(index.last_reindexed(), 0u);
  // Lines read before the rename are still found, now under the new title.
  EXPECT_EQ(shown(index, "belem"),
            (std::vector<Shown>{{kTrip, "Portugal holiday", "2. Day two: Belém and its pastries"}}));
  // A task conversation renamed the same way.
  ASSERT_TRUE(rename_recent_session(home_.manager(), kTask, "Sales digest"));
  EXPECT_EQ(shown(index, "digest"), (std::vector<Shown>{{kTask, "Sales digest", "Sales digest"}}));
}

// Each case makes one kind of change in a fresh home, then checks which ids match and how many
// conversations the next search read anew.
TEST_F(SessionSearch, OnlyChangedConversationsAreReadAgain) {
  struct Case {
    std::string name;
    std::function<void(ConversationHome&)> change;
    std::string query;
    std::vector<std::string> ids;
    std::size_t reindexed;
  };
  // Moving the write time 5 seconds ahead keeps a same-size rewrite from looking unchanged when
  // the rewrite falls within the file clock's resolution.
  auto later = [](const fs::path& path) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  };
  const std::vector<Case> cases = {
      {"a line appended",
       [](ConversationHome& home) {
         std::ofstream(home.transcript(kTrip), std::ios::app) << assistant_line("Try the gelato")
                                                             << "\n";
       },
       "gelato",
       {kTrip},
       1},
      {"rewritten to the same size",
       [&](ConversationHome& home) {
         fs::path path = home.transcript(kTrip);
         std::string text = test::read_text(path);
         // "tram 28" and "tram 15" are both 7 bytes long, so the file size stays the same and only
         // the write time reveals the change.
         text.replace(text.find("tram 28"), 7, "tram 15");
         test::write_text(path, text);
         later(path);
       },
       "tram 15",
       {kTrip},
       1},
      {"a new conversation",
       [](ConversationHome& home) {
         test::write_text(home.transcript("1797090000000"), assistant_line("Fado tonight") + "\n");
       },
       "fado",
       {"1797090000000"},
       1},
      {"a task run added",
       [&](ConversationHome& home) {
         // The hit comes back under kTask, so runs logged for job-7 belong to the fixture's task
         // conversation.
         home.scheduler().add_runs(
             "job-7", R"({"ts":1797238806000,"status":"ok","summary":"Annual plan sent."})");
       },
       "annual",
       {kTask},
       1},
      {"a conversation deleted",
       [](ConversationHome& home) { fs::remove(home.transcript(kTaxes)); },
       "taxi",
       {},
       0},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps one case's change from leaking into the next.
    ConversationHome home;
    SessionSearchIndex index(session_search_index_path(home.paths()));
    ASSERT_TRUE(index.search(home.manager(), "lisbon", 30)) << c.name;
    // The first search reads all three conversations. The second search reads none, which sets the
    // baseline before the change.
    EXPECT_EQ(index.last_reindexed(), 3u) << c.name;
    ASSERT_TRUE(index.search(home.manager(), "lisbon", 30)) << c.name;
    EXPECT_EQ(index.last_reindexed(), 0u) << c.name;

    c.change(home);
    auto hits = index.search(home.manager(), c.query, 30);
    ASSERT_TRUE(hits) << c.name << ": " << hits.error();
    std::vector<std::string> ids;
    for (const auto& hit : *hits) ids.push_back(hit.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(index.last_reindexed(), c.reindexed) << c.name;
    // What was read is kept: a fresh index on the same file reads nothing.
    SessionSearchIndex reopened(session_search_index_path(home.paths()));
    auto again = reopened.search(home.manager(), c.query, 30);
    ASSERT_TRUE(again) << c.name << ": " << again.error();
    EXPECT_EQ(again->size(), c.ids.size()) << c.name;
    EXPECT_EQ(reopened.last_reindexed(), 0u) << c.name;
  }
  // The old text is gone with the change.
  ConversationHome home;
  SessionSearchIndex index(session_search_index_path(home.paths()));
  ASSERT_TRUE(index.search(home.manager(), "tram", 30));
  // The rewritten transcript no longer contains "tram", so none of the old entries for it may
  // remain.
  test::write_text(home.transcript(kTrip), assistant_line("Nothing left") + "\n");
  auto hits = index.search(home.manager(), "tram", 30);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_TRUE(hits->empty());
}

TEST_F(SessionSearch, AMissingOrDamagedIndexIsRebuilt) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"overwritten with other bytes",
       [](const fs::path& file) { test::write_text(file, std::string(8192, '\x5a')); }},
      {"cut short",
       [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 3); }},
      {"header wiped",
       [](const fs::path& file) {
         // Opened for both reading and writing, so only the first 100 bytes are zeroed and the
         // rest of the file stays as it was.
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.write(std::string(100, '\0').data(), 100);
       }},
      {"empty", [](const fs::path& file) { test::write_text(file, ""); }},
      {"a directory in its place",
       [](const fs::path& file) {
         fs::remove(file);
         // A non-empty directory sits where the index file belongs, so the index cannot replace it
         // and must report an error.
         fs::create_directories(file / "x");
       }},
  };
  const std::vector<Shown> expected = {{kTrip, kTripTitle, "2. Day two: Belém and its pastries"}};
  for (const auto& c : cases) {
    ConversationHome home;
    fs::path file = session_search_index_path(home.paths());
    {
      SessionSearchIndex index(file);
      ASSERT_TRUE(index.search(home.manager(), "belem", 30)) << c.name;
    }
    ASSERT_TRUE(fs::exists(file)) << c.name;
    c.damage(file);
    SessionSearchIndex index(file);
    auto hits = index.search(home.manager(), "belem", 30);
    if (c.name == "a directory in its place") {
      // Nothing a cache may remove: the search says what is wrong.
      ASSERT_FALSE(hits) << c.name;
      EXPECT_TRUE(hits.error().starts_with("Failed to search conversations in " + file.string() +
                                           ": "))
          << hits.error();
      continue;
    }
    ASSERT_TRUE(hits) << c.name << ": " << hits.error();
    std::vector<Shown> got;
    for (const auto& hit : *hits) got.push_back({hit.id, hit.title, hit.match});
    EXPECT_EQ(got, expected) << c.name;
    // The rebuilt index reads all three conversations again. The reopened index reads none, which
    // shows that the rebuild was written back to the file.
    EXPECT_EQ(index.last_reindexed(), 3u) << c.name;
    SessionSearchIndex reopened(file);
    ASSERT_TRUE(reopened.search(home.manager(), "belem", 30)) << c.name;
    EXPECT_EQ(reopened.last_reindexed(), 0u) << c.name;
  }
}

TEST_F(SessionSearch, SearchesFromManyThreadsWhileATranscriptGrows) {
  SessionSearchIndex index(index_file());
  std::atomic<int> failures = 0;
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    // The writer appends 40 lines to kTaxes while the readers search.
    for (int i = 0; i < 40; ++i) append(kTaxes, assistant_line("note " + std::to_string(i)));
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Each reader searches at least 15 times and keeps going while the writer is still
      // appending.
      for (int i = 0; i < 15 || writing; ++i) {
        auto hits = index.search(home_.manager(), "lisbon", 30);
        // None of the appended notes contains "lisbon", so every search must return exactly the
        // two title hits, whatever it catches mid-write.
        if (!hits || hits->size() != 2) ++failures;
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  // The last word is matched as a prefix, and "39" starts only "note 39" among notes 0 to 39, so
  // exactly one hit remains.
  auto hits = search(index, "note 39");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].match, "note 39");
}

}  // namespace
}  // namespace quillfen
