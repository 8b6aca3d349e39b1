/*
 * Checks parse_cron_runs_page on seeded pages of run entries. run_line builds a JSON entry
 * together with the CronTaskRunRecord it must map to, and stray_entry builds entries that carry no
 * string jobId. The test expects exactly the job-naming entries back as records, in their original
 * order. The page's random hasMore flag must not change the records.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "generators.h"
#include "runtime/task_runs.h"

namespace quillfen::test {
namespace {

using nlohmann::json;

// A run line as OpenClaw's scheduler writes it, with the record it must read as.
std::pair<json, CronTaskRunRecord> run_line(Generator& gen, const std::string& task_id) {
  json line = json::object();
  CronTaskRunRecord record;
  record.task_id = task_id;
  // Timestamps fall anywhere in [0, 2'000'000'000'000). Each case below fixes which key, if any,
  // the parser must read the time from.
  std::uint64_t ts = gen.below(2'000'000'000'000);
  // There are five time encodings: a numeric ts, a numeric runAtMs, ts as a decimal string, a
  // negative ts next to a valid runAtMs (where runAtMs must win), or no time at all.
  switch (gen.below(5)) {
    case 0: line["ts"] = ts; record.ts = ts; break;
    case 1: line["runAtMs"] = ts; record.ts = ts; break;
    case 2: line["ts"] = std::to_string(ts); record.ts = ts; break;
    case 3: line["ts"] = -5; line["runAtMs"] = ts; record.ts = ts; break;
    default: break;  // no time: 0
  }
  // Writes the value into the JSON line and the record field together, so the two can never drift
  // apart.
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
  // An unknown key with random JSON content must be ignored.
  if (gen.chance(0.3)) line["extra"] = gen.json_value(2);
  return {line, record};
}

// An entry that names no job: skipped.
json stray_entry(Generator& gen) {
  // There are four kinds of stray: any JSON value (which may not even be an object), a full run
  // entry without jobId, a jobId that is an array, and a null jobId.
  switch (gen.below(4)) {
    case 0: return gen.json_value(2);
    case 1: {
      json line = run_line(gen, "t").first;
      // run_line never sets jobId, so this erase leaves the line unchanged. The result is a
      // complete run entry that names no job.
      line.erase("jobId");
      return line;
    }
    case 2: return json{{"jobId", json::array({gen.below(100)})}, {"ts", 1}};
    default: return json{{"jobId", nullptr}, {"status", "ok"}};
  }
}

TEST(RunLogRobustness, EveryEntryNamingAJobReadsAsItsRecordInOrder) {
  constexpr std::uint64_t kSeed = 8080;
  Generator gen(kSeed);
  for (int i = 0; i < 300; ++i) {
    json entries = json::array();
    std::vector<CronTaskRunRecord> expected;
    for (std::size_t n = gen.below(40); n > 0; --n) {
      if (gen.chance(0.6)) {
        // Only three job names are used, so entries for the same job repeat and interleave, and
        // order must be kept across jobs.
        std::string job = "job-" + std::to_string(gen.below(3));
        auto [line, record] = run_line(gen, job);
        line["jobId"] = job;
        entries.push_back(line);
        expected.push_back(record);
      } else {
        json stray = stray_entry(gen);
        // A generated value can happen to name a job; only real strays are strays.
        if (stray.is_object() && stray.contains("jobId") && stray["jobId"].is_string()) continue;
        entries.push_back(stray);
      }
    }
    json page = {{"entries", entries}, {"hasMore", gen.chance(0.5)}};
    auto records = parse_cron_runs_page(page);
    // Sizes are compared first, so the loop below cannot index past either vector.
    ASSERT_EQ(records.size(), expected.size()) << "seed " << kSeed << " case " << i;
    for (std::size_t k = 0; k < records.size(); ++k) {
      ASSERT_EQ(records[k], expected[k]) << "seed " << kSeed << " case " << i << " entry " << k;
    }
  }
}

}  // namespace
}  // namespace quillfen::test
