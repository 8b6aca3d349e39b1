#include "runtime/chat.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/background.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "runtime/gateway.h"
#include "runtime/openclaw_config.h"
#include "runtime/runtime_paths.h"
#include "runtime/sessions.h"

namespace quillfen {
namespace {

// Lines the agent prints about itself rather than as the answer.
constexpr std::array<std::string_view, 8> kNoisePrefixes = {
    "Config warnings:",
    "- plugins.",
    "Gateway agent failed; falling back to embedded:",
    "Gateway target:",
    "Source:",
    "Config:",
    "Bind:",
    "[agent]",
};

// Drains a pipe on a thread of its own, so a child that writes much to standard error
// never blocks on it while we read standard output. The thread owns the descriptor and
// can outlive the reader that gave up on the child.
class PipeDrain {
 public:
  // Takes `fd` over, also when the thread cannot be started.
  static Result<PipeDrain> start(int fd) {
    auto state = std::make_shared<State>();
    auto started = spawn_detached("the standard error reader", [state, fd] {
      std::string bytes = platform::read_all(fd);
      ::close(fd);
      std::function<void()> then;
      {
        std::lock_guard lock(state->mutex);
        state->bytes = std::move(bytes);
        state->done = true;
        then = std::move(state->then);
      }
      state->finished.notify_all();
      if (then) then();
    });
    if (!started) {
      ::close(fd);
      return fail(started.error());
    }
    return PipeDrain(std::move(state));
  }

  // Waits for the end of the pipe.
  std::string finish() {
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->done; });
    return std::move(state_->bytes);
  }

  // Lets the drain run to the child's end without us; `then` runs after it.
  void abandon(std::function<void()> then) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->then = std::move(then);
        return;
      }
    }
    then();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::string bytes;
    std::function<void()> then;
  };
  explicit PipeDrain(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Splits standard output into lines as the agent writes them. Content that is not
// UTF-8 ends the reading with an error.
class StrictLineReader {
 public:
  explicit StrictLineReader(int fd) : fd_(fd) {}

  // A line without its ending, nullopt at end of file, or the read error.
  Result<std::optional<std::string>> next_line() {
    for (;;) {
      auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return checked(std::move(line));
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (buffer_.empty()) return std::optional<std::string>{};
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return checked(std::move(line));
      }
      char chunk[8192];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(errno_text());
      if (got == 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  static Result<std::optional<std::string>> checked(std::string line) {
    if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

std::string current_millis_text() {
  return std::to_string(platform::now_millis());
}

}  // namespace

Json to_json(const SendChatResult& result) {
  Json out = Json::object();
  out["session_id"] = result.session_id;
  out["stream_id"] = result.stream_id;
  return out;
}

Json to_json(const ChatChunkPayload& payload) {
  Json out = Json::object();
  out["session_id"] = payload.session_id;
  out["agent_session_id"] = payload.agent_session_id;
  out["chunk"] = payload.chunk;
  return out;
}

Json to_json(const ChatDonePayload& payload) {
  Json out = Json::object();
  out["session_id"] = payload.session_id;
  out["agent_session_id"] = payload.agent_session_id;
  return out;
}

Json to_json(const ChatHistoryMessage& message) {
  Json out = Json::object();
  out["id"] = message.id;
  out["role"] = message.role;
  out["text"] = message.text;
  return out;
}

void emit_chat_chunk(AppHandle& app, const std::string& stream_id, const std::string& session_id,
                     const std::string& chunk) {
  app.emit("chat_chunk", to_json(ChatChunkPayload{stream_id, session_id, chunk}));
}

void emit_chat_done(AppHandle& app, const std::string& stream_id, const std::string& session_id) {
  app.emit("chat_done", to_json(ChatDonePayload{stream_id, session_id}));
}

bool is_forwarded_agent_line(const std::string& line) {
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return false;
  for (std::string_view prefix : kNoisePrefixes) {
    if (trimmed.starts_with(prefix)) return false;
  }
  return true;
}

Result<SendChatResult> send_chat(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app, const std::string& prompt,
                                 const std::optional<std::string>& session_id) {
  std::string given = session_id ? std::string(text::trim(*session_id)) : std::string();
  if (!given.empty()) {
    std::string stream_id = given + "-" + current_millis_text();
    TRY_VOID(send_chat_stream_for_agent_session(manager, app, stream_id, given, prompt));
    return SendChatResult{given, stream_id};
  }
  std::string fresh = current_millis_text();
  TRY_VOID(send_chat_stream(manager, app, fresh, prompt));
  return SendChatResult{fresh, fresh};
}

Status send_chat_stream(const RuntimeManager& manager, const std::shared_ptr<AppHandle>& app,
                        const std::string& session_id, const std::string& message) {
  TRY_VOID(bind_main_session_to_session_id(manager.paths(), session_id));
  return send_chat_stream_internal(manager, app, session_id, session_id, message);
}

Status send_chat_stream_for_agent_session(const RuntimeManager& manager,
                                          const std::shared_ptr<AppHandle>& app,
                                          const std::string& stream_id,
                                          const std::string& session_id,
                                          const std::string& message) {
  TRY_VOID(bind_main_session_to_session_id(manager.paths(), session_id));
  return send_chat_stream_internal(manager, app, stream_id, session_id, message);
}

Status send_chat_stream_internal(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app,
                                 const std::string& stream_id, const std::string& session_id,
                                 const std::string& message) {
  TRY_VOID(ensure_gateway_ready(manager, app));
  ChatStreamSink sink{app, stream_id, session_id};
  return spawn_detached("chat stream", [manager, message, sink = std::move(sink)] {
    run_chat_stream_worker(manager, message, sink);
  });
}

void run_chat_stream_worker(const RuntimeManager& manager, const std::string& message,
                            const ChatStreamSink& sink) {
  Status result = stream_agent_response(manager, message, sink);
  if (!sink.app) return;
  if (!result) {
    emit_chat_chunk(*sink.app, sink.stream_id, sink.session_id,
                    "openclaw error: " + result.error());
  }
  emit_chat_done(*sink.app, sink.stream_id, sink.session_id);
}

Status stream_agent_response(const RuntimeManager& manager, const std::string& message,
                             const ChatStreamSink& sink) {
  const RuntimePaths& paths = manager.paths();
  TRY_VOID(sync_embedded_openclaw_state(manager));

  platform::SpawnOptions options;
  options.program = paths.openclaw_executable;
  options.args = {"agent", "--agent", "main", "--message", message, "--thinking", "high"};
  options.env.emplace_back("PATH", runtime_path(paths.runtime_dir));
  apply_openclaw_runtime_env(options, paths, manager.settings());
  options.stdin_spec = platform::Inherit{};
  options.stdout_spec = platform::Pipe{};
  options.stderr_spec = platform::Pipe{};
  auto spawned = platform::Process::spawn(options);
  if (!spawned) return fail("Failed to launch openclaw agent: " + spawned.error());
  auto child = std::make_shared<platform::Process>(std::move(*spawned));

  // The drain takes the standard error descriptor over.
  int stderr_fd = ::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 0);
  if (stderr_fd < 0) {
    return fail("Failed to read openclaw output: " + errno_text());
  }
  auto stderr_drain = PipeDrain::start(stderr_fd);
  if (!stderr_drain) return fail("Failed to read openclaw output: " + stderr_drain.error());
  StrictLineReader reader(child->stdout_fd());
  for (;;) {
    auto line = reader.next_line();
    if (!line) {
      // The reply stops here; the child is left to end on its own, and reaped then so
      // it does not linger as a zombie.
      child->close_pipes();
      stderr_drain->abandon([child] { (void)child->wait(); });
      return fail("Failed to read openclaw output: " + line.error());
    }
    if (!*line) break;
    if (is_forwarded_agent_line(**line) && sink.app) {
      emit_chat_chunk(*sink.app, sink.stream_id, sink.session_id, **line + "\n");
    }
  }
  std::string stderr_text = platform::decode_utf8_lossy(stderr_drain->finish());
  child->close_pipes();
  auto status = child->wait();
  if (!status) return fail("Failed while waiting for openclaw agent: " + status.error());
  if (status->success()) return {};
  std::string_view reason = text::trim(stderr_text);
  if (!reason.empty()) return fail(std::string(reason));
  return fail("OpenClaw agent exited with a non-zero status.");
}

Result<std::vector<ChatHistoryMessage>> load_chat_session(const RuntimeManager& manager,
                                                          const std::string& session_id) {
  auto messages = TRY(load_session_messages(manager, session_id));
  std::vector<ChatHistoryMessage> history;
  history.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    history.push_back(
        {"history-" + session_id + "-" + std::to_string(i), messages[i].role, messages[i].text});
  }
  return history;
}

}  // namespace quillfen
