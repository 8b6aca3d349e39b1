// How long the JSON search over mixed OpenClaw output takes, relative to one plain parse
// of the document it finds: 1 MB of bracket-heavy log lines around a 100 KB document,
// with and without trailing garbage. The target is at most 10x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/cli_bridge.h"

namespace {

// Grows the jobs array one entry at a time until its serialized form reaches `size`, so the array
// ends at or just over `size`. Every name and message holds brackets and braces, so a scanner also
// meets many candidate openings inside the real document.
std::string document_of_size(std::size_t size) {
  nlohmann::json jobs = nlohmann::json::array();
  for (int i = 0; jobs.dump().size() < size; ++i) {
    jobs.push_back({{"id", "3938e00a-" + std::to_string(i)},
                    {"name", "task [" + std::to_string(i) + "] {daily}"},
                    {"enabled", i % 3 != 0},
                    {"schedule", {{"kind", "cron"}, {"expr", "0 9 * * *"}}},
                    {"payload", {{"kind", "agentTurn"}, {"message", "summarise {news} [today]"}}},
                    {"state", {{"nextRunAtMs", 1797152400000 + i}, {"lastStatus", "ok"}}}});
  }
  // Wrapping the array with the total and hasMore fields makes the final document slightly larger
  // than `size`.
  return nlohmann::json{{"jobs", jobs}, {"total", jobs.size()}, {"hasMore", false}}.dump();
}

// Log lines full of brackets and braces, none of them starting a valid document.
std::string log_lines(std::size_t size, int seed) {
  static const char* templates[] = {
      "[2026-12-12T14:00:%02d.123Z] [gateway] [ws] {conn=%d} client [127.0.0.1:5555] ready\n",
      "[cron] {job=abc-%d} [run %d/9] {state: ok} [[nested]] {{x}} [info]\n",
      "[agent] said \"hello {world}\" [done] {\"partial\": [1, 2, oops %d %d\n",
      "Config warnings: [plugins] {entries.%d} [unknown key] {{%d}}\n",
  };
  std::string text;
  char line[256];
  for (int i = 0; text.size() < size; ++i) {
    // The seed shifts where the rotation starts, so the two halves differ: seed 0 opens with the
    // gateway line and seed 1 with the cron line.
    std::snprintf(line, sizeof line, templates[(i + seed) % 4], i % 60, i);
    text += line;
  }
  return text;
}

// Built once, on first use, and shared by the baseline and the mixed output, so both benchmarks
// work on identical document bytes.
const std::string& document() {
  static const std::string text = document_of_size(100 * 1024);
  return text;
}

const std::string& mixed_output(bool trailing_garbage) {
  static const std::map<bool, std::string> outputs = [] {
    // About 450 KB of logs on each side of the 100 KB document give the roughly 1 MB input.
    std::string around = log_lines(450 * 1024, 0) + document() + "\n" + log_lines(450 * 1024, 1);
    return std::map<bool, std::string>{
        {false, around}, {true, around + "{\"truncated\": [1, 2, {\"unterminated\": \"x"}};
  }();
  return outputs.at(trailing_garbage);
}

void PlainParseOfTheDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
}

void MixedOutput(benchmark::State& state, bool trailing_garbage) {
  const std::string& text = mixed_output(trailing_garbage);
  // Parsed once, outside the loop. Each iteration compares its result against it, and that
  // comparison runs inside the timed loop.
  auto expected = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto parsed = quillfen::parse_json_from_mixed_output(text);
    if (!parsed || *parsed != expected) {
      state.SkipWithError("the document was not found");
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  // The byte count covers the whole mixed text, so throughput is reported over the full input
  // rather than over the document alone.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Keeps each benchmark's CPU time per iteration (steadier than wall time on a busy
// machine), to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Only plain iteration runs without errors are kept, so aggregate rows and skipped
      // benchmarks never enter the ratio table. A later run with the same name overwrites an
      // earlier one.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
  }

  void print_ratios() const {
    auto base = seconds_.find("PlainParseOfTheDocument");
    // With no baseline time, for example when a filter excluded it, nothing is printed.
    if (base == seconds_.end()) return;
    for (const auto& [name, time] : seconds_) {
      if (name == base->first) continue;
      // For example, 2 ms for a mixed run against 0.25 ms for the plain parse prints 8.00x.
      std::printf("%-40s %.2fx one plain parse, CPU time (target: at most 10x)\n", name.c_str(),
                  time / base->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("PlainParseOfTheDocument", PlainParseOfTheDocument);
  benchmark::RegisterBenchmark("MixedOutput/LogsAround", MixedOutput, false);
  benchmark::RegisterBenchmark("MixedOutput/LogsAroundAndTrailingGarbage", MixedOutput, true);
  benchmark::Initialize(&argc, argv);
  // Calling mixed_output here builds both inputs before any benchmark starts.
  std::printf("output: %zu bytes, document: %zu bytes\n", mixed_output(false).size(),
              document().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Ratios can only be printed after every run, once the reporter holds all the times.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
