#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fake_openclaw_fixture.h"

namespace quillfen::test {

// OpenClaw's scheduler behind a FakeGatewayListener: `cron.list` gives the jobs added
// here, `cron.runs` the run-log entries, filtered by scope and id, newest first (or
// oldest with sortDir "asc"), in pages of "limit" from "offset" with hasMore and
// nextOffset, as the gateway answers.
class FakeScheduler {
 public:
  explicit FakeScheduler(FakeGatewayListener& listener) {
    listener.answer("cron.list", [this](const nlohmann::json&) -> Result<nlohmann::json> {
      std::lock_guard lock(mutex_);
      return nlohmann::json{{"jobs", jobs_}, {"hasMore", false}};
    });
    listener.answer("cron.runs",
                    [this](const nlohmann::json& params) { return runs_page(params); });
  }

  void add_job(nlohmann::json job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }

  // One entry per line of `lines` that is a JSON object, marked as job `job`'s. The
  // entries of one job keep their order among equal times.
  void add_runs(const std::string& job, const std::string& lines) {
    std::lock_guard lock(mutex_);
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object()) continue;
      entry["jobId"] = job;
      entries_.push_back(std::move(entry));
    }
  }

  void clear_runs(const std::string& job) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const nlohmann::json& entry) { return entry["jobId"] == job; });
  }

 private:
  Result<nlohmann::json> runs_page(const nlohmann::json& params) {
    std::lock_guard lock(mutex_);
    std::string scope = params.value("scope", "job");
    std::string id = params.value("id", params.value("jobId", ""));
    if (scope == "job" && id.empty()) return fail("cron.runs requires id when scope is job");
    std::vector<nlohmann::json> picked;
    for (const auto& entry : entries_) {
      if (scope == "all" || entry["jobId"] == id) picked.push_back(entry);
    }
    auto ts = [](const nlohmann::json& entry) { return entry.value("ts", std::uint64_t{0}); };
    std::stable_sort(picked.begin(), picked.end(),
                     [&](const auto& a, const auto& b) { return ts(a) < ts(b); });
    if (params.value("sortDir", "desc") == "desc") std::reverse(picked.begin(), picked.end());
    std::size_t offset = params.value("offset", std::size_t{0});
    std::size_t limit = params.value("limit", std::size_t{50});
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = offset; i < picked.size() && i < offset + limit; ++i) {
      page.push_back(picked[i]);
    }
    bool more = offset + limit < picked.size();
    return nlohmann::json{{"entries", page},
                          {"total", picked.size()},
                          {"hasMore", more},
                          {"nextOffset", more ? nlohmann::json(offset + limit) : nullptr}};
  }

  std::mutex mutex_;
  nlohmann::json jobs_ = nlohmann::json::array();
  std::vector<nlohmann::json> entries_;
};

}  // namespace quillfen::test
