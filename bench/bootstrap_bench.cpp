// Costs of the first-launch path and of the gateway check that every chat and task
// command pays:
// - copying the packaged runtime (475 MB, ~33 000 entries) with copy_dir_recursive,
//   relative to `cp -a` of the same tree; the target is at most 2x;
// - gateway_listener_detected with a listener (one connection) and without one (a refused
//   connection, then one run of the port tool); the target is well under the 250 ms
//   connect timeout plus one port-tool run.
// Needs the packaged runtime (scripts/build-runtime) for the copy benchmarks.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "runtime/copy_dir.h"
#include "runtime/runtime_manager.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace quillfen;

void CopyDirRecursiveOfThePackagedRuntime(benchmark::State& state) {
  auto packaged = test::packaged_runtime_dir();
  if (!packaged) {
    state.SkipWithError("no packaged runtime (scripts/build-runtime)");
    return;
  }
  test::TempDir dir;
  for (auto _ : state) {
    auto copied = copy_dir_recursive(*packaged, dir / "runtime");
    if (!copied) state.SkipWithError(copied.error().c_str());
    state.PauseTiming();
    fs::remove_all(dir / "runtime");
    state.ResumeTiming();
  }
}
BENCHMARK(CopyDirRecursiveOfThePackagedRuntime)->Unit(benchmark::kMillisecond)->Iterations(3);

void CpArchiveOfThePackagedRuntime(benchmark::State& state) {
  auto packaged = test::packaged_runtime_dir();
  if (!packaged) {
    state.SkipWithError("no packaged runtime (scripts/build-runtime)");
    return;
  }
  test::TempDir dir;
  for (auto _ : state) {
    platform::SpawnOptions options;
    options.program = "/bin/cp";
    options.args = {"-a", packaged->string(), (dir / "runtime").string()};
    auto copied = platform::run_and_capture(options);
    if (!copied || !copied->status.success()) state.SkipWithError("cp -a failed");
    state.PauseTiming();
    fs::remove_all(dir / "runtime");
    state.ResumeTiming();
  }
}
BENCHMARK(CpArchiveOfThePackagedRuntime)->Unit(benchmark::kMillisecond)->Iterations(3);

void ListenerCheckWithAListener(benchmark::State& state) {
  RuntimeSettings settings;
  settings.gateway_port = test::free_port();
  int fd = -1;
  // A plain listening socket stands in for the gateway.
  bool listener = [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(settings.gateway_port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(fd, 128) == 0;
  }();
  if (!listener) {
    state.SkipWithError("could not listen");
    return;
  }
  // Accept and drop, as a gateway would, so the backlog never fills.
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) == 1) {
        int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) ::close(connection);
      }
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(gateway_listener_detected(settings));
  stop = true;
  acceptor.join();
  ::close(fd);
}
BENCHMARK(ListenerCheckWithAListener)->Unit(benchmark::kMicrosecond);

void ListenerCheckWithNothingListening(benchmark::State& state) {
  RuntimeSettings settings;
  settings.gateway_port = test::free_port();
  for (auto _ : state) benchmark::DoNotOptimize(gateway_listener_detected(settings));
}
BENCHMARK(ListenerCheckWithNothingListening)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
