#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/mutex_protected.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

class CallbackServer;

inline constexpr const char* kDesktopAuthTokenFileName = "desktop-auth-dev-token";
inline constexpr const char* kAuthStatusChangedEvent = "auth_status_changed";

enum class DesktopAuthPhase { SignedOut, PendingBrowserAuth, SignedIn, AuthError };

std::string_view to_string(DesktopAuthPhase phase);

struct DesktopAuthStatus {
  DesktopAuthPhase phase = DesktopAuthPhase::SignedOut;
  std::optional<std::string> last_error;

  bool operator==(const DesktopAuthStatus&) const = default;
};

// {"phase": ..., "lastError": text or null}
Json to_json(const DesktopAuthStatus& status);

// One sign-in attempt. The coordinator's copy holds the page address as given; the
// copy returned to the interface holds the complete address with its query.
struct PendingDesktopSignIn {
  std::string signin_url;
  std::uint16_t port = 0;
  std::string state;

  bool operator==(const PendingDesktopSignIn&) const = default;
};

// {"signinUrl", "port", "state"}
Json to_json(const PendingDesktopSignIn& pending);

struct DesktopAuthInner {
  MutexProtected<DesktopAuthStatus> status;
  MutexProtected<std::optional<PendingDesktopSignIn>> pending;
  MutexProtected<std::optional<std::filesystem::path>> token_path;
  // The listener of the pending attempt; stopped when the attempt is replaced or the
  // user signs out.
  MutexProtected<std::shared_ptr<CallbackServer>> listener;
  // The runtime that receives the token as its provider's API key; fixed at creation.
  std::optional<RuntimeManager> runtime;
};

// The given path, else the application's data directory + "desktop-auth-dev-token".
Result<std::filesystem::path> resolve_dev_token_file_path(
    const std::optional<std::filesystem::path>& path, const AppHandle* app);

// The trimmed token, or none when the file is missing, unreadable, not UTF-8 or blank.
// Only a path that cannot be resolved is an error.
Result<std::optional<std::string>> load_auth_token(const std::optional<std::filesystem::path>& path,
                                                   const AppHandle* app);

// Writes `token` as the whole file. The file holds a bearer credential, so it is
// readable by its owner only (mode 0600), also when it existed before.
Status save_auth_token(const std::optional<std::filesystem::path>& path, const AppHandle& app,
                       const std::string& token);

// The page address built from the interface's base: trimmed, trailing "/" removed,
// then "/signin".
Result<std::string> signin_page_address(std::string_view signin_base_url);

// The page address with `desktop`, `port` and `state` appended to its query; the
// built-in default page address when `page_address` does not parse as an absolute URL.
std::string build_signin_url(const std::string& page_address, std::uint16_t port,
                             const std::string& state);

// Browser sign-in with a loopback callback. A cheap handle: copies share one
// DesktopAuthInner, and each listener thread holds a copy while it runs.
class DesktopAuthCoordinator {
 public:
  DesktopAuthCoordinator();
  // With the runtime that gets the account token as its model provider's key.
  explicit DesktopAuthCoordinator(RuntimeManager runtime);

  void configure_dev_storage_path(std::filesystem::path path) const;
  std::optional<std::filesystem::path> dev_token_path() const;

  // Re-derives the status from the token file (signed_in or signed_out), without emitting.
  Result<DesktopAuthStatus> current_status() const;
  DesktopAuthStatus set_status(DesktopAuthPhase phase, std::optional<std::string> error) const;
  // set_status, then auth_status_changed with the new status.
  DesktopAuthStatus update_and_emit(AppHandle& app, DesktopAuthPhase phase,
                                    std::optional<std::string> error) const;

  // Binds the callback listener on 127.0.0.1 at a port the system picks, makes this
  // attempt the pending one and starts its listener thread.
  Result<PendingDesktopSignIn> start_sign_in(const std::shared_ptr<AppHandle>& app,
                                             const std::string& page_address) const;
  Status spawn_callback_listener(std::shared_ptr<AppHandle> app,
                                 std::shared_ptr<CallbackServer> listener,
                                 PendingDesktopSignIn attempt) const;
  // Serves the callback protocol until the attempt ends: a callback with this attempt's
  // state has been handled, or the listener was stopped (a new attempt, sign-out). A
  // callback that fails validation is answered 500 and reported, and the attempt goes on.
  Status run_callback_listener(AppHandle& app, CallbackServer& listener,
                               const PendingDesktopSignIn& attempt) const;

  // Pushes the stored token into OpenClaw's configuration, or removes the provider
  // when there is none; a configuration that already agrees is left unwritten.
  Status sync_runtime_auth_provider(const RuntimeManager& runtime) const;
  // Removes the token file, the provider and the temporary files that could still
  // hold the token.
  Result<DesktopAuthStatus> sign_out(const std::shared_ptr<AppHandle>& app) const;
  // Removes the temporary files a killed writer left beside the token file and the
  // runtime's state files (at start-up and at sign-out).
  void remove_abandoned_temp_files() const;

  std::optional<PendingDesktopSignIn> pending_sign_in() const;

 private:
  std::shared_ptr<DesktopAuthInner> inner_;
};

}  // namespace quillfen
