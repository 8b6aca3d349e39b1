#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace quillfen {

enum class BootstrapPhase {
  bootstrap_required,
  bootstrap_downloading,
  bootstrap_installing,
  bootstrap_configuring,
  gateway_starting,
  ready,
  error,
};

std::string phase_name(BootstrapPhase phase);

struct BootstrapStatus {
  BootstrapPhase phase = BootstrapPhase::bootstrap_required;
  std::uint8_t progress = 0;
  std::string headline;
  std::string detail;
  std::optional<std::string> error;
  bool ready = false;

  static BootstrapStatus make(BootstrapPhase phase, std::uint8_t progress, std::string headline,
                              std::string detail);
  // The gateway-starting row with the given detail.
  static BootstrapStatus gateway_starting(std::string detail);

  static BootstrapStatus setup_required();
  static BootstrapStatus node_upgrade_required(const std::string& node_version);
  static BootstrapStatus runtime_installed();
  static BootstrapStatus gateway_online();
  static BootstrapStatus failed(const std::string& message);
  // An installed runtime whose files no longer match its manifest; an error, so that
  // the setup screen offers the retry that reinstalls it.
  static BootstrapStatus needs_repair(const std::string& problem);

  bool operator==(const BootstrapStatus&) const = default;
};

// Keys in declaration order.
Json to_json(const BootstrapStatus& status);

struct RuntimeProbe {
  std::optional<std::string> node_version;
  std::optional<std::string> openclaw_version;
  bool gateway_running = false;
  // What is wrong with the installed runtime's files, when they do not match its
  // manifest. OpenClaw is then not run, so openclaw_version stays empty.
  std::optional<std::string> damage;
};

bool node_version_supported(const std::string& version);
BootstrapStatus derive_bootstrap_status(const RuntimeProbe& probe);

}  // namespace quillfen
