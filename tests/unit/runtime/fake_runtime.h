#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime_manager.h"
#include "runtime/runtime_settings.h"
#include "support/fake_app_handle.h"
#include "support/fake_gateway.h"
#include "support/test_env.h"

namespace quillfen::test {

// Small shell scripts standing in for Node.js and OpenClaw. They log every call to
// <control>/calls.log; the fake gateway records its PID in <control>/gateway-pids and
// behaves as <control>/gateway-mode says:
//   listen       listens on the --port it was given (the default)
//   slow-listen  the same after one second
//   log-ready    prints a coloured "[gateway] ready" line and never listens
//   listen-briefly  listens for two seconds, then prints an error and exits
//   exit         exits at once
//   silent       neither listens nor prints
// "cron disable" pairs the CLI device the way the runtime does (device files in the
// state dir) and fails with "unknown cron job id".
class FakeRuntime {
 public:
  explicit FakeRuntime(std::filesystem::path control_dir);
  // Kills every fake gateway started from these scripts (each leads its own group).
  ~FakeRuntime();
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  // The installed layout: <runtime_dir>/bin/node and <runtime_dir>/bin/openclaw.
  void install(const std::filesystem::path& runtime_dir) const;
  // The packaged layout: bin/node, OpenClaw's entry script (which the launcher runs
  // through bin/node) and a relative link npm-global/bin/openclaw.
  void package(const std::filesystem::path& package_dir) const;

  void set_gateway_mode(const std::string& mode) const;
  std::vector<int> gateway_pids() const;
  std::vector<std::string> calls() const;
  const std::filesystem::path& control_dir() const { return control_dir_; }
  void kill_gateways() const;

  std::string node_script() const;
  std::string openclaw_script() const;

 private:
  std::filesystem::path control_dir_;
};

// Free ports and short waits.
RuntimeSettings fast_settings();

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A listening loopback socket on `port` owned by the test, closed on destruction. It
// never answers: to the application it is another program holding the port.
class TestListener {
 public:
  explicit TestListener(std::uint16_t port);
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A gateway someone else started on `port`: it answers the handshake with any token.
class TestGateway {
 public:
  explicit TestGateway(std::uint16_t port) : gateway_(port, "") {}
  bool listening() const { return gateway_.listening(); }

 private:
  FakeGateway gateway_;
};

// A temp HOME with a manager on fast settings, a fake runtime (installed only when a
// test says so) and an application handle that records the events.
class FakeRuntimeTest : public ::testing::Test {
 protected:
  FakeRuntimeTest();

  // The progress of each "bootstrap_progress" so far, in order.
  std::vector<int> progress_values() const;
  // Waits for a "bootstrap_done" or "bootstrap_error".
  bool wait_for_bootstrap_end(std::chrono::milliseconds timeout);

  TempDir home;
  TempDir control;
  FakeRuntime fake;
  RuntimeManager manager;
  std::shared_ptr<FakeAppHandle> app;
};

}  // namespace quillfen::test
