// Conversation search over 2,000 conversations, once with 1 KB transcripts and once with
// 100 KB ones. Prints side by side: the first index build, a query after one
// conversation changed, and a query with nothing changed. Goals: nothing changed under
// 50 ms, one changed under 100 ms, in both cases.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "runtime/session_search.h"
#include "runtime/sessions.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using quillfen::RuntimeManager;
using quillfen::SessionSearchIndex;
using Clock = std::chrono::steady_clock;

constexpr int kConversations = 2000;
constexpr int kRuns = 15;
constexpr std::size_t kLimit = 30;
constexpr double kUnchangedGoalMs = 50;
constexpr double kChangedGoalMs = 100;
// One conversation in 100 mentions it: 20 hits.
constexpr const char* kRareWord = "zanzibar";

std::string message_line(const char* role, const std::string& text, int minute) {
  char timestamp[40];
  // Hours and minutes come from one counter. For example, minute 1500 gives 1500 / 60 = 25, and 25
  // % 24 = 1, with 1500 % 60 = 0, so the time is 01:00.
  std::snprintf(timestamp, sizeof timestamp, "2026-12-12T%02d:%02d:00.000Z", minute / 60 % 24,
                minute % 60);
  nlohmann::json record = {
      {"type", "message"},
      {"timestamp", timestamp},
      {"message", {{"role", role}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return record.dump() + "\n";
}

// A vocabulary of made-up words, so the index holds many distinct terms as real text does.
std::vector<std::string> vocabulary() {
  const char* syllables[] = {"ka", "lo", "mi", "ser", "tan", "pre", "vo", "dul", "ne", "ri",
                             "sa", "bo", "gen", "tu", "fal", "wi", "ro", "chi", "den", "ma"};
  std::vector<std::string> words;
  // The fixed seed makes the vocabulary, and so every transcript, the same on each run. Each word
  // has one to three of the 20 syllables, and words may repeat.
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) {
    std::string word;
    int count = 1 + static_cast<int>(random() % 3);
    for (int s = 0; s < count; ++s) word += syllables[random() % 20];
    words.push_back(word);
  }
  return words;
}

std::string sentence(std::mt19937& random, const std::vector<std::string>& words,
                     std::size_t length) {
  std::string out;
  // Whole words are appended until the text reaches `length`, so a sentence can overshoot by one
  // word before the period.
  while (out.size() < length) {
    if (!out.empty()) out += ' ';
    out += words[random() % words.size()];
  }
  return out + ".";
}

// About `size` bytes: the user's question, then answers of about 900 bytes, each with
// several lines.
std::string transcript(int index, std::size_t size, const std::vector<std::string>& words) {
  // Seeding with the conversation index makes each transcript reproducible and different from the
  // others.
  std::mt19937 random(static_cast<unsigned>(index));
  std::string text =
      R"({"type":"session","version":3,"id":"c","timestamp":"2026-12-12T13:24:09.138Z"})"
      "\n";
  std::string question = "[Sat 2026-12-12 13:24 UTC] Question " + std::to_string(index) +
                         " about " + sentence(random, words, 40);
  // Only indices divisible by 100 get the rare word: 0, 100, ..., 1900, which is 20 of 2,000 and
  // matches the kConversations / 100 expected hits. No syllable contains a z, so generated words
  // never produce it.
  if (index % 100 == 0) question += std::string(" Trip to ") + kRareWord + "?";
  text += message_line("user", question, index);
  // Answers are added until the size is reached, so a transcript may exceed `size` by up to one
  // answer. A 1 KB transcript holds a single answer.
  while (text.size() < size) {
    std::string answer;
    for (int line = 0; line < 6; ++line) answer += sentence(random, words, 140) + "\n";
    text += message_line("assistant", answer, index + 1);
  }
  return text;
}

void write_file(const fs::path& path, const std::string& content) {
  // Any open failure or short write ends the program with exit code 2, the code used for every
  // setup or verification failure.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 ||
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::exit(2);
  }
  ::close(fd);
}

fs::path transcript_path(const RuntimeManager& manager, int index) {
  return quillfen::session_transcript_path(manager.paths(),
                                           std::to_string(1797000000000LL + index));
}

void build_home(const RuntimeManager& manager, std::size_t size,
                const std::vector<std::string>& words) {
  fs::create_directories(quillfen::session_transcripts_dir(manager.paths()));
  for (int i = 0; i < kConversations; ++i) {
    write_file(transcript_path(manager, i), transcript(i, size, words));
  }
}

double search_ms(SessionSearchIndex& index, const RuntimeManager& manager, const char* query,
                 std::size_t expected_hits) {
  auto start = Clock::now();
  auto hits = index.search(manager, query, kLimit);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!hits) {
    std::fprintf(stderr, "search failed: %s\n", hits.error().c_str());
    std::exit(2);
  }
  // An expected count of zero skips the hit-count check.
  if (expected_hits != 0 && hits->size() != expected_hits) {
    std::fprintf(stderr, "\"%s\": %zu hits, expected %zu\n", query, hits->size(), expected_hits);
    std::exit(2);
  }
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // For 15 runs this is element 7 after sorting, the exact middle. For an even count it takes the
  // upper of the two middle values.
  return values[values.size() / 2];
}

struct Figures {
  double build_ms = 0;
  double changed_ms = 0;
  double unchanged_ms = 0;
  double common_ms = 0;
  std::uintmax_t index_bytes = 0;
};

Figures measure(const RuntimeManager& manager) {
  Figures figures;
  fs::path file = quillfen::session_search_index_path(manager.paths());
  {
    SessionSearchIndex index(file);
    figures.build_ms = search_ms(index, manager, kRareWord, kConversations / 100);
  }
  // The rest as the application runs: the index file exists, one object stays open.
  SessionSearchIndex index(file);
  // This query is untimed and its result discarded, so measured runs begin on an object that has
  // already searched once.
  search_ms(index, manager, kRareWord, kConversations / 100);
  std::vector<double> unchanged;
  std::vector<double> changed;
  std::vector<double> common;
  // The unchanged and common queries run before the append, so only the query after it sees a
  // modified transcript. The next run's unchanged query follows a search that has already caught
  // up.
  for (int run = 0; run < kRuns; ++run) {
    unchanged.push_back(search_ms(index, manager, kRareWord, kConversations / 100));
    common.push_back(search_ms(index, manager, "question", kLimit));
    // A reply lands in one conversation.
    std::ofstream(transcript_path(manager, run * 37 + 1), std::ios::app)
        << message_line("assistant", "A new answer number " + std::to_string(run), run);
    changed.push_back(search_ms(index, manager, kRareWord, kConversations / 100));
    // Exactly one conversation must have been reread. Rereading more would mean the index rebuilt
    // beyond the changed transcript.
    if (index.last_reindexed() != 1) {
      std::fprintf(stderr, "read %zu conversations again, expected 1\n", index.last_reindexed());
      std::exit(2);
    }
  }
  figures.unchanged_ms = median(unchanged);
  figures.changed_ms = median(changed);
  figures.common_ms = median(common);
  // The file size is read after all runs, including the appends.
  figures.index_bytes = fs::file_size(file);
  return figures;
}

}  // namespace

int main() {
  quillfen::RuntimeSettings settings;
  settings.gateway_port = quillfen::test::free_port();
  auto words = vocabulary();
  quillfen::test::TempDir small_home;
  // Separate homes give each transcript size its own files and its own index.
  quillfen::test::TempDir large_home;
  auto small = RuntimeManager::with_home(small_home.path(), settings);
  auto large = RuntimeManager::with_home(large_home.path(), settings);
  std::printf("writing %d transcripts of 1 KB and of 100 KB...\n", kConversations);
  std::fflush(stdout);
  build_home(small, 1024, words);
  build_home(large, 100 * 1024, words);

  Figures a = measure(small);
  std::printf("indexing the 100 KB transcripts...\n");
  std::fflush(stdout);
  Figures b = measure(large);

  std::printf("search_chat_sessions, %d conversations, medians of %d runs\n", kConversations,
              kRuns);
  std::printf("  %-44s %12s %12s\n", "", "1 KB", "100 KB");
  std::printf("  %-44s %9.1f ms %9.1f ms\n", "first index build (and its query)", a.build_ms,
              b.build_ms);
  std::printf("  %-44s %9.1f ms %9.1f ms   (goal < %.0f ms)\n",
              "query after one conversation changed", a.changed_ms, b.changed_ms, kChangedGoalMs);
  std::printf("  %-44s %9.1f ms %9.1f ms   (goal < %.0f ms)\n", "query with nothing changed",
              a.unchanged_ms, b.unchanged_ms, kUnchangedGoalMs);
  std::printf("  %-44s %9.1f ms %9.1f ms\n", "  a word in every conversation, unchanged",
              a.common_ms, b.common_ms);
  std::printf("  %-44s %9.1f MB %9.1f MB\n", "index file", a.index_bytes / 1e6,
              b.index_bytes / 1e6);
  // Both sizes must meet both goals. The build time and the common-word query are printed but
  // never judged.
  bool ok = std::max(a.unchanged_ms, b.unchanged_ms) < kUnchangedGoalMs &&
            std::max(a.changed_ms, b.changed_ms) < kChangedGoalMs;
  std::printf(ok ? "OK\n" : "FAIL: a goal was missed\n");
  // Exit code 1 marks a missed goal, distinct from the 2 that setup and verification failures use.
  return ok ? 0 : 1;
}
