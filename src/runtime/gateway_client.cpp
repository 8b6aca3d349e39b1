/*
 * Runs a WebSocket client to the gateway on a private GLib main loop and thread; public methods
 * post work to that loop with invoke and wait on a promise or the condition variable. A connect
 * attempt goes idle → connecting (socket open) → handshaking (reply to connect.challenge with a
 * connect request) → online on a hello-ok reply, which also starts the keep-alive watchdog.
 * Requests are kept in pending by a fresh id until their response, and events reach a watcher
 * through their runId. Loop-state fields are touched only on the loop thread, and the fields under
 * mutex are shared with callers. Dropping the connection fails every pending handler and watcher,
 * and a reconnect with doubling backoff follows only after the client has been online once.
 */
#include "runtime/gateway_client.h"

#include "base/glib_invoke.h"
#include "base/tsan_handoff.h"

#include <libsoup/soup.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/random.h"

#ifndef QUILLFEN_CLIENT_VERSION
// Sent as client.version in the connect request when the build defines no other value.
#define QUILLFEN_CLIENT_VERSION "0.0.0"
#endif

namespace quillfen {
namespace {

using nlohmann::json;

// Sent as both minProtocol and maxProtocol, so the connect request offers exactly one protocol
// version.
constexpr int kProtocolVersion = 4;
// Before hello-ok tells us the real limit; the hello itself carries a snapshot.
constexpr std::uint64_t kHandshakePayloadLimit = 4 * 1024 * 1024;
// Covers the whole attempt, from opening the socket to hello-ok; the failure text prints it in
// whole seconds ("15 s").
constexpr std::chrono::milliseconds kHandshakeLimit{15000};
// Reconnect delays double from here: 250, 500, 1000, 2000, 4000, then 8000 ms for every later
// attempt.
constexpr int kFirstBackoffMs = 250;
constexpr int kLastBackoffMs = 8000;
// How often the watchdog compares the time of the last frame with the tick interval.
constexpr int kWatchdogPeriodMs = 2000;

// g_get_monotonic_time counts microseconds; dividing by 1000 gives milliseconds.
std::int64_t monotonic_ms() { return g_get_monotonic_time() / 1000; }

// QUILLFEN_GATEWAY_TRACE=1 prints every frame to standard error, for diagnosis.
bool trace_frames() {
  // Read once, on the first call; only the presence of the variable is checked, so any value, "0"
  // included, turns tracing on.
  static const bool enabled = std::getenv("QUILLFEN_GATEWAY_TRACE") != nullptr;
  return enabled;
}

}  // namespace

// Owned jointly by the client and its loop thread, so the thread can outlive the GatewayClient
// that made it.
struct GatewayClient::Impl : std::enable_shared_from_this<Impl> {
  // Every failure or drop returns to idle; begin_connect starts only from idle.
  enum class State { idle, connecting, handshaking, online };

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Loop-thread state.
  SoupSession* session = nullptr;
  SoupWebsocketConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  State state = State::idle;
  GatewayEndpoint endpoint;
  // Becomes true only on hello-ok and false on disconnect(), so a gateway that never answered is
  // not retried in the background.
  bool reconnect_wanted = false;
  int backoff_ms = kFirstBackoffMs;
  // Source ids of this context; 0 means no source is attached, which remove_source relies on.
  guint reconnect_source = 0;
  guint handshake_source = 0;
  guint watchdog_source = 0;
  std::string connect_id;
  std::uint64_t next_id = 0;
  // Response handlers keyed by request id; an interim "accepted" reply leaves its handler here for
  // the final one.
  std::map<std::string, ResponseHandler> pending;
  std::map<std::string, RunWatcher> runs;
  // Updated by every incoming frame, binary ones included; the watchdog measures silence from it.
  std::int64_t last_frame_ms = 0;

  // Shared with callers.
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool is_online = false;
  // Only ever grows; connect() takes a snapshot and waits for a larger value, so an attempt that
  // ended earlier is not mistaken for its own.
  std::uint64_t attempts_done = 0;
  GatewayConnectOutcome last_outcome = GatewayConnectOutcome::nothing_there;
  std::string last_detail;
  std::uint64_t max_payload = 0;
  // Used by the watchdog until hello-ok supplies the gateway's tickIntervalMs.
  std::int64_t tick_ms = 30000;
  std::uint64_t connection_count = 0;
  // Set only when a connection that had reached online is lost; failed handshakes leave it
  // unchanged.
  std::optional<std::chrono::steady_clock::time_point> lost_at;

  // A new context rather than the global default, so this client's sources run only on its own
  // thread.
  Impl() {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
  }

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Needs shared_from_this, so it may run only once the Impl is owned by a shared_ptr, as the
  // GatewayClient constructor ensures.
  void start() {
    // The thread keeps the state alive: the client may be dropped on this very thread
    // (by a callback holding the last owner), and then the thread finishes on its own.
    thread = std::thread([self = shared_from_this()] { self->run(); });
  }

  void run() {
    {
      g_main_context_push_thread_default(context);
      // Loopback only: no proxy from the environment.
      session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
      g_main_loop_run(loop);
      // After the loop ends, pending handlers and watchers still get their failure, with no
      // reconnect scheduled.
      drop_connection("OpenClaw Gateway connection closed.", false);
      g_clear_object(&session);
      // Run what the teardown queued (cancelled callbacks) before leaving.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
    }
  }

  // Joining from the loop thread itself would wait on itself forever, so that thread is detached
  // and finishes after run() returns.
  void stop() {
    invoke([this] { g_main_loop_quit(loop); });
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  // Runs `work` on the loop thread.
  void invoke(std::function<void()> work) {
    invoke_on_context(context, std::move(work));
  }

  // Attaches to this client's context, not the default one; the context holds its own reference,
  // so ours is dropped and the id is the only handle kept.
  static guint add_timeout(GMainContext* context, int ms, GSourceFunc fn, gpointer data) {
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(source, fn, data, nullptr);
    guint id = g_source_attach(source, context);
    g_source_unref(source);
    return id;
  }

  // Looks the id up first because a source that already fired and returned G_SOURCE_REMOVE is
  // gone; the callbacks zero their ids for the same reason.
  void remove_source(guint& id) {
    if (id == 0) return;
    if (GSource* source = g_main_context_find_source_by_id(context, id)) g_source_destroy(source);
    id = 0;
  }

  // Records the end of one attempt under the lock and wakes every connect() waiter after
  // unlocking.
  void finish_attempt(GatewayConnectOutcome outcome, std::string detail) {
    {
      std::lock_guard lock(mutex);
      ++attempts_done;
      last_outcome = outcome;
      last_detail = std::move(detail);
      is_online = outcome == GatewayConnectOutcome::online;
      if (is_online) ++connection_count;
    }
    changed.notify_all();
  }

  // --- connecting -------------------------------------------------------------------

  void begin_connect() {
    // A second connect() while an attempt runs does nothing here; its caller then waits for the
    // running attempt to end.
    if (state != State::idle) return;
    remove_source(reconnect_source);
    state = State::connecting;
    cancellable = g_cancellable_new();
    SoupMessage* message = soup_message_new("GET", endpoint.url.c_str());
    // soup_message_new gives null for an address it cannot parse; this ends the attempt without
    // scheduling a reconnect, unlike fail_attempt.
    if (message == nullptr) {
      g_clear_object(&cancellable);
      state = State::idle;
      finish_attempt(GatewayConnectOutcome::not_a_gateway, "invalid gateway address " + endpoint.url);
      return;
    }
    // One timer covers both the socket upgrade and the hello exchange.
    handshake_source = add_timeout(context, static_cast<int>(kHandshakeLimit.count()),
                                   &Impl::on_handshake_timeout, this);
    soup_session_websocket_connect_async(session, message, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                         cancellable, &Impl::on_connected, this);
    g_object_unref(message);
  }

  // The id is cleared before returning G_SOURCE_REMOVE, so a later remove_source does not look for
  // a destroyed source.
  static gboolean on_handshake_timeout(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->handshake_source = 0;
    self->fail_attempt(GatewayConnectOutcome::not_a_gateway,
                       "no gateway handshake within " +
                           std::to_string(kHandshakeLimit.count() / 1000) + " s");
    return G_SOURCE_REMOVE;
  }

  static void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    SoupWebsocketConnection* connection =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      // The attempt was already given up; `data` may be stale only after stop(), which
      // drains these callbacks before the Impl goes.
      g_error_free(error);
      return;
    }
    auto* self = static_cast<Impl*>(data);
    g_clear_object(&self->cancellable);
    if (connection == nullptr) {
      // A refused connection means nothing listens on the port; any other failure, such as a
      // server that does not upgrade to WebSocket, counts as not_a_gateway.
      bool refused = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
      std::string text = error != nullptr ? error->message : "WebSocket connection failed";
      g_clear_error(&error);
      self->fail_attempt(
          refused ? GatewayConnectOutcome::nothing_there : GatewayConnectOutcome::not_a_gateway,
          text);
      return;
    }
    // The state now waits for the gateway's connect.challenge event before anything is sent.
    self->connection = connection;
    self->state = State::handshaking;
    self->last_frame_ms = monotonic_ms();
    // Keeps the handshake to the 4 MiB limit until hello-ok raises it to the gateway's maxPayload.
    soup_websocket_connection_set_max_incoming_payload_size(connection, kHandshakePayloadLimit);
    // Both handlers receive self as their data, which lets close_connection disconnect them by
    // that pointer.
    g_signal_connect(connection, "message", G_CALLBACK(&Impl::on_message), self);
    g_signal_connect(connection, "closed", G_CALLBACK(&Impl::on_closed), self);
  }

  // An attempt that did not reach hello-ok.
  void fail_attempt(GatewayConnectOutcome outcome, std::string detail) {
    // Stops the timer, cancels a socket connect still in progress and closes any socket before
    // recording the outcome; the reconnect is skipped unless reconnect_wanted is already set.
    remove_source(handshake_source);
    if (cancellable != nullptr) {
      g_cancellable_cancel(cancellable);
      g_clear_object(&cancellable);
    }
    close_connection();
    state = State::idle;
    finish_attempt(outcome, std::move(detail));
    schedule_reconnect();
  }

  void close_connection() {
    if (connection == nullptr) return;
    // Handlers are disconnected before closing so the close does not call on_closed and end the
    // attempt a second time.
    g_signal_handlers_disconnect_by_data(connection, this);
    if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    }
    g_clear_object(&connection);
  }

  // Backoff doubles after each scheduling: a first failure waits 250 ms, the next 500 ms; a timer
  // already pending is kept.
  void schedule_reconnect() {
    if (!reconnect_wanted || reconnect_source != 0) return;
    reconnect_source = add_timeout(context, backoff_ms, &Impl::on_reconnect_due, this);
    backoff_ms = std::min(backoff_ms * 2, kLastBackoffMs);
  }

  static gboolean on_reconnect_due(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->reconnect_source = 0;
    self->begin_connect();
    return G_SOURCE_REMOVE;
  }

  // The connection is gone: every waiter learns it, then we try again if it had worked.
  void drop_connection(const std::string& reason, bool reconnect) {
    // Called by on_closed, the watchdog, an address change, disconnect() and the end of run();
    // only a connection that was online schedules a reconnect.
    remove_source(handshake_source);
    remove_source(watchdog_source);
    bool was_online = state == State::online;
    close_connection();
    if (cancellable != nullptr) {
      g_cancellable_cancel(cancellable);
      g_clear_object(&cancellable);
    }
    state = State::idle;
    // The maps are moved out and then cleared (a moved-from map is valid but unspecified) before
    // any callback runs, so callbacks that post new requests or watches cannot change the maps
    // being iterated.
    auto handlers = std::move(pending);
    pending.clear();
    auto watchers = std::move(runs);
    runs.clear();
    {
      std::lock_guard lock(mutex);
      is_online = false;
      if (was_online) lost_at = std::chrono::steady_clock::now();
    }
    changed.notify_all();
    for (auto& [id, handler] : handlers) handler(fail(reason));
    for (auto& [id, watcher] : watchers) {
      if (watcher.on_lost) watcher.on_lost(reason);
    }
    if (reconnect && was_online) schedule_reconnect();
  }

  static void on_closed(SoupWebsocketConnection*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A close before hello-ok counts as a failed attempt; afterwards it is a lost connection that
    // may reconnect.
    if (self->state == State::handshaking) {
      self->fail_attempt(GatewayConnectOutcome::not_a_gateway,
                         "the connection closed during the handshake");
      return;
    }
    self->drop_connection("connection to OpenClaw Gateway lost", true);
  }

  // With the default 30000 ms tick, the connection is dropped after more than 60000 ms without any
  // frame, checked every 2 s.
  static gboolean on_watchdog(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::int64_t tick;
    {
      std::lock_guard lock(self->mutex);
      tick = self->tick_ms;
    }
    // Two missed ticks: the gateway is gone even if the socket does not say so.
    if (monotonic_ms() - self->last_frame_ms > 2 * tick) {
      self->watchdog_source = 0;
      self->drop_connection("connection to OpenClaw Gateway lost (no keep-alive)", true);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  // --- frames -----------------------------------------------------------------------

  std::string fresh_id() { return "q" + std::to_string(++next_id); }

  // Does nothing without a socket, so a frame sent after the connection is gone is discarded.
  void send(const json& frame) {
    if (connection == nullptr) return;
    std::string text = frame.dump();
    if (trace_frames()) std::fprintf(stderr, ">> %s\n", text.c_str());
    // Pairs with the acquire in on_message to tell the thread sanitizer about the handoff across
    // the socket.
    tsan_handoff_release(&tsan_wire_token);
    soup_websocket_connection_send_text(connection, text.c_str());
  }

  // Each connect request gets a new id, so only the reply to the latest one is taken as the hello.
  void send_connect() {
    connect_id = fresh_id();
    json params = {
        {"minProtocol", kProtocolVersion},
        {"maxProtocol", kProtocolVersion},
        {"client",
         {{"id", "gateway-client"},
          {"version", QUILLFEN_CLIENT_VERSION},
          {"platform", "linux"},
          {"mode", "backend"}}},
        {"role", "operator"},
        // The scheduled-task methods (cron.add, cron.update, cron.remove) need admin.
        {"scopes", {"operator.read", "operator.write", "operator.admin"}},
        {"caps", {"tool-events"}},
        {"auth", {{"token", endpoint.token}}},
    };
    send({{"type", "req"}, {"id", connect_id}, {"method", "connect"}, {"params", params}});
  }

  // Timestamps every frame before filtering, so binary frames also keep the watchdog quiet; parse
  // errors yield a discarded value, which the is_object check rejects.
  static void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
    tsan_handoff_acquire(&tsan_wire_token);
    auto* self = static_cast<Impl*>(data);
    self->last_frame_ms = monotonic_ms();
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (trace_frames()) std::fprintf(stderr, "<< %.*s\n", static_cast<int>(size), text);
    json frame = json::parse(text, text + size, nullptr, false);
    if (!frame.is_object()) return;
    self->handle_frame(frame);
  }

  // During the handshake only the challenge and the reply to the connect request count; before
  // online every other frame is ignored.
  void handle_frame(const json& frame) {
    std::string type = frame.value("type", "");
    if (state == State::handshaking) {
      if (type == "event" && frame.value("event", "") == "connect.challenge") {
        send_connect();
      } else if (type == "res" && frame.value("id", "") == connect_id) {
        handle_hello(frame);
      }
      return;
    }
    if (state != State::online) return;
    if (type == "res") {
      std::string id = frame.value("id", "");
      auto found = pending.find(id);
      if (found == pending.end()) return;
      if (frame.value("ok", false)) {
        json payload = frame.contains("payload") ? frame["payload"] : json::object();
        // For a payload {"status":"accepted"}, the handler is copied and kept, so the final reply
        // for the same id reaches it again.
        bool interim = payload.is_object() && payload.value("status", "") == "accepted";
        ResponseHandler handler = interim ? found->second : std::move(found->second);
        if (!interim) pending.erase(found);
        handler(std::move(payload));
      } else {
        ResponseHandler handler = std::move(found->second);
        pending.erase(found);
        handler(fail(error_text(frame)));
      }
      return;
    }
    if (type != "event") return;
    const json& payload = frame.contains("payload") ? frame["payload"] : json();
    if (!payload.is_object()) return;
    auto run_id = payload.find("runId");
    if (run_id == payload.end() || !run_id->is_string()) return;
    auto found = runs.find(run_id->get<std::string>());
    if (found == runs.end() || !found->second.on_event) return;
    // The watcher may unwatch itself.
    auto on_event = found->second.on_event;
    on_event(frame.value("event", ""), payload);
  }

  // Prefers error.message, then error.code, then "request failed" when the frame has no error
  // object.
  static std::string error_text(const json& frame) {
    if (auto error = frame.find("error"); error != frame.end() && error->is_object()) {
      std::string message = error->value("message", "");
      if (!message.empty()) return message;
      return error->value("code", "request failed");
    }
    return "request failed";
  }

  // Any reply other than ok with payload type hello-ok fails the attempt, with the gateway's error
  // text as the detail.
  void handle_hello(const json& frame) {
    const json payload = frame.value("payload", json::object());
    if (!frame.value("ok", false) || payload.value("type", "") != "hello-ok") {
      fail_attempt(GatewayConnectOutcome::not_a_gateway, error_text(frame));
      return;
    }
    remove_source(handshake_source);
    json policy = payload.value("policy", json::object());
    // Defaults apply when the policy leaves a field out; a tick of zero or below falls back to
    // 30000 ms.
    std::uint64_t limit = policy.value("maxPayload", std::uint64_t{26214400});
    std::int64_t tick = policy.value("tickIntervalMs", std::int64_t{30000});
    soup_websocket_connection_set_max_incoming_payload_size(connection, limit);
    {
      std::lock_guard lock(mutex);
      max_payload = limit;
      tick_ms = tick > 0 ? tick : 30000;
    }
    state = State::online;
    // From now on, losing this connection schedules reconnects, starting again from the 250 ms
    // backoff.
    reconnect_wanted = true;
    backoff_ms = kFirstBackoffMs;
    watchdog_source = add_timeout(context, kWatchdogPeriodMs, &Impl::on_watchdog, this);
    finish_attempt(GatewayConnectOutcome::online, "");
  }
};

// The loop thread starts at once, so every later call can post work to it.
GatewayClient::GatewayClient() : impl_(std::make_shared<Impl>()) {
  impl_->start();
}

// When the last owner is dropped on the loop thread, stop() detaches it and the thread ends on its
// own.
GatewayClient::~GatewayClient() {
  impl_->stop();
}

// Two waits, each up to timeout: first for the posted task to report whether the client is already
// online, then for an attempt ending after the snapshot of attempts_done.
GatewayConnectOutcome GatewayClient::connect(const GatewayEndpoint& endpoint,
                                             std::chrono::milliseconds timeout,
                                             std::string* detail) {
  std::uint64_t before;
  {
    std::lock_guard lock(impl_->mutex);
    before = impl_->attempts_done;
  }
  auto done = std::make_shared<std::promise<bool>>();
  auto already = done->get_future();
  Impl* impl = impl_.get();
  impl_->invoke([impl, endpoint, done] {
    // A new endpoint drops the old connection without a reconnect, failing its pending requests
    // and watchers.
    if (impl->endpoint != endpoint) {
      if (impl->state != Impl::State::idle) {
        impl->drop_connection("OpenClaw Gateway address changed", false);
      }
      impl->endpoint = endpoint;
    }
    if (impl->state == Impl::State::online) {
      done->set_value(true);
      return;
    }
    done->set_value(false);
    impl->begin_connect();
  });
  if (already.wait_for(timeout) != std::future_status::ready) {
    return GatewayConnectOutcome::timed_out;
  }
  if (already.get()) return GatewayConnectOutcome::online;
  std::unique_lock lock(impl_->mutex);
  bool ended = impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->is_online || impl_->attempts_done > before;
  });
  if (!ended) {
    if (detail) *detail = "no answer from " + endpoint.url;
    return GatewayConnectOutcome::timed_out;
  }
  // Being online wins even when the ending attempt recorded another outcome.
  if (impl_->is_online) return GatewayConnectOutcome::online;
  if (detail) *detail = impl_->last_detail;
  return impl_->last_outcome;
}

bool GatewayClient::online() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->is_online;
}

// Cancels a scheduled reconnect as well; background reconnects stay off until a later connect()
// reaches hello-ok.
void GatewayClient::disconnect() {
  Impl* impl = impl_.get();
  impl_->invoke([impl] {
    impl->reconnect_wanted = false;
    impl->remove_source(impl->reconnect_source);
    impl->drop_connection("OpenClaw Gateway connection closed.", false);
  });
}

// The handler always runs on the loop thread: at once with a failure when offline, otherwise on
// the response or when the connection drops.
void GatewayClient::request(const std::string& method, nlohmann::json params,
                            ResponseHandler handler) {
  Impl* impl = impl_.get();
  impl_->invoke([impl, method, params = std::move(params), handler = std::move(handler)]() mutable {
    if (impl->state != Impl::State::online) {
      handler(fail("OpenClaw Gateway is not connected."));
      return;
    }
    std::string id = impl->fresh_id();
    impl->pending.emplace(id, std::move(handler));
    impl->send({{"type", "req"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  });
}

// The answered flag lets the first reply, an interim "accepted" included, fulfil the promise and
// ignores later calls; after a timeout the handler stays pending and the shared promise stays
// alive.
Result<nlohmann::json> GatewayClient::request_blocking(const std::string& method,
                                                       nlohmann::json params,
                                                       std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto future = answer->get_future();
  auto answered = std::make_shared<bool>(false);
  request(method, std::move(params), [answer, answered](Result<nlohmann::json> result) {
    if (*answered) return;
    *answered = true;
    answer->set_value(std::move(result));
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return fail("OpenClaw Gateway did not answer " + method + " in time.");
  }
  return future.get();
}

// A second watcher for the same run id replaces the first; when offline the watcher only gets
// on_lost.
void GatewayClient::watch_run(const std::string& run_id, RunWatcher watcher) {
  Impl* impl = impl_.get();
  impl_->invoke([impl, run_id, watcher = std::move(watcher)]() mutable {
    if (impl->state != Impl::State::online) {
      if (watcher.on_lost) watcher.on_lost("OpenClaw Gateway is not connected.");
      return;
    }
    impl->runs[run_id] = std::move(watcher);
  });
}

void GatewayClient::unwatch_run(const std::string& run_id) {
  Impl* impl = impl_.get();
  impl_->invoke([impl, run_id] { impl->runs.erase(run_id); });
}

// 0 until the first hello-ok sets the gateway's limit.
std::uint64_t GatewayClient::max_payload() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->max_payload;
}

std::chrono::milliseconds GatewayClient::tick_interval() const {
  std::lock_guard lock(impl_->mutex);
  return std::chrono::milliseconds(impl_->tick_ms);
}

std::uint64_t GatewayClient::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection_count;
}

// Empty until a connection that had reached online is lost.
std::optional<std::chrono::steady_clock::time_point> GatewayClient::last_lost_at() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lost_at;
}

}  // namespace quillfen
