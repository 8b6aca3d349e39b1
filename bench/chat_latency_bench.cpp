// The delay between an agent printing a line and the matching chat_chunk reaching the
// application handle, over 1,000 lines. The agent is this program itself, started
// through a launcher script as the runtime's `openclaw`; each line carries the
// monotonic time at which it was written.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/chat.h"
#include "runtime/device_pairing.h"
#include "support/test_env.h"

namespace {

constexpr int kLines = 1000;

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The fake agent: one line at a time, each written with its own system call.
int run_fake_agent(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("2026.5.28");
      return 0;
    }
  }
  for (int i = 0; i < kLines; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::to_string(monotonic_ns()) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return 0;
}

// Notes when each chunk arrives.
class TimingAppHandle : public quillfen::AppHandle {
 public:
  void emit(const std::string& event, const quillfen::Json& payload) override {
    std::int64_t now = monotonic_ns();
    if (event != "chat_chunk") return;
    const std::string& chunk = payload["chunk"].get_ref<const std::string&>();
    auto space = chunk.rfind(' ');
    if (space == std::string::npos) return;
    std::int64_t written = std::stoll(chunk.substr(space + 1));
    std::lock_guard lock(mutex_);
    delays_ns.push_back(now - written);
  }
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

  std::vector<std::int64_t> delays_ns;

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--fake-agent") == 0) return run_fake_agent(argc, argv);

  quillfen::test::TempDir home;
  quillfen::RuntimeSettings settings;
  settings.gateway_port = quillfen::test::free_port();
  auto paths = quillfen::RuntimePaths::from_home(home.path());
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  quillfen::test::write_text(paths.openclaw_executable,
                             "#!/bin/sh\nexec '" + self + "' --fake-agent \"$@\"\n", true);
  auto manager = quillfen::RuntimeManager::with_home(home.path(), settings);
  quillfen::test::write_text(quillfen::cli_pairing_marker_path(paths), "");

  auto app = std::make_shared<TimingAppHandle>();
  quillfen::run_chat_stream_worker(manager, "hi", {app, "bench", "bench"});

  auto delays = app->delays_ns;
  if (delays.size() != static_cast<std::size_t>(kLines)) {
    std::printf("FAIL: %zu of %d lines arrived\n", delays.size(), kLines);
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  std::printf("agent line -> chat_chunk, %d lines\n", kLines);
  std::printf("  median: %8.1f us\n", us(delays[delays.size() / 2]));
  std::printf("  p99:    %8.1f us\n", us(delays[delays.size() * 99 / 100]));
  std::printf("  worst:  %8.1f us\n", us(delays.back()));
  return 0;
}
