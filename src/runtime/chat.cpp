/*
 * Starts, streams, stops and reloads chat conversations with the OpenClaw gateway. send_chat picks
 * or makes a session id and a stream id. send_chat_stream_internal checks the id, readies the
 * gateway and syncs state, and start_gateway_chat_run then creates a GatewayChatRun. That run
 * sends the "agent" request and turns the gateway's run events into "chat_chunk" and "chat_done"
 * events on the app. Each run registers a stopper under its stream id in the manager's
 * chat_stoppers map for stop_chat and removes it on finishing. ChatReplyText remembers the text
 * already shown, so full-text and delta updates emit only what is new.
 */
#include "runtime/chat.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "runtime/gateway_client.h"
#include "runtime/gateway.h"
#include "runtime/openclaw_config.h"
#include "runtime/runtime_paths.h"
#include "runtime/sessions.h"

namespace quillfen {
namespace {

// Guards the "<id>.jsonl" transcript name: it rejects an empty name, "." and "..", any slash, and
// NUL. For example, "a/b.jsonl" is refused.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The current milliseconds, one later than the last id when two come within the same
// millisecond, so that two new conversations never share an id.
std::string current_millis_text() {
  // A compare-and-swap loop: next is max(now, previous + 1), and a lost race reloads previous and
  // retries. With last at 1000 and the clock at 1000, the result is 1001. A clock that steps back
  // still gives increasing ids.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = platform::now_millis();
  std::uint64_t previous = last.load();
  std::uint64_t next;
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return std::to_string(next);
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
  // "stopped" appears only when true, so a normal end carries just the two ids.
  if (payload.stopped) out["stopped"] = true;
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

void emit_chat_done(AppHandle& app, const std::string& stream_id, const std::string& session_id,
                    bool stopped) {
  app.emit("chat_done", to_json(ChatDonePayload{stream_id, session_id, stopped}));
}

// A given id is trimmed, and a blank one counts as none. With " abc ", the session is "abc" and
// the stream is "abc-1001", so each reply in one conversation streams separately. Without an id,
// one fresh value serves as both the session and the stream.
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
  return send_chat_stream_internal(manager, app, session_id, session_id, message);
}

Status send_chat_stream_for_agent_session(const RuntimeManager& manager,
                                          const std::shared_ptr<AppHandle>& app,
                                          const std::string& stream_id,
                                          const std::string& session_id,
                                          const std::string& message) {
  return send_chat_stream_internal(manager, app, stream_id, session_id, message);
}

// A bad id or a failed gateway start returns an error with nothing emitted. A failed sync instead
// ends the stream with an error chunk and a done event, and the call still succeeds, so the
// interface sees the error on its stream.
Status send_chat_stream_internal(const RuntimeManager& manager,
                                 const std::shared_ptr<AppHandle>& app,
                                 const std::string& stream_id, const std::string& session_id,
                                 const std::string& message) {
  std::string id(text::trim(session_id));
  // The runtime names the transcript after the session id.
  if (!is_plain_file_name(id + ".jsonl")) return fail("Invalid session id " + id);
  TRY_VOID(ensure_gateway_ready(manager, app));
  ChatStreamSink sink{app, stream_id, id};
  if (auto synced = sync_embedded_openclaw_state(manager); !synced) {
    finish_chat_stream(sink, "openclaw error: " + synced.error(), false);
    return {};
  }
  start_gateway_chat_run(manager, sink, message);
  return {};
}

// Without an app nothing is emitted. The error chunk, when there is one, always goes before the
// done event.
void finish_chat_stream(const ChatStreamSink& sink, const std::string& error_chunk, bool stopped) {
  if (!sink.app) return;
  if (!error_chunk.empty()) emit_chat_chunk(*sink.app, sink.stream_id, sink.session_id, error_chunk);
  emit_chat_done(*sink.app, sink.stream_id, sink.session_id, stopped);
}

// String content is returned whole. Array content joins the parts whose type is "text" and skips
// the rest, so an array without text parts gives "" rather than none. Any other content gives
// none.
std::optional<std::string> message_text(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto content = message.find("content");
  if (content == message.end()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::string text;
  for (const auto& part : *content) {
    if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
        part["text"].is_string()) {
      text += part["text"].get<std::string>();
    }
  }
  return text;
}

// When the full text extends what is shown, only its new suffix is emitted, and the delta is
// ignored. When a full text is given but does not start with the shown text, nothing is emitted.
// With no full text, the delta is appended. For example, shown "Hel" with full "Hello" gives "lo",
// and with full "Hi" gives "".
std::string ChatReplyText::update(const std::optional<std::string>& full,
                                  const std::string& delta) {
  std::string piece;
  if (full && full->size() >= shown_.size() && full->compare(0, shown_.size(), shown_) == 0) {
    // The whole text so far: whatever deltas went missing are in it.
    piece = full->substr(shown_.size());
  } else if (!full) {
    piece = delta;
  }
  shown_ += piece;
  return piece;
}

namespace {

// One reply streaming through the gateway. Everything but stop() runs on the client's
// thread; the mutex keeps stop() and the end apart.
class GatewayChatRun : public std::enable_shared_from_this<GatewayChatRun> {
 public:
  GatewayChatRun(RuntimeManager manager, ChatStreamSink sink, std::string run_id)
      : manager_(std::move(manager)), sink_(std::move(sink)), run_id_(std::move(run_id)) {}

  // The stopper holds only a weak pointer, so the map does not keep the run alive, while the watch
  // and request callbacks hold self and keep it alive until unwatch. Registering the stopper
  // before sending lets stop_chat find the run as soon as start returns.
  void start(const std::string& message) {
    auto self = shared_from_this();
    manager_.inner().chat_stoppers.with_locked([&](auto& stoppers) {
      stoppers[sink_.stream_id] = [weak = weak_from_this()] {
        if (auto run = weak.lock()) run->stop();
      };
    });
    GatewayClient& client = *manager_.inner().gateway_client;
    client.watch_run(run_id_, {.on_event =
                                   [self](const std::string& event, const nlohmann::json& payload) {
                                     self->on_event(event, payload);
                                   },
                               .on_lost =
                                   [self](const std::string& reason) {
                                     self->finish("openclaw error: " + reason, false);
                                   }});
    // The key is what makes the run abortable (the gateway registers runs for chat.abort
    // only under a key); the id names the transcript, <id>.jsonl.
    nlohmann::json params = {{"message", message},
                             {"sessionKey", "agent:main:explicit:" + sink_.session_id},
                             {"sessionId", sink_.session_id},
                             // Its reset policy is the one the gateway's config sets for us.
                             {"channel", "webchat"},
                             {"idempotencyKey", run_id_},
                             {"thinking", "high"}};
    client.request("agent", std::move(params), [self](Result<nlohmann::json> answer) {
      self->on_answer(std::move(answer));
    });
  }

  // The flag is checked and set under the mutex, so a stop racing with finish either sees done_ or
  // is noted before it.
  void stop() {
    std::string session_key;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      stop_wanted_ = true;
      session_key = session_key_;
    }
    // Without a key the run is not accepted yet; the answer sends the abort.
    if (!session_key.empty()) send_abort(session_key);
  }

 private:
  // The callback holds self until the gateway answers, and a failure is only logged.
  void send_abort(const std::string& session_key) {
    auto self = shared_from_this();
    manager_.inner().gateway_client->request(
        "chat.abort", {{"sessionKey", session_key}, {"runId", run_id_}},
        [self](Result<nlohmann::json> answer) {
          // A run that had ended already is not aborted; its own end reports it.
          if (!answer) std::cerr << "chat.abort failed: " << answer.error() << "\n";
        });
  }

  // A failed request ends the run with an error chunk. "accepted" does not end it, because the
  // text arrives as events. Statuses other than "accepted" and "ok" are ignored.
  void on_answer(Result<nlohmann::json> answer) {
    if (!answer) {
      finish("openclaw error: " + answer.error(), false);
      return;
    }
    const nlohmann::json& payload = *answer;
    std::string status = payload.value("status", "");
    if (status == "accepted") {
      // The acceptance names the session key only for some requests; the events do.
      learn_session_key(payload.value("sessionKey", ""));
      return;
    }
    // The final answer of a run whose chat events were missed (or came first).
    if (status == "ok") {
      if (auto result = payload.find("result"); result != payload.end() && result->is_object()) {
        std::string text;
        if (auto payloads = result->find("payloads"); payloads != result->end() &&
                                                     payloads->is_array()) {
          for (const auto& item : *payloads) {
            if (item.is_object() && item.contains("text") && item["text"].is_string()) {
              text += item["text"].get<std::string>();
            }
          }
        }
        // The joined payloads go in as the full text, so only the part the chat events did not
        // already show gets emitted.
        if (!text.empty()) show(text, "");
      }
      finish("", false);
    }
  }

  // The first key known lets a stop asked for before it go out.
  void learn_session_key(const std::string& key) {
    if (key.empty()) return;
    bool abort_now = false;
    {
      std::lock_guard lock(mutex_);
      // Only the first key is kept; later keys are ignored, so an abort always uses the key that
      // was learned first.
      if (!session_key_.empty()) return;
      session_key_ = key;
      abort_now = stop_wanted_ && !done_;
    }
    if (abort_now) send_abort(key);
  }

  void on_event(const std::string& event, const nlohmann::json& payload) {
    // The key is learned from any event, before the filter on "chat", so a waiting stop can go out
    // as early as possible.
    if (auto key = payload.find("sessionKey"); key != payload.end() && key->is_string()) {
      learn_session_key(key->get<std::string>());
    }
    if (event != "chat") return;
    std::string state = payload.value("state", "");
    auto full = message_text(payload.value("message", nlohmann::json()));
    std::string delta = payload.value("deltaText", "");
    if (state == "delta") {
      show(full, delta);
    } else if (state == "final") {
      show(full, "");
      finish("", false);
    } else if (state == "aborted") {
      show(full, "");
      finish("", true);
    } else if (state == "error") {
      std::string error = payload.value("errorMessage", "");
      // An error event without a message still ends the run, using this fallback text.
      if (error.empty()) error = "OpenClaw agent failed.";
      finish("openclaw error: " + error, false);
    }
  }

  // Once done_ is set nothing more is emitted, so deltas that arrive after a final, aborted or
  // error state are dropped.
  void show(const std::optional<std::string>& full, const std::string& delta) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    std::string piece = text_.update(full, delta);
    if (!piece.empty() && sink_.app) {
      emit_chat_chunk(*sink_.app, sink_.stream_id, sink_.session_id, piece);
    }
  }

  // The done event is emitted under the mutex and at most once, so no chunk can follow it.
  // Unwatching releases the callbacks' strong references, and the stopper is removed afterwards,
  // outside the run's lock.
  void finish(const std::string& error_chunk, bool stopped) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      finish_chat_stream(sink_, error_chunk, stopped);
    }
    manager_.inner().gateway_client->unwatch_run(run_id_);
    manager_.inner().chat_stoppers.with_locked(
        [&](auto& stoppers) { stoppers.erase(sink_.stream_id); });
  }

  // done_ is set only by finish. stop_wanted_ records a stop that arrived before any session key
  // was known. session_key_ stays empty until the first key is learned.
  RuntimeManager manager_;
  ChatStreamSink sink_;
  std::string run_id_;
  std::mutex mutex_;
  bool done_ = false;
  bool stop_wanted_ = false;
  std::string session_key_;
  ChatReplyText text_;
};

}  // namespace

void start_gateway_chat_run(const RuntimeManager& manager, const ChatStreamSink& sink,
                            const std::string& message) {
  // The run id is also the idempotencyKey, so the random suffix makes every call a distinct run
  // even when the same stream id is reused.
  std::string run_id = "quillfen-" + sink.stream_id + "-" + platform::random_alphanumeric(12);
  std::make_shared<GatewayChatRun>(manager, sink, std::move(run_id))->start(message);
}

// The stopper is copied out under the map lock and called after the lock is released, so stop does
// not run inside that lock while it takes the run's mutex and sends its request. An unknown stream
// id succeeds quietly.
Status stop_chat(const RuntimeManager& manager, const std::string& stream_id) {
  std::function<void()> stopper = manager.inner().chat_stoppers.with_locked(
      [&](auto& stoppers) -> std::function<void()> {
        auto found = stoppers.find(stream_id);
        return found == stoppers.end() ? nullptr : found->second;
      });
  // A reply that has ended needs no stop.
  if (stopper) stopper();
  return {};
}

Result<std::vector<ChatHistoryMessage>> load_chat_session(const RuntimeManager& manager,
                                                          const std::string& session_id) {
  auto messages = TRY(load_session_messages(manager, session_id));
  std::vector<ChatHistoryMessage> history;
  history.reserve(messages.size());
  // Ids are "history-<session>-<index>", so they stay the same across reloads as long as the
  // message order does not change.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    history.push_back(
        {"history-" + session_id + "-" + std::to_string(i), messages[i].role, messages[i].text});
  }
  return history;
}

}  // namespace quillfen
