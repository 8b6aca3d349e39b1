#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime_manager.h"
#include "support/dev_service.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"

namespace quillfen::test {

struct RealRuntimeOptions {
  enum class Model {
    none,                 // no model provider
    dev_service,          // a dev account service started in SetUp (service_)
    dev_service_by_test,  // the test starts its own dev services (use_dev_service)
  };
  Model model = Model::none;
  // Link the packaged runtime in as the installed one in SetUp; otherwise the test
  // calls link_installed_runtime or installs it its own way.
  bool link_runtime = true;
  // The dev service's pause before each streamed word (QUILLFEN_DEV_MODEL_WORD_DELAY_MS).
  int model_word_delay_ms = 0;
};

// A temp HOME (also the process's HOME: OpenClaw children inherit it) with a
// RuntimeManager on free ports and short gateway waits, and the packaged runtime.
// Skips when the runtime (or a needed dev-account-service build) is absent. The
// gateway the manager started is ended by its PID, with its process group.
class RealRuntimeTest : public testing::Test {
 protected:
  explicit RealRuntimeTest(RealRuntimeOptions options = {});

  void SetUp() override;
  void TearDown() override;

  // Sets `name` until TearDown, which restores the value from before.
  void set_env(const char* name, const std::string& value);
  void link_installed_runtime();
  // Makes the dev service at `service` the model provider.
  void use_dev_service(const DevService& service);
  // Ends the gateway the manager started; false when there was none.
  bool end_our_gateway();
  std::optional<pid_t> gateway_pid() const;
  std::string gateway_log() const;

  // Whether chat_done for the stream came within the timeout.
  bool chat_done(const std::string& stream_id, std::chrono::milliseconds timeout);
  std::vector<std::string> chunks_of(const std::string& stream_id) const;
  static bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

  TempDir home_;
  std::optional<std::filesystem::path> packaged_;
  // Filled in the constructor; a derived constructor may change it before SetUp.
  RuntimeSettings settings_;
  std::optional<RuntimeManager> manager_;
  std::optional<DevService> service_;
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();

 private:
  RealRuntimeOptions options_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace quillfen::test
