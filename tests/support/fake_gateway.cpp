/*
 * Runs a libsoup WebSocket server on a private GLib main context driven by its own thread. The
 * constructor starts that thread, which binds the server, publishes the port and wakes the
 * constructor, then runs the loop until the destructor queues a quit. After the loop it closes and
 * releases every client and drains pending sources. Each incoming frame is parsed in `on_message`,
 * recorded, and then answered by the built-in connect or default logic, or passed to the handler.
 * The handler's Send and Close callbacks route back through `invoke`. Fields under `mutex` are
 * read from other threads; `clients` is touched only on the loop thread.
 */
#include "support/fake_gateway.h"

#include "base/glib_invoke.h"
#include "base/tsan_handoff.h"

#include <libsoup/soup.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillfen::test {

using nlohmann::json;

struct FakeGateway::Impl {
  // A private context rather than the global default, so the server's sources are dispatched only
  // by this gateway's thread.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  SoupServer* server = nullptr;
  std::string token;
  Handler handler;

  // Guards `ready`, `port`, `requests` and `connections`.
  mutable std::mutex mutex;
  std::condition_variable ready_changed;
  bool ready = false;
  std::uint16_t port = 0;
  std::vector<Request> requests;
  int connections = 0;
  // Loop thread only.
  std::vector<SoupWebsocketConnection*> clients;

  // Only the loop and context are released here; the server and client references are dropped at
  // the end of the thread body.
  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void invoke(std::function<void()> work) {
    invoke_on_context(context, std::move(work));
  }

  // Frames to a socket that is no longer open are silently dropped. The release pairs with the
  // acquire at the top of `on_message` on the same token.
  void send(SoupWebsocketConnection* client, const json& frame) {
    if (soup_websocket_connection_get_state(client) != SOUP_WEBSOCKET_STATE_OPEN) return;
    tsan_handoff_release(&tsan_wire_token);
    soup_websocket_connection_send_text(client, frame.dump().c_str());
  }

  static void on_websocket(SoupServer*, SoupServerMessage*, const char*,
                           SoupWebsocketConnection* client, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // This reference is held in `clients` until the thread body's cleanup drops it.
    g_object_ref(client);
    // In libsoup, 0 removes the incoming size limit, so large test frames are accepted.
    soup_websocket_connection_set_max_incoming_payload_size(client, 0);
    self->clients.push_back(client);
    {
      std::lock_guard lock(self->mutex);
      ++self->connections;
    }
    g_signal_connect(client, "message", G_CALLBACK(&Impl::on_message), self);
    // The challenge goes out as soon as the socket opens, before the client sends anything.
    self->send(client, gateway_event("connect.challenge", {{"nonce", "fake"}, {"ts", 0}}));
  }

  static void on_message(SoupWebsocketConnection* client, gint, GBytes* bytes, gpointer data) {
    tsan_handoff_acquire(&tsan_wire_token);
    auto* self = static_cast<Impl*>(data);
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Parsing without exceptions turns bad JSON into a discarded value. That value is not an
    // object, so such frames are ignored, as are frames whose type is not "req".
    json frame = json::parse(text, text + size, nullptr, false);
    if (!frame.is_object() || frame.value("type", "") != "req") return;
    Request request{frame.value("id", ""), frame.value("method", ""),
                    frame.value("params", json::object())};
    {
      // Recorded before any answer, so `requests()` also lists connects and refused requests.
      std::lock_guard lock(self->mutex);
      self->requests.push_back(request);
    }
    if (request.method == "connect") {
      std::string given = request.params.value("auth", json::object()).value("token", "");
      // An empty token accepts any; otherwise an error frame is sent, then a close with 1008, the
      // WebSocket policy-violation code.
      if (!self->token.empty() && given != self->token) {
        self->send(client, gateway_error(request.id, "AUTH_TOKEN_MISMATCH", "token mismatch"));
        soup_websocket_connection_close(client, 1008, "token mismatch");
        return;
      }
      self->send(client, gateway_response(
                             request.id, {{"type", "hello-ok"},
                                          {"protocol", 4},
                                          {"server", {{"version", "fake"}}},
                                          {"policy",
                                           {{"maxPayload", 26214400},
                                            {"maxBufferedBytes", 52428800},
                                            {"tickIntervalMs", 30000}}}}));
      return;
    }
    if (!self->handler) {
      // Without a script an agent run answers "reply to <message>" in one final event.
      if (request.method == "agent") {
        std::string run = request.params.value("idempotencyKey", "");
        std::string key = request.params.value("sessionKey", "");
        std::string text = "reply to " + request.params.value("message", "");
        self->send(client, gateway_response(request.id, {{"runId", run}, {"status", "accepted"}}));
        self->send(client, chat_event(run, key, "final", text));
        self->send(client, gateway_response(request.id, {{"runId", run}, {"status", "ok"}}));
        return;
      }
      // Like the real gateway, any other method is refused at once rather than left
      // without an answer.
      self->send(client, gateway_error(request.id, "INVALID_REQUEST",
                                       "unknown method: " + request.method));
      return;
    }
    // This extra reference, owned by `held`, keeps the connection object alive while the handler
    // retains Send or Close, even after the socket closes. The last copy unrefs it.
    g_object_ref(client);
    std::shared_ptr<SoupWebsocketConnection> held(client, [](SoupWebsocketConnection* c) {
      g_object_unref(c);
    });
    Send send = [self, held](const json& frame) {
      // `frame` is copied into the queued task, and `send` rechecks the socket's state when that
      // task runs.
      self->invoke([self, held, frame] { self->send(held.get(), frame); });
    };
    Close close = [self, held] {
      self->invoke([held] {
        // The state check makes a repeated Close, or a Close after the peer left, do nothing.
        if (soup_websocket_connection_get_state(held.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_close(held.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        }
      });
    };
    self->handler(request, send, close);
  }
};

FakeGateway::FakeGateway(std::uint16_t port, std::string token, Handler handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->token = std::move(token);
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  // The thread keeps a raw pointer. This is sound because the destructor joins the thread before
  // `impl_` is released.
  impl_->thread = std::thread([impl, port] {
    // Made thread-default before the server is created, so the server attaches its sources to this
    // context.
    g_main_context_push_thread_default(impl->context);
    impl->server = soup_server_new(nullptr, nullptr);
    soup_server_add_websocket_handler(impl->server, nullptr, nullptr, nullptr,
                                      &Impl::on_websocket, impl, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system choose; the real port is then read back from the server's first URI.
    bool listening = soup_server_listen_local(impl->server, port, SOUP_SERVER_LISTEN_IPV4_ONLY,
                                              &error);
    std::uint16_t bound = 0;
    if (listening) {
      GSList* uris = soup_server_get_uris(impl->server);
      if (uris != nullptr) bound = static_cast<std::uint16_t>(g_uri_get_port(
                               static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    g_clear_error(&error);
    {
      std::lock_guard lock(impl->mutex);
      impl->ready = true;
      // A failed listen publishes port 0, which `listening()` reports as false. `ready` is set
      // either way, so the constructor's wait always ends.
      impl->port = listening ? bound : 0;
    }
    impl->ready_changed.notify_all();
    if (listening) g_main_loop_run(impl->loop);
    // Handlers are disconnected first, so no `on_message` runs while clients are closed and
    // released.
    for (auto* client : impl->clients) {
      g_signal_handlers_disconnect_by_data(client, impl);
      if (soup_websocket_connection_get_state(client) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(client, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      }
      g_object_unref(client);
    }
    impl->clients.clear();
    soup_server_disconnect(impl->server);
    g_clear_object(&impl->server);
    // Runs every pending source, such as close handshakes and queued work, before the context is
    // popped.
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
  std::unique_lock lock(impl_->mutex);
  // The constructor returns only after the thread has published `ready`, so `port()` is final from
  // then on.
  impl_->ready_changed.wait(lock, [&] { return impl_->ready; });
}

FakeGateway::~FakeGateway() {
  Impl* impl = impl_.get();
  // The quit is queued to the loop thread; `join` then waits for the cleanup that follows the
  // loop.
  impl_->invoke([impl] { g_main_loop_quit(impl->loop); });
  impl_->thread.join();
}

bool FakeGateway::listening() const { return port() != 0; }

std::uint16_t FakeGateway::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::vector<FakeGateway::Request> FakeGateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int FakeGateway::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void FakeGateway::close_all() {
  Impl* impl = impl_.get();
  // Runs on the loop thread because `clients` is touched only there.
  impl_->invoke([impl] {
    for (auto* client : impl->clients) {
      if (soup_websocket_connection_get_state(client) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(client, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      }
    }
  });
}

json gateway_response(const std::string& id, const json& payload) {
  return {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", payload}};
}

json gateway_error(const std::string& id, const std::string& code, const std::string& message) {
  return {{"type", "res"},
          {"id", id},
          {"ok", false},
          {"error", {{"code", code}, {"message", message}}}};
}

json gateway_event(const std::string& event, const json& payload) {
  // `seq` is always 1.
  return {{"type", "event"}, {"event", event}, {"payload", payload}, {"seq", 1}};
}

json chat_event(const std::string& run_id, const std::string& session_key,
                const std::string& state, const std::string& text, const std::string& delta) {
  json payload = {{"runId", run_id},
                  {"sessionKey", session_key},
                  {"state", state},
                  {"message",
                   {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  // `deltaText` is added only for a non-empty `delta`. The message always has exactly one text
  // part.
  if (!delta.empty()) payload["deltaText"] = delta;
  return gateway_event("chat", payload);
}

}  // namespace quillfen::test
