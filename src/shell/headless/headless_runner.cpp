/*
 * Runs one command without a display. It parses the --invoke arguments, routes standard output so
 * that it carries only JSON lines, runs the configuration steps, dispatches the command and prints
 * its result, then optionally waits for a named event before giving background work until the
 * deadline to end. InvokeOutput writes every line under one mutex and records the events written
 * after command_started, which wait_for_event checks through a condition variable.
 * HeadlessAppHandle feeds the command's emitted events into that same output. The exit status
 * tells success, a failed command, a rejected request and a timeout apart.
 */
#include "shell/headless/headless_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>

#include "app/app_dirs.h"
#include "app/call_args.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/run.h"
#include "app/setup.h"
#include "base/background.h"
#include "platform/process.h"

namespace quillfen {

namespace {

constexpr const char* kUsage =
    "usage: quillfen --invoke COMMAND [ARGS_JSON] [--until EVENT] [--timeout SECONDS]";

// Accepts only text that from_chars consumes whole, so "1s" or " 1" fail; infinity, NaN and
// negatives are refused, e.g. "0.5" gives 0.5 and "-1" gives nothing.
std::optional<double> parse_seconds(const std::string& text) {
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace

// The command must be a non-empty second argument that does not start with "--". After it, options
// may come in any order, the first bare argument is the JSON text, and a second bare argument is
// rejected. A repeated --until or --timeout overwrites the earlier value.
Result<InvokeRequest> parse_invoke_arguments(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != "--invoke") return fail(kUsage);
  if (arguments.size() < 2 || arguments[1].empty() || arguments[1].starts_with("--")) {
    return fail(kUsage);
  }
  InvokeRequest request;
  request.command = arguments[1];
  bool have_args = false;
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--until" || argument == "--timeout") {
      if (i + 1 >= arguments.size()) return fail(argument + " needs a value; " + kUsage);
      const std::string& value = arguments[++i];
      if (argument == "--until") {
        request.until = value;
      } else {
        auto seconds = parse_seconds(value);
        if (!seconds) return fail("--timeout needs a number of seconds, not " + value);
        // Fractions are truncated to whole milliseconds: "0.5" becomes 500 ms and "0.0004" becomes
        // 0.
        request.timeout = std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
      }
    } else if (!have_args && !argument.starts_with("--")) {
      request.args_json = argument;
      have_args = true;
    } else {
      return fail("unexpected argument " + argument + "; " + kUsage);
    }
  }
  return request;
}

void InvokeOutput::write_line(const Json& line) {
  // Indent -1 keeps the object on one line, and the replace handler substitutes invalid UTF-8
  // instead of throwing.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  // Flushed per line so a reader sees each line as it happens, while the process keeps running.
  std::fflush(out_);
}

void InvokeOutput::event(const std::string& name, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    write_line(line);
    // Recorded under the lock together with the emitting thread, so that command_answering can
    // drop what the command's own thread emitted.
    if (command_started_) events_since_start_.push_back({name, std::this_thread::get_id()});
  }
  // Notified after the lock is released, so woken waiters need not contend for it.
  changed_.notify_all();
}

void InvokeOutput::result(const Json& value) {
  std::lock_guard lock(mutex_);
  Json line = Json::object();
  line["result"] = value;
  write_line(line);
}

void InvokeOutput::command_started() {
  std::lock_guard lock(mutex_);
  command_started_ = true;
}

void InvokeOutput::command_answering() {
  std::lock_guard lock(mutex_);
  // Called from the dispatch callback on the thread that answered; events emitted by other threads
  // stay counted.
  std::erase_if(events_since_start_, [](const Emitted& emitted) {
    return emitted.thread == std::this_thread::get_id();
  });
}

void InvokeOutput::error(const std::string& text) {
  std::lock_guard lock(mutex_);
  Json line = Json::object();
  line["error"] = text;
  write_line(line);
}

bool InvokeOutput::wait_for_event(const std::string& name,
                                  std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so an event written before the wait began still
  // satisfies it; the result is false only when the deadline passes without a match.
  return changed_.wait_until(lock, deadline, [&] {
    return std::any_of(events_since_start_.begin(), events_since_start_.end(),
                       [&](const Emitted& emitted) { return emitted.name == name; });
  });
}

void HeadlessAppHandle::emit(const std::string& event, const Json& payload) {
  output_.event(event, payload);
}

// No windows exist, so every label yields null.
std::shared_ptr<Window> HeadlessAppHandle::get_window(const std::string&) {
  return nullptr;
}

Result<std::shared_ptr<Window>> HeadlessAppHandle::create_window(const WindowConfig& config) {
  return fail("cannot create window \"" + config.label + "\": no windows in headless mode");
}

std::optional<std::filesystem::path> HeadlessAppHandle::resource_dir() const {
  return resolve_resource_dir(executable_dir());
}

Result<std::filesystem::path> HeadlessAppHandle::app_data_dir() const {
  return resolve_app_data_dir();
}

Status HeadlessAppHandle::open_url(const std::string& url, const std::optional<std::string>&) {
  // The desktop's opener, as the windowed shell would use; it fails without a desktop.
  platform::SpawnOptions options{.program = "/usr/bin/xdg-open", .args = {url}};
  options.stdin_spec = platform::Null{};
  // A failure to run the opener is passed on as the result; a nonzero exit becomes an error
  // carrying the opener's stderr.
  auto output = TRY(platform::run_and_capture(options));
  if (!output.status.success()) {
    return fail("Failed to open " + url + ": " + output.stderr_text);
  }
  return {};
}

namespace {

// Work the command left running (the pairing after a gateway start, a chat stream)
// would be cut off by the exit: it gets until the deadline to end.
void let_background_work_end(std::chrono::steady_clock::time_point deadline) {
  // Work still running at the deadline is only reported by name; the process exits anyway.
  auto still_running = wait_for_background_work(deadline);
  for (const auto& name : still_running) {
    std::fprintf(stderr, "exiting while %s still runs\n", name.c_str());
  }
}

int run_command_and_wait(const InvokeRequest& request, CoreState& state,
                         const CommandTable& table, const std::shared_ptr<AppHandle>& app,
                         InvokeOutput& output, std::chrono::steady_clock::time_point started) {
  // The dispatcher, promise and output outlive the callback's use of them, because this frame
  // blocks below until the answer arrives.
  Dispatcher dispatcher(table, CommandContext{state, app});
  std::promise<CommandResult> answered;
  auto answer = answered.get_future();
  // Events count from here: the work the command starts may emit before its result is
  // printed.
  output.command_started();
  dispatch_call(dispatcher, table, request.command,
                parse_call_args(request.command, request.args_json),
                [&answered, &output](CommandResult result) {
                  output.command_answering();
                  answered.set_value(std::move(result));
                });
  // Blocks until the callback fires, on whichever thread it runs.
  CommandResult result = answer.get();
  if (!result) {
    output.error(result.error().message);
    // A command that failed exits 1; any other error kind, such as an unknown command or bad
    // arguments, exits 2.
    return result.error().kind == CommandError::Kind::Failed ? kInvokeCommandFailed
                                                             : kInvokeRejected;
  }
  output.result(*result);
  if (!request.until) return kInvokeOk;
  // The deadline counts from the start of the invocation, not from the result: with --timeout 0.5,
  // a command that takes 0.2 s leaves 0.3 s for the event.
  if (!output.wait_for_event(*request.until, started + request.timeout)) {
    std::fprintf(stderr, "no %s event within %.3g s\n", request.until->c_str(),
                 std::chrono::duration<double>(request.timeout).count());
    return kInvokeTimedOut;
  }
  return kInvokeOk;
}

}  // namespace

int run_invocation(const InvokeRequest& request, CoreState& state, const CommandTable& table,
                   const std::shared_ptr<AppHandle>& app, InvokeOutput& output) {
  // The event wait and the background work share this start, so both end at the same instant.
  auto started = std::chrono::steady_clock::now();
  int status = run_command_and_wait(request, state, table, app, output, started);
  let_background_work_end(started + request.timeout);
  return status;
}

int run_headless(const std::vector<std::string>& arguments) {
  // Standard output carries only the JSON lines: it keeps a private descriptor, and
  // everything else written to descriptor 1 (our log lines, children) goes to stderr.
  // Close-on-exec: children (a gateway outlives us) must not hold the JSON stream open.
  int json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // The copy gets the lowest free descriptor from 3 upward, so it never takes 0, 1 or 2; if either
  // step fails, nothing has been redirected yet.
  std::FILE* json_out = json_fd >= 0 ? ::fdopen(json_fd, "w") : nullptr;
  if (json_out == nullptr) {
    std::perror("quillfen --invoke");
    return kInvokeRejected;
  }
  // Data already buffered for stdout is flushed before descriptor 1 is replaced, so it still
  // reaches the original output.
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Never freed, like the state below: worker threads may still emit while the process exits.
  InvokeOutput& output = *new InvokeOutput(json_out);

  // Argument errors are also reported as a JSON error line, since the output exists by now.
  auto request = parse_invoke_arguments(arguments);
  if (!request) {
    output.error(request.error());
    return kInvokeRejected;
  }
  auto app = std::make_shared<HeadlessAppHandle>(output);
  // release() gives up ownership, so the state and the table stay alive after this function
  // returns.
  CoreState* state = make_core_state().release();
  auto* table = new CommandTable(build_command_table());
  // A failed configuration exits 1, like a failed command, before any command runs.
  if (auto configured = run_configuration_steps(*state, app); !configured) {
    output.error(configured.error());
    return kInvokeCommandFailed;
  }
  int status = run_invocation(*request, *state, *table, app, output);
  std::fflush(json_out);
  return status;
}

}  // namespace quillfen
