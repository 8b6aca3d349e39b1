#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/app_handle.h"
#include "app/command_table.h"
#include "app/core_state.h"
#include "base/result.h"

namespace quillfen {

// `quillfen --invoke COMMAND [ARGS_JSON] [--until EVENT] [--timeout SECONDS]`.
struct InvokeRequest {
  std::string command;
  std::string args_json = "{}";
  std::optional<std::string> until;
  std::chrono::milliseconds timeout{120'000};
};

// Exit statuses of the headless runner.
inline constexpr int kInvokeOk = 0;
inline constexpr int kInvokeCommandFailed = 1;
inline constexpr int kInvokeRejected = 2;
inline constexpr int kInvokeTimedOut = 3;

// The program's arguments after its name, starting with "--invoke".
Result<InvokeRequest> parse_invoke_arguments(const std::vector<std::string>& arguments);

// Writes one JSON object per line, in the order things happen, and lets the runner wait
// for an event. Thread-safe.
class InvokeOutput {
 public:
  explicit InvokeOutput(std::FILE* out) : out_(out) {}
  void event(const std::string& name, const Json& payload);
  void result(const Json& value);
  void error(const std::string& text);
  // From here on events count for wait_for_event.
  void command_started();
  // Called on the thread that ran the command, as it answers: what that thread emitted
  // meanwhile was the command announcing its own step (a sign-in's pending status),
  // which is no sign that the work it started has come anywhere, so it does not count.
  void command_answering();
  // Waits until a counted event named `name` has been written, or `deadline` passes.
  bool wait_for_event(const std::string& name, std::chrono::steady_clock::time_point deadline);

 private:
  void write_line(const Json& line);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::FILE* out_;
  struct Emitted {
    std::string name;
    std::thread::id thread;
  };
  bool command_started_ = false;
  std::vector<Emitted> events_since_start_;
};

// The application handle of the headless runner: events go to the output, there are
// no windows, and window creation fails.
class HeadlessAppHandle : public AppHandle {
 public:
  explicit HeadlessAppHandle(InvokeOutput& output) : output_(output) {}
  void emit(const std::string& event, const Json& payload) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  Result<std::filesystem::path> app_data_dir() const override;
  Status open_url(const std::string& url, const std::optional<std::string>& with) override;

 private:
  InvokeOutput& output_;
};

// Runs one command through the dispatcher and returns the exit status. Before it
// returns, the background work the command started is given until the timeout to end.
int run_invocation(const InvokeRequest& request, CoreState& state, const CommandTable& table,
                   const std::shared_ptr<AppHandle>& app, InvokeOutput& output);

// The whole headless mode: no display, no single instance, no background work.
int run_headless(const std::vector<std::string>& arguments);

}  // namespace quillfen
