/*
 * Makes sure the OpenClaw CLI device holds the admin scope. This is judged only from the runtime's
 * own device files and recorded in a marker file in the state dir. ensure_cli_device_paired
 * returns at once while the marker exists. Otherwise, it and recover_cli_pairing both run
 * pair_locked under one mutex. pair_locked issues an admin-scoped CLI call only when the files do
 * not already show that scope.
 */
#include "runtime/device_pairing.h"

#include <mutex>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "runtime/cli_bridge.h"
#include "runtime/runtime_paths.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

// Any admin-scoped call pairs the CLI with full scope; disabling a job that cannot
// exist changes nothing (it fails with "unknown cron job id", which is expected).
const std::vector<std::string> kPairingCall = {"cron", "disable",
                                               "00000000-0000-4000-8000-000000000000"};

// One pairing at a time: concurrent callers would race on the runtime's device files.
std::mutex pairing_mutex;

std::optional<std::string> cli_device_id(const RuntimePaths& paths) {
  auto identity = read_json_file(paths.state_dir / "identity/device.json");
  if (!identity || !identity->is_object()) return std::nullopt;
  auto id = identity->find("deviceId");
  if (id == identity->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool has_admin_scope(const nlohmann::json& scopes) {
  if (!scopes.is_array()) return false;
  for (const auto& scope : scopes) {
    if (scope == "operator.admin") return true;
  }
  return false;
}

// True when the runtime's own records show this installation's CLI device paired with
// the admin scope.
bool cli_device_has_full_scope(const RuntimePaths& paths) {
  auto device_id = cli_device_id(paths);
  if (!device_id) return false;
  auto paired = read_json_file(paths.state_dir / "devices/paired.json");
  if (!paired || !paired->is_object()) return false;
  auto device = paired->find(*device_id);
  if (device == paired->end() || !device->is_object()) return false;
  return has_admin_scope(device->value("scopes", nlohmann::json())) ||
         has_admin_scope(device->value("approvedScopes", nlohmann::json()));
}

Status pair_locked(const RuntimeManager& manager) {
  const RuntimePaths& paths = manager.paths();
  const fs::path marker = cli_pairing_marker_path(paths);
  std::error_code error;
  // The marker is checked again under the lock, so a caller that waited while another caller
  // paired returns here once the marker has been written.
  if (fs::exists(marker, error)) return {};

  if (!cli_device_has_full_scope(paths)) {
    // The call's own result decides nothing; only the device files read afterwards do. Its output
    // or error only goes into the failure text.
    auto output = run_openclaw_cli(manager, kPairingCall);
    if (!cli_device_has_full_scope(paths)) {
      return fail("OpenClaw did not pair the CLI device with full scope: " +
                  (output ? *output : output.error()));
    }
  }
  std::string device_id = cli_device_id(paths).value_or("");
  // The marker holds the device id and a newline and is written atomically. It is written only
  // after the scope check has passed.
  if (auto written = platform::write_file_atomic(marker, device_id + "\n"); !written) {
    return fail("Failed to write pairing marker " + marker.string() + ": " + written.error());
  }
  return {};
}

}  // namespace

fs::path cli_pairing_marker_path(const RuntimePaths& paths) {
  return paths.state_dir / "quillfen-cli-paired";
}

Status ensure_cli_device_paired(const RuntimeManager& manager) {
  std::error_code error;
  if (fs::exists(cli_pairing_marker_path(manager.paths()), error)) return {};
  std::lock_guard lock(pairing_mutex);
  return pair_locked(manager);
}

Status recover_cli_pairing(const RuntimeManager& manager) {
  std::lock_guard lock(pairing_mutex);
  const RuntimePaths& paths = manager.paths();
  // The marker is removed too, or pair_locked would return at once without pairing again. A file
  // that is already missing does not count as an error.
  for (const fs::path& stale :
       {paths.state_dir / "devices/paired.json", paths.state_dir / "devices/pending.json",
        paths.state_dir / "identity/device-auth.json", cli_pairing_marker_path(paths)}) {
    std::error_code error;
    fs::remove(stale, error);
    if (error) return fail("Failed to remove " + stale.string() + ": " + error.message());
  }
  return pair_locked(manager);
}

}  // namespace quillfen
