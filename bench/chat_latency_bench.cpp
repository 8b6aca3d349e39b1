// Chat latency through the gateway connection.
//
// 1. token -> chat_chunk: a loopback fake gateway sends 1,000 chat deltas of one run, each
//    carrying the monotonic time at which it was sent; the delay is measured to the
//    matching chat_chunk at the application handle (client thread, JSON, delta repair).
// 2. send -> first chat_chunk with the real runtime and the dev account service's model
//    pacing its words: via the gateway's `agent` method (what send_chat does) against
//    the former path, an `openclaw agent` child process whose first printed line was the
//    first chunk. Skipped without the packaged runtime. Starts a gateway on a free port:
//    run it under flock /tmp/quillfen-gateway.lock.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "runtime/chat.h"
#include "runtime/gateway.h"
#include "runtime/openclaw_config.h"
#include "runtime/runtime_paths.h"
#include "support/dev_service.h"
#include "support/fake_gateway.h"
#include "support/test_env.h"
#include "bench_runtime.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// The number of deltas the fake gateway streams in one run. token_to_chunk reports success only
// when exactly this many send stamps come back out of the chunks.
constexpr int kDeltas = 1000;

// Current CLOCK_MONOTONIC time in nanoseconds; for example tv_sec 5 and tv_nsec 250 give
// 5000000250. The fake gateway's sender thread and the app handle run in this same process, so
// their stamps can be compared directly.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Notes when each chunk and each done arrive.
class TimingAppHandle : public quillfen::AppHandle {
 public:
  // The arrival time is read before the mutex is taken, so waiting for the lock is not counted in
  // the latency. Only chat_chunk payloads are kept, in arrival order. chat_done only raises the
  // counter and wakes any wait_done caller.
  void emit(const std::string& event, const quillfen::Json& payload) override {
    std::int64_t now = monotonic_ns();
    std::lock_guard lock(mutex_);
    if (event == "chat_chunk") {
      chunks.push_back({now, payload["chunk"].get<std::string>()});
    } else if (event == "chat_done") {
      ++done;
      changed_.notify_all();
    }
  }
  // `count` is cumulative over the handle's life. The n-th turn on a shared handle therefore waits
  // for done >= n. Returns false if the timeout passes first.
  bool wait_done(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done >= count; });
  }
  // The window, directory and URL hooks answer with nothing or a failure. This handle exists only
  // to time emitted events.
  std::shared_ptr<quillfen::Window> get_window(const std::string&) override { return nullptr; }
  quillfen::Result<std::shared_ptr<quillfen::Window>> create_window(
      const quillfen::WindowConfig&) override {
    return quillfen::fail("no windows");
  }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  quillfen::Result<std::filesystem::path> app_data_dir() const override {
    return quillfen::fail("none");
  }
  quillfen::Status open_url(const std::string&, const std::optional<std::string>&) override {
    return {};
  }

  // `at` is the monotonic arrival time in nanoseconds; `text` is the chunk string as emitted.
  struct Chunk {
    std::int64_t at;
    std::string text;
  };
  std::vector<Chunk> chunks;
  int done = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The fake gateway runs on a free port with the token read or created under a temporary home. One
// chat run is started through the real client path, and every delta's send stamp is matched to the
// arrival of the chat_chunk that carries it.
int token_to_chunk() {
  quillfen::test::TempDir home;
  quillfen::RuntimeSettings settings;
  settings.gateway_port = quillfen::test::free_port();
  auto manager = quillfen::RuntimeManager::with_home(home.path(), settings);
  auto token = quillfen::read_or_create_gateway_token(manager.paths());
  // The handler answers only `agent` requests. It accepts each one with the idempotency key as the
  // run id. A detached thread then streams deltas whose piece is " <send ns>" and whose text is
  // the whole text so far, and it closes with a "final" event carrying the full text.
  quillfen::test::FakeGateway gateway(
      settings.gateway_port, *token,
      [](const auto& request, const auto& send, const auto&) {
        if (request.method != "agent") return;
        std::string run = request.params["idempotencyKey"];
        std::string key = request.params["sessionKey"];
        send(quillfen::test::gateway_response(request.id, {{"runId", run}, {"status", "accepted"}}));
        std::thread([run, key, send] {
          std::string text;
          for (int i = 0; i < kDeltas; ++i) {
            std::string piece = " " + std::to_string(monotonic_ns());
            text += piece;
            send(quillfen::test::chat_event(run, key, "delta", text, piece));
            // With 300 µs between sends, the 1,000 deltas take at least 0.3 s in all.
            std::this_thread::sleep_for(300us);
          }
          send(quillfen::test::chat_event(run, key, "final", text));
        }).detach();
      });
  // The gateway must answer before a run starts; otherwise no events would arrive and wait_done
  // would only time out.
  if (!quillfen::gateway_online(manager)) {
    std::printf("FAIL: the fake gateway did not answer\n");
    return 1;
  }
  auto app = std::make_shared<TimingAppHandle>();
  quillfen::start_gateway_chat_run(manager, {app, "bench", "bench"}, "hi");
  if (!app->wait_done(1, 60s)) {
    std::printf("FAIL: no chat_done\n");
    return 1;
  }
  // Each space-led token in a chunk is one delta's send stamp. A chunk " 100 250" that arrived at
  // 900 gives delays 800 and 650.
  std::vector<std::int64_t> delays;
  for (const auto& chunk : app->chunks) {
    // A chunk may hold several deltas; each is timed by its own send time.
    std::size_t start = 0;
    // Advancing `start` by one moves past the current space, so the next find lands on the
    // following stamp.
    while ((start = chunk.text.find(' ', start)) != std::string::npos) {
      std::size_t end = chunk.text.find(' ', start + 1);
      std::string stamp = chunk.text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
      delays.push_back(chunk.at - std::stoll(stamp));
      start = start + 1;
    }
  }
  // Sorted ascending for the index-based percentiles. With 1,000 delays the median is index 500
  // and p99 is index 990.
  std::sort(delays.begin(), delays.end());
  std::printf("gateway delta -> chat_chunk (loopback fake gateway), %zu deltas in %zu chunks\n",
              delays.size(), app->chunks.size());
  std::printf("  median: %8.3f ms\n", ms(delays[delays.size() / 2]));
  std::printf("  p99:    %8.3f ms\n", ms(delays[delays.size() * 99 / 100]));
  std::printf("  worst:  %8.3f ms\n", ms(delays.back()));
  // The run fails when the number of recovered stamps differs from the number sent.
  return delays.size() == static_cast<std::size_t>(kDeltas) ? 0 : 1;
}

// The former chat path: `openclaw agent` as a child, the first line it prints.
std::optional<double> cli_first_line_ms(const quillfen::RuntimeManager& manager,
                                        const std::string& message) {
  // Runs `openclaw agent` with the runtime's PATH and the runtime environment. Only stdout is
  // piped.
  const auto& paths = manager.paths();
  quillfen::platform::SpawnOptions options;
  options.program = paths.openclaw_executable;
  options.args = {"agent", "--agent", "main", "--message", message, "--thinking", "high"};
  options.env.emplace_back("PATH", quillfen::runtime_path(paths.runtime_dir));
  quillfen::apply_openclaw_runtime_env(options, paths, manager.settings());
  options.stdin_spec = quillfen::platform::Null{};
  options.stdout_spec = quillfen::platform::Pipe{};
  options.stderr_spec = quillfen::platform::Null{};
  // The clock starts before the spawn, so process start-up is part of the measured time.
  auto started = monotonic_ns();
  auto child = quillfen::platform::Process::spawn(options);
  if (!child) return std::nullopt;
  std::optional<double> first;
  char buffer[4096];
  std::string seen;
  // Reads until end of file, so the child has finished its output before it is waited on. The
  // first time "You said" shows up in everything read so far, the elapsed time is recorded. The
  // result stays empty if that text never appears.
  for (;;) {
    ssize_t got = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
    if (!first && seen.find("You said") != std::string::npos) first = ms(monotonic_ns() - started);
  }
  child->close_pipes();
  (void)child->wait();
  return first;
}

// Uses a temporary HOME, a manager over the packaged runtime, and the dev service with a 100 ms
// delay per word. The service's API URL is put in the environment before the provider is synced
// and the gateway is started.
int send_to_first_chunk() {
  auto packaged = quillfen::test::packaged_runtime_dir();
  if (!packaged) {
    std::printf("send -> first chat_chunk: skipped (no packaged runtime)\n");
    return 0;
  }
  quillfen::test::TempDir home;
  quillfen::test::ScopedEnv home_env("HOME", home.path().string());
  auto manager = quillfen::bench::manager_over_packaged_runtime(home.path(), *packaged);
  auto service = quillfen::test::DevService::start(
      {.env = {{"QUILLFEN_DEV_MODEL_WORD_DELAY_MS", std::string("100")}}});
  if (!service) {
    std::printf("FAIL: dev service: %s\n", service.error().c_str());
    return 1;
  }
  quillfen::test::ScopedEnv api("QUILLFEN_API_BASE_URL", service->api_base_url());
  auto token = service->issue_token();
  if (!token || !quillfen::sync_desktop_auth_provider(manager, *token)) {
    std::printf("FAIL: no model provider\n");
    return 1;
  }
  auto app = std::make_shared<TimingAppHandle>();
  if (auto ready = quillfen::ensure_gateway_ready(manager, app); !ready) {
    std::printf("FAIL: gateway: %s\n", ready.error().c_str());
    return 1;
  }
  const std::string message = "one two three four five six seven eight";
  std::vector<double> gateway_ms;
  // The first turn after a start pays for the run setup once; it is not counted.
  for (int turn = 0; turn < 4; ++turn) {
    // The first chunk of this turn sits at index `before`, because chunks accumulate across turns.
    std::size_t before = app->chunks.size();
    auto sent_at = monotonic_ns();
    auto sent = quillfen::send_chat(manager, app, message, std::nullopt);
    // Because done counts accumulate across turns, turn n waits for done >= n + 1.
    if (!sent || !app->wait_done(turn + 1, 120s)) {
      std::printf("FAIL: gateway turn %d\n", turn);
      return 1;
    }
    // Turn 0 is dropped, which leaves at most three gateway samples. A turn that produced no chunk
    // adds no sample.
    if (turn > 0 && app->chunks.size() > before) {
      gateway_ms.push_back(ms(app->chunks[before].at - sent_at));
    }
  }
  std::vector<double> cli_ms;
  // Two runs of the child process. A run that fails adds no sample.
  for (int turn = 0; turn < 2; ++turn) {
    if (auto first = cli_first_line_ms(manager, message)) cli_ms.push_back(*first);
  }
  // Sorts its own copy of the values. The printed median is index size/2, so with 3 values it is
  // the middle one.
  auto line = [](const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) {
      std::printf("  %-28s no result\n", name);
      return;
    }
    std::printf("  %-28s median %7.0f ms  (min %7.0f, max %7.0f, n=%zu)\n", name,
                values[values.size() / 2], values.front(), values.back(), values.size());
  };
  std::printf("send -> first chat_chunk, real runtime, model at 100 ms a word\n");
  line("gateway agent method", gateway_ms);
  line("former openclaw agent child", cli_ms);
  // Our gateway goes with the bench.
  manager.inner().gateway_child.with_locked([](std::optional<quillfen::platform::Process>& child) {
    if (!child) return;
    ::kill(-child->pid(), SIGKILL);
    (void)child->wait();
  });
  return 0;
}

}  // namespace

// Both parts always run. Their results are ORed, so either failure makes the exit code 1.
int main() {
  int failed = token_to_chunk();
  failed |= send_to_first_chunk();
  return failed;
}
