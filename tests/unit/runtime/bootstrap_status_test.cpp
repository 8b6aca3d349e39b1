/*
 * Pins the bootstrap status rules with table tests. It covers which Node.js version strings count
 * as supported, which status derive_bootstrap_status picks for each probe, and the fixed catalogue
 * of statuses with their phase, progress and text. It also checks the exact JSON that to_json
 * writes, including key order and phase names.
 */
#include "runtime/bootstrap_status.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

// One row: a version string and whether node_version_supported should accept it.
struct VersionCase {
  const char* version;
  bool supported;
};

TEST(NodeVersionRule, AcceptsV22Point12AndNewerAndRejectsTheRest) {
  // The rows describe a lenient reading. Leading "v" characters, "+" signs and surrounding
  // whitespace are skipped, and only major and minor are compared, so "v22.12.beta" passes. Major
  // above 22, or 22 with minor at least 12, is supported. An uppercase "V", a minus sign, an inner
  // space, a missing or non-numeric minor, or an overflowing major is rejected.
  const VersionCase cases[] = {
      {"v22.12.0", true}, {"v22.11.0", false}, {"22.12", true},
      {"v22", false},     {"vv23.1.0", true},  {"+22.12", true},
      {"v23.0.1", true},  {"v22.11.9", false}, {" v22.12.0\n", true},
      {"v+22.+12", true}, {"v22.x", false},    {"", false},
      {"v", false},       {"v.12", false},     {"v22.", false},
      {"-22.12", false},  {"v22.-1", false},   {"v99999999999999999999.1", false},
      {"v21.99", false},  {"v100.0", true},    {"v22.12.beta", true},
      {"V22.12", false},  {"v22 .12", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_version_supported(c.version), c.supported) << "version: [" << c.version << "]";
  }
}

TEST(DeriveBootstrapStatus, FollowsTheFirstMatchingRule) {
  struct Case {
    RuntimeProbe probe;
    BootstrapStatus expected;
  };
  // Rules apply in order. A missing Node.js version gives setup required and an old one gives an
  // upgrade. Then a missing second probe field gives setup required. Finally the third field picks
  // gateway online over runtime installed.
  const Case cases[] = {
      {{std::nullopt, "OpenClaw 1", true}, BootstrapStatus::setup_required()},
      {{"v22.11.0", "OpenClaw 1", true}, BootstrapStatus::node_upgrade_required("v22.11.0")},
      {{"v22.12.0", std::nullopt, true}, BootstrapStatus::setup_required()},
      {{"v22.12.0", "OpenClaw 1", false}, BootstrapStatus::runtime_installed()},
      {{"v22.12.0", "OpenClaw 1", true}, BootstrapStatus::gateway_online()},
      // A too-old Node.js wins over a missing OpenClaw.
      {{"v20.11.1", std::nullopt, false}, BootstrapStatus::node_upgrade_required("v20.11.1")},
  };
  for (const auto& c : cases) {
    // The headline is streamed so a failing row can be identified.
    EXPECT_EQ(derive_bootstrap_status(c.probe), c.expected) << c.expected.headline;
  }
}

TEST(DeriveBootstrapStatus, QuotesAnOldNodeVersionExactly) {
  // The second field's content does not matter here; the old version alone decides the status.
  BootstrapStatus status = derive_bootstrap_status({"v22.11.0", "x", false});
  EXPECT_EQ(status.phase, BootstrapPhase::bootstrap_required);
  EXPECT_EQ(status.progress, 0);
  EXPECT_EQ(status.headline, "Node.js upgrade required");
  // The detected version is quoted verbatim in the detail.
  EXPECT_EQ(status.detail, "Detected v22.11.0. Node.js v22.12 or newer is required.");
}

TEST(BootstrapStatusCatalogue, HasTheExactRows) {
  struct Row {
    BootstrapStatus status;
    BootstrapPhase phase;
    int progress;
    const char* headline;
    const char* detail;
  };
  // Only gateway_starting takes its detail from the caller. Every row expects no error, and ready
  // is set only in the ready phase.
  const Row rows[] = {
      {BootstrapStatus::setup_required(), BootstrapPhase::bootstrap_required, 0,
       "Runtime setup required", "Prepare the bundled Node.js and OpenClaw runtime to continue."},
      {BootstrapStatus::runtime_installed(), BootstrapPhase::gateway_starting, 96,
       "Runtime installed", "OpenClaw is installed. The gateway will start when the app is ready."},
      {BootstrapStatus::gateway_online(), BootstrapPhase::ready, 100, "Gateway online",
       "OpenClaw Gateway is ready."},
      {BootstrapStatus::gateway_starting("Waiting for ws://127.0.0.1:18789"),
       BootstrapPhase::gateway_starting, 96, "Starting OpenClaw Gateway",
       "Waiting for ws://127.0.0.1:18789"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.status.phase, row.phase);
    EXPECT_EQ(row.status.progress, row.progress);
    EXPECT_EQ(row.status.headline, row.headline);
    EXPECT_EQ(row.status.detail, row.detail);
    EXPECT_EQ(row.status.error, std::nullopt);
    EXPECT_EQ(row.status.ready, row.phase == BootstrapPhase::ready);
  }
}

TEST(BootstrapStatusJson, KeepsDeclarationOrderAndWritesNullForNoError) {
  BootstrapStatus status =
      BootstrapStatus::make(BootstrapPhase::bootstrap_downloading, 2, "Preparing bundled runtime",
                            "Preparing the runtime packaged inside Quillfen.");
  // Keys appear in the order phase, progress, headline, detail, error, ready, which is not
  // alphabetical. A missing error is written as null, not omitted.
  EXPECT_EQ(
      to_json(status).dump(),
      R"({"phase":"bootstrap_downloading","progress":2,"headline":"Preparing bundled runtime",)"
      R"("detail":"Preparing the runtime packaged inside Quillfen.","error":null,"ready":false})");
}

TEST(BootstrapStatusJson, CarriesTheFailureInDetailAndError) {
  // failed puts the same message in both detail and error, with progress 0 and ready false.
  EXPECT_EQ(to_json(BootstrapStatus::failed("boom")).dump(),
            R"({"phase":"error","progress":0,"headline":"Runtime setup failed","detail":"boom",)"
            R"("error":"boom","ready":false})");
}

TEST(BootstrapStatusJson, NamesEveryPhase) {
  const std::pair<BootstrapPhase, const char*> names[] = {
      {BootstrapPhase::bootstrap_required, "bootstrap_required"},
      {BootstrapPhase::bootstrap_downloading, "bootstrap_downloading"},
      {BootstrapPhase::bootstrap_installing, "bootstrap_installing"},
      {BootstrapPhase::bootstrap_configuring, "bootstrap_configuring"},
      {BootstrapPhase::gateway_starting, "gateway_starting"},
      {BootstrapPhase::ready, "ready"},
      {BootstrapPhase::error, "error"},
  };
  // Each phase is named with its enumerator's own spelling.
  for (const auto& [phase, name] : names) EXPECT_EQ(phase_name(phase), name);
}

}  // namespace
}  // namespace quillfen
