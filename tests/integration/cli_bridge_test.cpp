// The command-line bridge against the real packaged OpenClaw runtime.
#include "runtime/cli_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/gateway.h"
#include "runtime/openclaw_config.h"
#include "support/real_runtime.h"

namespace quillfen {
namespace {

using RealCliBridge = test::RealRuntimeTest;

TEST_F(RealCliBridge, VersionQueryReturnsTheRuntimesVersion) {
  auto output = run_openclaw_cli(*manager_, {"--version"});
  ASSERT_TRUE(output) << output.error();
  const std::string version = test::packaged_openclaw_version();
  ASSERT_FALSE(version.empty());
  // The trailing space after the version stops a prefix match: for a packaged version 1.2, output
  // reading "OpenClaw 1.2.3 " would not pass.
  EXPECT_NE(output->find("OpenClaw " + version + " "), std::string::npos) << *output;
  // The bridge synchronised the configuration before starting the runtime.
  EXPECT_EQ(test::read_text(embedded_openclaw_config_path(manager_->paths())),
            "{\n  \"gateway\": {},\n  \"meta\": {}\n}\n");
}

// No step in this test makes the gateway ready, so the cron command must fail and its error must
// carry the runtime's own reason.
TEST_F(RealCliBridge, CronListWithoutAGatewayFailsWithTheRuntimesOwnReason) {
  auto output = run_openclaw_cli(*manager_, {"cron", "list", "--json"});
  ASSERT_FALSE(output) << *output;
  // The reason names the gateway address we pointed the runtime at.
  EXPECT_NE(output.error().find("127.0.0.1:" + std::to_string(manager_->settings().gateway_port)),
            std::string::npos)
      << output.error();
  // The failure text is plain runtime output with no JSON in it, so the parser returns its fixed
  // error rather than an empty value.
  auto parsed = parse_json_from_mixed_output(output.error());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "No JSON payload found in OpenClaw output");
}

TEST_F(RealCliBridge, ReadsJobsFromTheRealCronOutput) {
  // The cron commands below need a reachable gateway; if it is not ready, the gateway log is
  // printed to show why.
  auto ready = ensure_gateway_ready(*manager_, app_);
  ASSERT_TRUE(ready) << ready.error() << "\n" << gateway_log();

  auto listed = run_openclaw_cli(*manager_, {"cron", "list", "--all", "--json"});
  ASSERT_TRUE(listed) << listed.error();
  // The home is fresh, so the full listing must parse to an object whose jobs array is empty.
  auto empty = parse_json_from_mixed_output(*listed);
  ASSERT_TRUE(empty) << empty.error() << "\n" << *listed;
  ASSERT_TRUE((*empty)["jobs"].is_array()) << *listed;
  EXPECT_TRUE((*empty)["jobs"].empty());

  // With --json the add prints the created job, which is parsed next for its id.
  auto added = run_openclaw_cli(
      *manager_, {"cron", "add", "--name", "Bridge check", "--description", "from the test",
                  "--every", "30m", "--message", "Say hi", "--no-deliver", "--json"});
  ASSERT_TRUE(added) << added.error();
  auto job = parse_json_from_mixed_output(*added);
  ASSERT_TRUE(job) << job.error() << "\n" << *added;
  // The id is accepted from any of these paths, so a top-level id or one nested under job, data or
  // result all pass.
  auto id = read_string_field(*job, {"id", "job.id", "data.id", "result.id"});
  ASSERT_TRUE(id.has_value()) << *added;

  listed = run_openclaw_cli(*manager_, {"cron", "list", "--all", "--json"});
  ASSERT_TRUE(listed) << listed.error();
  auto jobs = parse_json_from_mixed_output(*listed);
  ASSERT_TRUE(jobs) << jobs.error() << "\n" << *listed;
  // Exactly one job in a fresh listing shows that the add was stored, not only echoed back.
  ASSERT_EQ((*jobs)["jobs"].size(), 1u) << *listed;
  const auto& listed_job = (*jobs)["jobs"][0];
  EXPECT_EQ(read_string_field(listed_job, {"id"}), id);
  EXPECT_EQ(read_string_field(listed_job, {"name"}), "Bridge check");
  // --every 30m must come back as 30 × 60 × 1000 = 1800000 ms, either at the top level or under
  // schedule.
  EXPECT_EQ(read_u64_field(listed_job, {"everyMs", "schedule.everyMs"}), 1800000u);
  // Only presence is checked, because the next run time depends on when the job was added.
  EXPECT_TRUE(read_u64_field(listed_job, {"nextRunAtMs", "state.nextRunAtMs"}).has_value());

  // The delete succeeds only if the id read from the add output names the stored job.
  auto deleted = run_openclaw_cli(*manager_, {"cron", "delete", *id});
  ASSERT_TRUE(deleted) << deleted.error();
}

}  // namespace
}  // namespace quillfen
