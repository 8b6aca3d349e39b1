/*
 * Builds the status records shown during runtime setup, converts them to JSON and derives one from
 * a runtime probe. derive_bootstrap_status checks damage, then Node.js presence and version, then
 * the entry tool's version, then the gateway, so the first problem found decides the status.
 */
#include "runtime/bootstrap_status.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace quillfen {

std::string phase_name(BootstrapPhase phase) {
  switch (phase) {
    case BootstrapPhase::bootstrap_required:
      return "bootstrap_required";
    case BootstrapPhase::bootstrap_downloading:
      return "bootstrap_downloading";
    case BootstrapPhase::bootstrap_installing:
      return "bootstrap_installing";
    case BootstrapPhase::bootstrap_configuring:
      return "bootstrap_configuring";
    case BootstrapPhase::gateway_starting:
      return "gateway_starting";
    case BootstrapPhase::ready:
      return "ready";
    case BootstrapPhase::error:
      return "error";
  }
  // Values outside the enumerators fall through to "error".
  return "error";
}

BootstrapStatus BootstrapStatus::make(BootstrapPhase phase, std::uint8_t progress,
                                      std::string headline, std::string detail) {
  // `ready` is true only for the ready phase. `error` starts empty, and only failed and
  // needs_repair fill it, using the same text as `detail`.
  return BootstrapStatus{phase,
                         progress,
                         std::move(headline),
                         std::move(detail),
                         std::nullopt,
                         phase == BootstrapPhase::ready};
}

BootstrapStatus BootstrapStatus::gateway_starting(std::string detail) {
  return make(BootstrapPhase::gateway_starting, 96, "Starting OpenClaw Gateway", std::move(detail));
}

BootstrapStatus BootstrapStatus::setup_required() {
  return make(BootstrapPhase::bootstrap_required, 0, "Runtime setup required",
              "Prepare the bundled Node.js and OpenClaw runtime to continue.");
}

BootstrapStatus BootstrapStatus::node_upgrade_required(const std::string& node_version) {
  return make(BootstrapPhase::bootstrap_required, 0, "Node.js upgrade required",
              "Detected " + node_version + ". Node.js v22.12 or newer is required.");
}

BootstrapStatus BootstrapStatus::runtime_installed() {
  return make(BootstrapPhase::gateway_starting, 96, "Runtime installed",
              "OpenClaw is installed. The gateway will start when the app is ready.");
}

BootstrapStatus BootstrapStatus::gateway_online() {
  return make(BootstrapPhase::ready, 100, "Gateway online", "OpenClaw Gateway is ready.");
}

BootstrapStatus BootstrapStatus::failed(const std::string& message) {
  BootstrapStatus status = make(BootstrapPhase::error, 0, "Runtime setup failed", message);
  status.error = message;
  return status;
}

BootstrapStatus BootstrapStatus::needs_repair(const std::string& problem) {
  std::string message = "The installed runtime is damaged: " + problem +
                        ". Retry Setup installs it again.";
  BootstrapStatus status = make(BootstrapPhase::error, 0, "Runtime needs repair", message);
  status.error = message;
  return status;
}

Json to_json(const BootstrapStatus& status) {
  Json out;
  out["phase"] = phase_name(status.phase);
  out["progress"] = status.progress;
  out["headline"] = status.headline;
  out["detail"] = status.detail;
  // A missing error is written as JSON null, not as an empty string.
  out["error"] = status.error ? Json(*status.error) : nullptr;
  out["ready"] = status.ready;
  return out;
}

namespace {

// Accepts digits with an optional leading '+'. Empty text, any other character, trailing text or a
// value too large for unsigned long long gives nullopt.
std::optional<unsigned long long> parse_unsigned(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

// Example: "v22.12.0" gives major 22 and minor 12, so true; "v22.11.3" is false and "v23.0" is
// true. "22" has no dot and "v22.x" has no numeric minor, so both are false.
bool node_version_supported(const std::string& version) {
  std::string_view text = text::trim(version);
  std::size_t start = 0;
  while (start < text.size() && text[start] == 'v') ++start;
  std::string_view rest(text.data() + start, text.size() - start);
  auto first_dot = rest.find('.');
  if (first_dot == std::string_view::npos) return false;
  auto major = parse_unsigned(rest.substr(0, first_dot));
  auto after = rest.substr(first_dot + 1);
  // The minor part ends at the next dot or at the end of the text, so any patch number is ignored.
  auto minor = parse_unsigned(after.substr(0, after.find('.')));
  if (!major || !minor) return false;
  return *major > 22 || (*major == 22 && *minor >= 12);
}

BootstrapStatus derive_bootstrap_status(const RuntimeProbe& probe) {
  // Damage outranks everything else, so a damaged tree reports repair even while the gateway runs.
  if (probe.damage) return BootstrapStatus::needs_repair(*probe.damage);
  if (!probe.node_version) return BootstrapStatus::setup_required();
  if (!node_version_supported(*probe.node_version)) {
    return BootstrapStatus::node_upgrade_required(*probe.node_version);
  }
  // A supported Node.js without a detected entry tool version still means setup is required.
  if (!probe.openclaw_version) return BootstrapStatus::setup_required();
  if (!probe.gateway_running) return BootstrapStatus::runtime_installed();
  return BootstrapStatus::gateway_online();
}

}  // namespace quillfen
