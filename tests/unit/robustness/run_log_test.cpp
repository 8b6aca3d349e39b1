#include <gtest/gtest.h>

#include <algorithm>

#include "generators.h"
#include "runtime/task_runs.h"
#include "support/test_env.h"

namespace quillfen::test {
namespace {

using nlohmann::json;

// A run line as OpenClaw's scheduler writes it, with the record it must read as.
std::pair<json, CronTaskRunRecord> run_line(Generator& gen, const std::string& task_id) {
  json line = json::object();
  CronTaskRunRecord record;
  record.task_id = task_id;
  std::uint64_t ts = gen.below(2'000'000'000'000);
  switch (gen.below(5)) {
    case 0: line["ts"] = ts; record.ts = ts; break;
    case 1: line["runAtMs"] = ts; record.ts = ts; break;
    case 2: line["ts"] = std::to_string(ts); record.ts = ts; break;
    case 3: line["ts"] = -5; line["runAtMs"] = ts; record.ts = ts; break;
    default: break;  // no time: 0
  }
  auto text = [&](const char* key, std::optional<std::string>& field, std::string value) {
    line[key] = value;
    field = std::move(value);
  };
  if (gen.chance(0.7)) text("sessionId", record.session_id, gen.word());
  if (gen.chance(0.7)) text("status", record.status, gen.chance(0.5) ? "ok" : "error");
  if (gen.chance(0.5)) text("summary", record.summary, gen.word(30) + " " + gen.word());
  if (gen.chance(0.3)) text("error", record.error, "E" + gen.word());
  if (gen.chance(0.5)) {
    bool delivered = gen.chance(0.5);
    line["delivered"] = delivered;
    record.delivered = delivered;
  }
  if (gen.chance(0.4)) text("deliveryStatus", record.delivery_status, "sent");
  if (gen.chance(0.2)) text("deliveryError", record.delivery_error, "D" + gen.word());
  if (gen.chance(0.3)) line["extra"] = gen.json_value(2);
  return {line, record};
}

// A line that is not JSON: skipped.
std::string broken_line(Generator& gen) {
  switch (gen.below(4)) {
    case 0: return std::string(gen.below(4), ' ');
    case 1: {
      std::string text = run_line(gen, "t").first.dump();
      return text.substr(0, gen.below(text.size()));  // half-written
    }
    case 2: {
      std::string text = gen.bytes(50);
      std::erase(text, '\n');
      return "#" + text;
    }
    default: return "{\"status\": \"ok\", \"summary\": \"bad \xc3\x28 utf8\"}";
  }
}

TEST(RunLogRobustness, ReadsEveryWholeLineInOrderAcrossBufferBoundaries) {
  constexpr std::uint64_t kSeed = 8080;
  Generator gen(kSeed);
  TempDir dir;
  for (int i = 0; i < 300; ++i) {
    std::string file;
    std::vector<CronTaskRunRecord> expected;
    for (std::size_t n = gen.below(40); n > 0; --n) {
      if (gen.chance(0.6)) {
        auto [line, record] = run_line(gen, "job-1");
        // Some lines are longer than the reader's buffer.
        if (gen.chance(0.05)) {
          line["padding"] = std::string(9000 + gen.below(9000), 'p');
        }
        file += line.dump();
        expected.push_back(record);
      } else {
        file += broken_line(gen);
      }
      file += gen.chance(0.2) ? "\r\n" : "\n";
    }
    if (gen.chance(0.5) && !file.empty() && file.back() == '\n') file.pop_back();
    auto path = dir / ("r" + std::to_string(i) + ".jsonl");
    write_text(path, file);
    std::vector<CronTaskRunRecord> records;
    auto appended = append_cron_task_run_records(records, "job-1", path);
    ASSERT_TRUE(appended) << appended.error();
    ASSERT_EQ(records.size(), expected.size()) << "seed " << kSeed << " case " << i;
    for (std::size_t k = 0; k < records.size(); ++k) {
      ASSERT_EQ(records[k], expected[k]) << "seed " << kSeed << " case " << i << " line " << k;
    }
  }
}

TEST(RunLogRobustness, ADirectoryOfRandomLogsReadsSortedByTimeWithoutFailing) {
  constexpr std::uint64_t kSeed = 6060;
  Generator gen(kSeed);
  for (int i = 0; i < 40; ++i) {
    TempDir state;
    auto runs = cron_runs_dir_path(state.path());
    std::size_t whole = 0;
    for (std::size_t f = gen.below(5); f > 0; --f) {
      std::string file;
      for (std::size_t n = gen.below(20); n > 0; --n) {
        if (gen.chance(0.5)) {
          file += run_line(gen, "x").first.dump();
          ++whole;
        } else {
          file += gen.chance(0.5) ? broken_line(gen) : gen.bytes(30);
          // Random bytes with a line break may split into several lines, so only
          // lines known to be whole are counted as a lower bound.
        }
        file += "\n";
      }
      write_text(runs / ("job-" + std::to_string(f) + ".jsonl"), file);
    }
    write_text(runs / "notes.txt", "{\"ts\": 1}\n");
    auto records = read_cron_task_run_records(state.path(), std::nullopt);
    ASSERT_TRUE(records) << records.error();
    EXPECT_GE(records->size(), whole) << "case " << i;
    EXPECT_TRUE(std::is_sorted(records->begin(), records->end(),
                               [](const auto& a, const auto& b) { return a.ts < b.ts; }));
  }
}

}  // namespace
}  // namespace quillfen::test
