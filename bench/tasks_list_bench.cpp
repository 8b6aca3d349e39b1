// list_tasks with 20 tasks against the real runtime: through the gateway connection
// (cron.list on the persistent client, what list_tasks does) against the former path,
// an `openclaw cron list --all --json` child process per listing, merged the same way.
// Median of 20 each. Starts a gateway on a free port: run it under
// flock /tmp/quillfen-gateway.lock.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/cli_bridge.h"
#include "runtime/gateway.h"
#include "runtime/task_metadata.h"
#include "runtime/task_watcher.h"
#include "runtime/tasks.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "bench_runtime.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Tasks created before timing; every listing must return exactly this many.
constexpr int kTasks = 20;
// Timed listings per path.
constexpr int kRounds = 20;

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The former list: one command-line process, then the same merge.
quillfen::Result<std::size_t> list_through_cli(const quillfen::RuntimeManager& manager) {
  // Runs the command-line listing, then the same JSON extraction and snapshot merge; the snapshot
  // count is returned so the caller can compare it with kTasks.
  std::string output =
      TRY(quillfen::run_cron_cli(manager, {"cron", "list", "--all", "--json"}));
  auto document = quillfen::parse_json_from_mixed_output(output);
  if (!document) return quillfen::fail(document.error());
  auto metadata = TRY(quillfen::read_task_metadata(manager.paths().tasks_file));
  return quillfen::build_cron_task_snapshots(quillfen::parse_cron_rows(*document), metadata).size();
}

// Takes `values` by copy, so sorting leaves the caller's vector unchanged. After the sort, front,
// back and index size/2 give min, max and median. It needs a non-empty vector, which holds because
// it is only called when no round failed.
void line(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("  %-34s median %8.1f ms  (min %8.1f, max %8.1f, n=%zu)\n", name,
              values[values.size() / 2], values.front(), values.back(), values.size());
}

}  // namespace

int main() {
  // Without a packaged runtime the bench prints a skip and exits 0 rather than failing.
  auto packaged = quillfen::test::packaged_runtime_dir();
  if (!packaged) {
    std::printf("list_tasks: skipped (no packaged runtime)\n");
    return 0;
  }
  quillfen::test::TempDir home;
  // HOME points at the temporary directory for the whole run.
  quillfen::test::ScopedEnv home_env("HOME", home.path().string());
  auto manager = quillfen::bench::manager_over_packaged_runtime(home.path(), *packaged);
  auto app = std::make_shared<quillfen::test::FakeAppHandle>();
  int failed = 0;
  if (auto ready = quillfen::ensure_gateway_ready(manager, app); !ready) {
    std::printf("FAIL: gateway: %s\n", ready.error().c_str());
    failed = 1;
  }
  // Each loop tests `failed`, so the first failure stops creation and the later timing loops do
  // not start.
  for (int i = 0; !failed && i < kTasks; ++i) {
    quillfen::CreateTaskPayload task;
    task.title = "Task " + std::to_string(i);
    task.prompt = "What is " + std::to_string(i) + "+1?";
    task.schedule_mode = "interval";
    // Intervals run from 1 to 20 hours, so no two tasks share a schedule.
    task.interval_value = 1 + i;
    task.interval_unit = "hour";
    if (auto created = quillfen::create_cron_task(manager, app, task); !created) {
      std::printf("FAIL: create: %s\n", created.error().c_str());
      failed = 1;
    }
  }
  std::vector<double> gateway_ms;
  std::vector<double> cli_ms;
  // All gateway rounds run before any command-line round; a round is timed even when its result is
  // then rejected.
  for (int round = 0; !failed && round < kRounds; ++round) {
    auto start = Clock::now();
    auto items = quillfen::list_cron_tasks(manager, app);
    gateway_ms.push_back(since_ms(start));
    if (!items || items->size() != kTasks) {
      std::printf("FAIL: gateway list: %s\n", items ? "wrong size" : items.error().c_str());
      failed = 1;
    }
  }
  for (int round = 0; !failed && round < kRounds; ++round) {
    auto start = Clock::now();
    auto count = list_through_cli(manager);
    cli_ms.push_back(since_ms(start));
    if (!count || *count != kTasks) {
      std::printf("FAIL: command-line list: %s\n", count ? "wrong size" : count.error().c_str());
      failed = 1;
    }
  }
  if (!failed) {
    std::printf("list_tasks with %d tasks, real runtime\n", kTasks);
    line("gateway cron.list", gateway_ms);
    line("openclaw cron list child process", cli_ms);
  }
  // Our gateway goes with the bench.
  manager.inner().gateway_child.with_locked([](std::optional<quillfen::platform::Process>& child) {
    if (!child) return;
    ::kill(-child->pid(), SIGKILL);
    (void)child->wait();
  });
  // The exit status is 0 on success and 1 after any failure.
  return failed;
}
