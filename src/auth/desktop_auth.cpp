#include "auth/desktop_auth.h"

#include <curl/curl.h>
#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "auth/callback_listener.h"
#include "base/background.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "platform/private_dirs.h"
#include "platform/random.h"
#include "runtime/openclaw_config.h"
#include "runtime/service_urls.h"
#include "runtime/state_cleanup.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// The callback must echo these 32 random alphanumeric characters exactly, after trimming, or its
// token is refused.
constexpr std::size_t kStateLength = 32;
// The pre-routing handler compares the whole request target to this, so a trailing slash or any
// query gets 404.
constexpr const char* kCallbackPath = "/auth/callback";

// Each line is flushed at once so it shows up immediately, even when stdout is a pipe.
void log_line(const std::string& line) {
  std::string text = "[desktop-auth] " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The address with the pairs appended, form-encoded, after any query it has; none when
// it is not an absolute URL.
std::optional<std::string> append_query(
    const std::string& address, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The handle is freed by curl_url_cleanup on every return path, the early failures included.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  // Any scheme is accepted, as a general URL parser would.
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  for (const auto& [key, value] : pairs) {
    std::string pair = key + "=" + value;
    if (curl_url_set(url.get(), CURLUPART_QUERY, pair.c_str(),
                     CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  // curl_url_get allocates the text; it is copied into a std::string and then released with
  // curl_free.
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string result = text;
  curl_free(text);
  return result;
}

}  // namespace

// These names are the "phase" values the interface receives. The trailing return covers a value
// outside the enum, which is reported as signed_out.
std::string_view to_string(DesktopAuthPhase phase) {
  switch (phase) {
    case DesktopAuthPhase::SignedOut:
      return "signed_out";
    case DesktopAuthPhase::PendingBrowserAuth:
      return "pending_browser_auth";
    case DesktopAuthPhase::SignedIn:
      return "signed_in";
    case DesktopAuthPhase::AuthError:
      return "auth_error";
  }
  return "signed_out";
}

Json to_json(const DesktopAuthStatus& status) {
  Json json = Json::object();
  json["phase"] = to_string(status.phase);
  json["lastError"] = json_or_null(status.last_error);
  return json;
}

Json to_json(const PendingDesktopSignIn& pending) {
  Json json = Json::object();
  json["signinUrl"] = pending.signin_url;
  json["port"] = pending.port;
  json["state"] = pending.state;
  return json;
}

// An explicit path wins and needs no app. With no path and a null app this fails, so callers that
// pass nullptr work only after configure_dev_storage_path.
Result<fs::path> resolve_dev_token_file_path(const std::optional<fs::path>& path,
                                             const AppHandle* app) {
  if (path) return *path;
  if (!app) return fail("App handle is required for desktop auth dev storage.");
  auto data_dir = app->app_data_dir();
  if (!data_dir)
    return fail("Failed to resolve desktop auth app data directory: " + data_dir.error());
  return *data_dir / kDesktopAuthTokenFileName;
}

Result<std::optional<std::string>> load_auth_token(const std::optional<fs::path>& path,
                                                   const AppHandle* app) {
  fs::path file = TRY(resolve_dev_token_file_path(path, app));
  auto content = platform::read_file(file);
  // A missing, unreadable or non-UTF-8 file counts as no token rather than an error, so it reads
  // as signed out.
  if (!content || !is_utf8_text(*content)) return std::optional<std::string>();
  std::string_view token = text::trim(*content);
  if (token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(token));
}

Status save_auth_token(const std::optional<fs::path>& path, const AppHandle& app,
                       const std::string& token) {
  fs::path file = TRY(resolve_dev_token_file_path(path, &app));
  // A bare file name has no parent path, so no directory is created for it.
  if (file.has_parent_path()) {
    if (auto created = platform::create_private_directories(file.parent_path()); !created) {
      return fail("Failed to create desktop auth directory " + file.parent_path().string() + ": " +
                  created.error());
    }
  }
  // Replacing the file also tightens one that an earlier version left readable to others.
  auto written = platform::write_file_atomic(file, token, 0600);
  if (!written) {
    return fail("Failed to write desktop auth token file " + file.string() + ": " +
                written.error());
  }
  return {};
}

Result<std::string> signin_page_address(std::string_view signin_base_url) {
  std::string_view base = text::trim(signin_base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Input made only of whitespace or slashes ends up empty here.
  if (base.empty()) return fail("Desktop signin base URL is empty.");
  return std::string(base) + "/signin";
}

std::string build_signin_url(const std::string& page_address, std::uint16_t port,
                             const std::string& state) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"desktop", "1"}, {"port", std::to_string(port)}, {"state", state}};
  // There are two fallbacks. A page address that is not an absolute URL falls back to the default
  // web base, and if that does not parse either, the query is concatenated as plain text.
  if (auto url = append_query(page_address, pairs)) return *url;
  std::string fallback = web_base_url() + "/signin";
  if (auto url = append_query(fallback, pairs)) return *url;
  return fallback + "?desktop=1&port=" + std::to_string(port) + "&state=" + state;
}

// Without a runtime, a saved token is never pushed to a provider and sign_out removes no provider.
DesktopAuthCoordinator::DesktopAuthCoordinator() : inner_(std::make_shared<DesktopAuthInner>()) {}

DesktopAuthCoordinator::DesktopAuthCoordinator(RuntimeManager runtime)
    : inner_(std::make_shared<DesktopAuthInner>()) {
  inner_->runtime = std::move(runtime);
}

void DesktopAuthCoordinator::configure_dev_storage_path(fs::path path) const {
  // The method is const, yet the path is set in the shared inner, so every copy of the coordinator
  // sees it.
  inner_->token_path.set(std::move(path));
}

std::optional<fs::path> DesktopAuthCoordinator::dev_token_path() const {
  return inner_->token_path.get();
}

Result<DesktopAuthStatus> DesktopAuthCoordinator::current_status() const {
  // A null app means this fails unless a storage path was configured.
  auto token = TRY(load_auth_token(dev_token_path(), nullptr));
  // Re-deriving the phase also clears any last_error.
  return set_status(token ? DesktopAuthPhase::SignedIn : DesktopAuthPhase::SignedOut, std::nullopt);
}

DesktopAuthStatus DesktopAuthCoordinator::set_status(DesktopAuthPhase phase,
                                                     std::optional<std::string> error) const {
  // Returns a copy of the status taken while the lock is held.
  return inner_->status.with_locked([&](DesktopAuthStatus& status) {
    status.last_error = std::move(error);
    status.phase = phase;
    return status;
  });
}

DesktopAuthStatus DesktopAuthCoordinator::update_and_emit(AppHandle& app, DesktopAuthPhase phase,
                                                          std::optional<std::string> error) const {
  DesktopAuthStatus status = set_status(phase, std::move(error));
  // Emitted after the status lock has been released.
  app.emit(kAuthStatusChangedEvent, to_json(status));
  return status;
}

Result<PendingDesktopSignIn> DesktopAuthCoordinator::start_sign_in(
    const std::shared_ptr<AppHandle>& app, const std::string& page_address) const {
  auto listener = std::make_shared<CallbackServer>();
  // errno is cleared so that a bind failure that leaves it untouched is not reported with an older
  // error.
  errno = 0;
  int port = listener->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return fail(std::string("Failed to allocate desktop auth callback port: ") +
                (errno ? errno_text() : "the socket could not be bound"));
  }
  // The port is range-checked before it is narrowed to uint16_t; the bound listener is stopped
  // before returning.
  if (port > 65535) {
    listener->stop();
    return fail("Failed to inspect desktop auth callback port: port out of range");
  }
  std::string state = platform::random_alphanumeric(kStateLength);
  log_line("starting sign-in session port=" + std::to_string(port) + " state=" + state +
           " base_url=" + page_address);

  // This copy keeps the bare page address; the caller's copy gets the complete URL.
  PendingDesktopSignIn attempt{page_address, static_cast<std::uint16_t>(port), state};
  // An earlier attempt is dropped and its listener closed.
  inner_->pending.set(attempt);
  auto previous = inner_->listener.with_locked(
      [&](std::shared_ptr<CallbackServer>& current) { return std::exchange(current, listener); });
  if (previous) previous->request_stop();
  // The status goes to pending before the thread starts; if spawning fails, it is overwritten with
  // auth_error and the error is returned.
  update_and_emit(*app, DesktopAuthPhase::PendingBrowserAuth, std::nullopt);
  if (auto started = spawn_callback_listener(app, std::move(listener), attempt); !started) {
    update_and_emit(*app, DesktopAuthPhase::AuthError, started.error());
    return fail(started.error());
  }

  // The returned attempt has the same port and state as the pending one, but its URL carries the
  // query.
  return PendingDesktopSignIn{build_signin_url(page_address, attempt.port, state), attempt.port,
                              state};
}

Status DesktopAuthCoordinator::spawn_callback_listener(std::shared_ptr<AppHandle> app,
                                                       std::shared_ptr<CallbackServer> listener,
                                                       PendingDesktopSignIn attempt) const {
  // It runs until the attempt ends, which may be never: nobody waits for it.
  return spawn_service(
      "desktop auth callback listener",
      [coordinator = *this, app = std::move(app), listener = std::move(listener),
       attempt = std::move(attempt)] {
        auto outcome = coordinator.run_callback_listener(*app, *listener, attempt);
        coordinator.inner_->listener.with_locked([&](std::shared_ptr<CallbackServer>& current) {
          // The slot is cleared only while it still holds this listener, so a newer attempt's
          // listener installed meanwhile is kept.
          if (current == listener) current.reset();
        });
        // The pending attempt stays as it is; only the status reports the failure.
        if (!outcome) {
          coordinator.update_and_emit(*app, DesktopAuthPhase::AuthError, outcome.error());
        }
      });
}

Status DesktopAuthCoordinator::run_callback_listener(AppHandle& app, CallbackServer& listener,
                                                     const PendingDesktopSignIn& attempt) const {
  const std::string port = std::to_string(attempt.port);
  log_line("callback listener active port=" + port + " state=" + attempt.state);
  if (!listener.is_valid()) {
    return fail("Failed to start desktop auth callback listener: the server is not usable");
  }

  // This handler runs before routing. It answers wrong paths and methods itself and returns
  // Unhandled only for a POST, which then reaches the Post handler below.
  listener.set_pre_routing_handler(
      [&](const httplib::Request& request, httplib::Response& response) {
        log_line("callback request received method=" + request.method + " url=" + request.target);
        // A query string makes it another path.
        if (request.target != kCallbackPath) {
          json_response(response, 404, R"({"ok":false,"error":"not_found"})");
          return httplib::Server::HandlerResponse::Handled;
        }
        // A browser page posting to localhost first sends a CORS preflight; it is answered 204
        // with the CORS headers.
        if (request.method == "OPTIONS") {
          log_line("callback preflight handled port=" + port);
          response.status = 204;
          attach_cors_headers(response);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "POST") {
          json_response(response, 405, R"({"ok":false,"error":"method_not_allowed"})");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });

  // Connections are served side by side; these are shared by their handlers.
  std::mutex ended_mutex;
  bool accepted = false;
  std::optional<std::string> failure;
  listener.Post(kCallbackPath, [&](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
    // The lambda is invoked at once so that TRY can return any validation error as a value.
    auto token = [&]() -> Result<std::string> {
      auto body = TRY(read_callback_body(request, reader));
      auto payload = TRY(parse_desktop_auth_callback(body));
      std::string token(text::trim(payload.token));
      std::string state(text::trim(payload.state));
      if (token.empty()) return fail("Desktop auth callback is missing token.");
      if (state.empty()) return fail("Desktop auth callback is missing state.");
      if (state != attempt.state) return fail("Desktop auth callback state mismatch.");
      return token;
    }();
    if (!token) {
      // Anyone on this machine can post here, so a bad request is refused and reported
      // but does not end the attempt: the sign-in page's own callback may still come.
      log_line("callback rejected port=" + port + ": " + token.error());
      update_and_emit(app, DesktopAuthPhase::AuthError, token.error());
      response.status = 500;
      return;
    }
    log_line("callback payload validated port=" + port +
             " token_length=" + std::to_string(token->size()));

    // This claims the attempt under the pending lock. Only the first valid callback for the
    // current state clears it. A second one, or one for an attempt that was replaced or cleared by
    // sign_out, gets false.
    bool current = inner_->pending.with_locked([&](std::optional<PendingDesktopSignIn>& pending) {
      if (!pending || pending->state != attempt.state) return false;
      pending.reset();
      return true;
    });
    if (!current) {
      json_response(response, 409, R"({"ok":false,"error":"stale_session"})");
      // A stale callback also ends this listener, since its attempt is no longer pending.
      listener.stop_after_answer();
      return;
    }

    auto saved = [&]() -> Status {
      TRY_VOID(save_auth_token(dev_token_path(), app, *token));
      // The sign-in stands even when the runtime cannot take the token now; the next
      // start pushes it again.
      if (inner_->runtime) (void)sync_desktop_auth_provider(*inner_->runtime, *token);
      return {};
    }();
    {
      // Handlers can run at the same time, so the result fields are only written under this lock.
      std::lock_guard lock(ended_mutex);
      if (saved) {
        accepted = true;
      } else {
        failure = saved.error();
      }
    }
    if (saved) {
      log_line("token saved port=" + port);
      json_response(response, 200, R"({"ok":true})");
    } else {
      // A failed callback gets a bare 500: no body and no CORS headers.
      response.status = 500;
    }
    // The attempt is over once it has been claimed, so the listener stops whether or not the save
    // worked.
    listener.stop_after_answer();
  });

  // A stop requested before listening begins (a newer attempt or sign_out racing the thread start)
  // skips serving. Neither flag is then set, and the method returns success.
  if (!listener.stop_requested()) listener.listen_after_bind();
  // Announced only once the browser has its answer: a listener of the event may end
  // the process (the headless runner does), which must not cut the reply off.
  std::lock_guard lock(ended_mutex);
  if (accepted) update_and_emit(app, DesktopAuthPhase::SignedIn, std::nullopt);
  // The error is returned to spawn_callback_listener, which reports it as auth_error.
  if (failure) return fail(*failure);
  // The server stopped before any callback of this attempt.
  return {};
}

// A null app means the token path must have been configured, or this fails.
Status DesktopAuthCoordinator::sync_runtime_auth_provider(const RuntimeManager& runtime) const {
  auto token = TRY(load_auth_token(dev_token_path(), nullptr));
  return sync_stored_desktop_auth_provider(runtime, token);
}

Result<DesktopAuthStatus> DesktopAuthCoordinator::sign_out(
    const std::shared_ptr<AppHandle>& app) const {
  // If the path cannot be resolved, sign_out fails before anything is removed or stopped.
  fs::path file = TRY(resolve_dev_token_file_path(dev_token_path(), app.get()));
  std::error_code ignored;
  // Removal errors are ignored, so signing out with no token file still succeeds.
  fs::remove(file, ignored);
  if (inner_->runtime) (void)remove_desktop_auth_provider(*inner_->runtime);
  // A writer that died mid-write may have left the token in a temporary file.
  remove_abandoned_temp_files();
  // The dropped attempt's listener is closed.
  inner_->pending.set(std::nullopt);
  auto listener = inner_->listener.with_locked(
      [](std::shared_ptr<CallbackServer>& current) { return std::exchange(current, nullptr); });
  if (listener) listener->request_stop();
  // Without an app the status changes, but no event is emitted.
  if (!app) return set_status(DesktopAuthPhase::SignedOut, std::nullopt);
  return update_and_emit(*app, DesktopAuthPhase::SignedOut, std::nullopt);
}

void DesktopAuthCoordinator::remove_abandoned_temp_files() const {
  // Temporary files are swept only when a storage path with a parent directory was configured.
  if (auto token_path = dev_token_path(); token_path && token_path->has_parent_path()) {
    platform::remove_abandoned_temp_files(token_path->parent_path());
  }
  if (inner_->runtime) remove_abandoned_state_temp_files(inner_->runtime->paths());
}

std::optional<PendingDesktopSignIn> DesktopAuthCoordinator::pending_sign_in() const {
  return inner_->pending.get();
}

}  // namespace quillfen
