// list_recent_sessions over 2,000 conversations, once with 1 KB transcripts and once
// with 1 MB ones (first user message near the top). The cost must not follow the
// transcript sizes: prints the ratio of the two times, which must stay at most 1.5.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/sessions.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using quillfen::RuntimeManager;

// Each home gets this many transcripts, but every listing must return exactly 12 rows (checked in
// time_one), so the lists stay the same size while the files behind them grow.
constexpr int kConversations = 2000;
// Timed runs per home; one more untimed warm-up run comes first, so each home is listed kRuns + 1
// times.
constexpr int kRuns = 25;
// Largest allowed ratio of the 1 MB median to the 1 KB median.
constexpr double kLimit = 1.5;

// One JSONL record: dump() without indentation gives a single line, and the appended newline ends
// it.
std::string message_line(const char* role, const std::string& text) {
  nlohmann::json record = {
      {"type", "message"},
      {"message", {{"role", role}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return record.dump() + "\n";
}

// A transcript of about `size` bytes: header, the user's question, then the answers.
std::string transcript(int index, std::size_t size) {
  std::string text =
      R"({"type":"session","version":3,"id":"c","timestamp":"2026-12-12T13:24:09.138Z"})"
      "\n";
  // The user's question is always the second line, right after the header, whatever the target
  // size.
  text += message_line("user", "[Sat 2026-12-12 13:24 UTC] Question number " +
                                   std::to_string(index) + " about the weekly plan");
  std::string answer = message_line("assistant", std::string(900, 'a'));
  while (text.size() + answer.size() <= size) text += answer;
  // Pads with spaces plus a final newline so the text is exactly `size` bytes; when the answers
  // already end exactly on `size`, nothing is added.
  if (text.size() < size) text += std::string(size - text.size() - 1, ' ') + "\n";
  return text;
}

void write_file(const fs::path& path, const std::string& content) {
  // O_TRUNC makes a rerun overwrite old files; a failed open or short write prints errno's text
  // and exits with status 2.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 ||
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::exit(2);
  }
  ::close(fd);
}

// 2,000 conversations with distinct times in a scrambled order.
void build_home(const RuntimeManager& manager, std::size_t size) {
  fs::path dir = quillfen::session_transcripts_dir(manager.paths());
  fs::create_directories(dir);
  // Starting 48 hours back keeps all 2,000 minute offsets (at most about 33 hours) in the past.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (int i = 0; i < kConversations; ++i) {
    // Names grow with the index, so name order differs from modification-time order.
    fs::path path = dir / (std::to_string(1797000000000LL + i) + ".jsonl");
    write_file(path, transcript(i, size));
    // 7919 shares no factor with 2000, so this maps 0..1999 onto itself with each position used
    // once: i=1 gives 1919, i=2 gives 1838. Every file gets a distinct minute.
    int position = (i * 7919) % kConversations;
    fs::last_write_time(path, base + std::chrono::seconds(position * 60));
  }
}

// Runs the two homes in turns, so that a busy machine weighs on both alike.
std::pair<double, double> median_ms(const RuntimeManager& small, const RuntimeManager& large,
                                    std::vector<quillfen::RecentSession>& small_list,
                                    std::vector<quillfen::RecentSession>& large_list) {
  std::vector<double> small_times;
  std::vector<double> large_times;
  // Times only the list call; a failure or a length other than 12 exits with status 2. `last`
  // keeps the final run's list for the comparison in main.
  auto time_one = [](const RuntimeManager& manager, std::vector<quillfen::RecentSession>& last) {
    auto start = std::chrono::steady_clock::now();
    auto sessions = quillfen::list_recent_sessions(manager);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!sessions || sessions->size() != 12) {
      std::fprintf(stderr, "unexpected list: %s\n",
                   sessions ? "wrong length" : sessions.error().c_str());
      std::exit(2);
    }
    last = *sessions;
    return std::chrono::duration<double, std::milli>(elapsed).count();
  };
  for (int run = 0; run <= kRuns; ++run) {
    double small_ms = time_one(small, small_list);
    double large_ms = time_one(large, large_list);
    if (run == 0) continue;  // warm-up
    small_times.push_back(small_ms);
    large_times.push_back(large_ms);
  }
  std::sort(small_times.begin(), small_times.end());
  std::sort(large_times.begin(), large_times.end());
  // Median of the 25 sorted times: index 12.
  return {small_times[small_times.size() / 2], large_times[large_times.size() / 2]};
}

}  // namespace

int main() {
  quillfen::RuntimeSettings settings;
  settings.gateway_port = quillfen::test::free_port();
  std::vector<quillfen::RecentSession> small_list;
  std::vector<quillfen::RecentSession> large_list;
  quillfen::test::TempDir small_home;
  quillfen::test::TempDir large_home;
  // Two separate homes with the same settings, so only the transcript sizes differ.
  auto small = RuntimeManager::with_home(small_home.path(), settings);
  auto large = RuntimeManager::with_home(large_home.path(), settings);
  build_home(small, 1024);
  std::printf("writing %d transcripts of 1 MB...\n", kConversations);
  std::fflush(stdout);
  // About 2 GB of files (2,000 × 1 MiB), hence the progress message before it.
  build_home(large, 1024 * 1024);
  auto [small_ms, large_ms] = median_ms(small, large, small_list, large_list);
  // For example 12 ms small and 15 ms large gives 1.25, which passes; 20 ms large gives 1.67,
  // which fails.
  double ratio = large_ms / small_ms;
  std::printf("list_recent_sessions, %d conversations, median of %d runs\n", kConversations, kRuns);
  std::printf("  1 KB transcripts: %8.3f ms\n", small_ms);
  std::printf("  1 MB transcripts: %8.3f ms\n", large_ms);
  std::printf("  ratio:            %8.3f (limit %.1f)\n", ratio, kLimit);
  std::printf("  newest row:       %s \"%s\" (%s)\n", small_list[0].id.c_str(),
              small_list[0].title.c_str(), small_list[0].meta.c_str());
  // Both homes hold the same conversations, so both lists must agree.
  bool same = true;
  // Both lists hold 12 rows, as time_one checked. Only id and title are compared; meta is not.
  for (std::size_t i = 0; i < small_list.size(); ++i) {
    same =
        same && small_list[i].id == large_list[i].id && small_list[i].title == large_list[i].title;
  }
  if (!same) {
    std::printf("FAIL: the two lists differ\n");
    return 1;
  }
  // The lists are compared before the ratio, so differing lists are reported even when the timing
  // is within the limit.
  if (ratio > kLimit) {
    std::printf("FAIL: the cost follows the transcript sizes\n");
    return 1;
  }
  std::printf("OK\n");
  return 0;
}
