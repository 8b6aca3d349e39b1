#include "runtime/task_runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/syscall_error.h"
#include "base/text.h"
#include "platform/process.h"
#include "runtime/cli_bridge.h"

namespace quillfen {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBufferSize = 8192;

bool path_is_absent(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  return error || status.type() == fs::file_type::not_found;
}

bool valid_utf8(const std::string& text) {
  return platform::decode_utf8_lossy(text) == text;
}

}  // namespace

CronTaskRunRecord cron_task_run_record_from_json(const nlohmann::json& line,
                                                 const std::string& task_id) {
  CronTaskRunRecord record;
  record.task_id = task_id;
  record.session_id = read_string_field(line, {"sessionId"});
  record.ts = read_u64_field(line, {"ts", "runAtMs"}).value_or(0);
  record.status = read_string_field(line, {"status"});
  record.summary = read_string_field(line, {"summary"});
  record.error = read_string_field(line, {"error"});
  if (line.is_object()) {
    auto delivered = line.find("delivered");
    if (delivered != line.end() && delivered->is_boolean())
      record.delivered = delivered->get<bool>();
  }
  record.delivery_status = read_string_field(line, {"deliveryStatus"});
  record.delivery_error = read_string_field(line, {"deliveryError"});
  record.run_id = read_string_field(line, {"runId"});
  return record;
}

std::vector<CronTaskRunRecord> parse_cron_runs_page(const nlohmann::json& payload) {
  std::vector<CronTaskRunRecord> records;
  if (!payload.is_object()) return records;
  auto entries = payload.find("entries");
  if (entries == payload.end() || !entries->is_array()) return records;
  for (const auto& entry : *entries) {
    auto job = read_string_field(entry, {"jobId"});
    if (!job) continue;
    records.push_back(cron_task_run_record_from_json(entry, *job));
  }
  return records;
}

namespace {

void append_line(std::vector<CronTaskRunRecord>& records, const std::string& task_id,
                 std::string_view raw) {
  std::string_view line = text::trim(raw);
  if (line.empty()) return;
  // A half-written last line (OpenClaw appends while we read) simply fails to parse.
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) return;
  records.push_back(cron_task_run_record_from_json(value, task_id));
}

}  // namespace

fs::path cron_runs_dir_path(const fs::path& state_dir) {
  return state_dir / "cron" / "runs";
}

Status append_cron_task_run_records(std::vector<CronTaskRunRecord>& records,
                                    const std::string& task_id, const fs::path& path) {
  if (path_is_absent(path)) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail("Failed to read cron run log " + path.string() + ": " + errno_text());
  }
  std::string pending;
  char buffer[kReadBufferSize];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read failure ends the file here; what was read so far still counts.
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      append_line(records, task_id, std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  }
  ::close(fd);
  append_line(records, task_id, pending);
  return {};
}

Result<std::vector<CronTaskRunRecord>> read_cron_task_run_records(
    const fs::path& state_dir, const std::optional<std::string>& task_id) {
  std::vector<CronTaskRunRecord> records;
  fs::path dir = cron_runs_dir_path(state_dir);
  if (path_is_absent(dir)) return records;
  if (task_id) {
    TRY_VOID(append_cron_task_run_records(records, *task_id, dir / (*task_id + ".jsonl")));
  } else {
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    if (error) {
      return fail("Failed to read cron run directory " + dir.string() + ": " + error.message());
    }
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
      if (error) break;
      const fs::path& file = entries->path();
      if (file.extension() != ".jsonl") continue;
      std::string stem = file.stem().string();
      if (!valid_utf8(stem)) continue;
      TRY_VOID(append_cron_task_run_records(records, stem, file));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& left, const auto& right) { return left.ts < right.ts; });
  return records;
}

}  // namespace quillfen
