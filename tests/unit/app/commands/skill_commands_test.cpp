/*
 * Tests the skill commands for listing, toggling, keys and running, and also the state's skills
 * member directly. The state is built as at each start, with all builtin skills enabled in memory.
 * Enabled switches and keys persist in the embedded OpenClaw config under skills.entries. Toggling
 * also writes each template's SKILL.md under the state dir. Tests cover absent or non-boolean
 * switches, an unreachable config, unknown ids, persistence across a restart, key storage that
 * returns only a hint, and the run_skill messages.
 */
#include "app/commands/skill_commands.h"

#include "unit/app/commands/call_command.h"

#include <gtest/gtest.h>

#include "app/core_state.h"
#include "runtime/skill_templates.h"
#include "runtime/openclaw_config.h"
#include "support/fake_app_handle.h"
#include "support/test_env.h"
#include "unit/runtime/fake_runtime.h"

namespace quillfen {
namespace {

using test::read_text;
using test::write_text;

// Ids of the three builtin skills.
constexpr const char* kVideo = "plexmint-video-models";
constexpr const char* kImage = "plexmint-image-models";
constexpr const char* kMusic = "plexmint-music-models";

struct SkillCommands : testing::Test {
  test::TempDir home;
  RuntimeSettings settings{.gateway_port = test::free_port(), .port_tool = "/bin/false"};
  // fresh_state reads home and settings, which are declared above and so are already initialized
  // here.
  std::unique_ptr<CoreState> state = fresh_state();

  // What the shell builds at every start.
  std::unique_ptr<CoreState> fresh_state() {
    return std::make_unique<CoreState>(RuntimeManager::with_home(home.path(), settings),
                                       builtin_skill_items());
  }
  std::filesystem::path config_path() const {
    // Derived from home rather than from state, so it stays valid after state is replaced.
    return embedded_openclaw_config_path(RuntimePaths::from_home(home.path()));
  }
  // Reduces skills to id → enabled, so comparisons ignore list order.
  std::map<std::string, bool> flags(const std::vector<SkillItem>& skills) const {
    std::map<std::string, bool> result;
    for (const auto& skill : skills) result[skill.id] = skill.enabled;
    return result;
  }

  CommandResult call(const std::string& command, const Json& args) {
    CommandTable table;
    register_skill_commands(table);
    return test::call_command(table, *state, std::make_shared<test::FakeAppHandle>(), command, args);
  }
};

TEST_F(SkillCommands, ListingWithoutSkillSwitchesReportsEverySkillDisabled) {
  // With a config lacking any skills section, every skill reads as disabled rather than keeping
  // the in-memory default.
  write_text(config_path(), R"({"models": {}})");
  auto skills = state->skills.list(state->runtime);
  ASSERT_EQ(skills.size(), 3u);
  for (const auto& skill : skills) EXPECT_FALSE(skill.enabled) << skill.id;
}

TEST_F(SkillCommands, ListingReadsTheSwitchesOfTheConfiguration) {
  // Only a literal true enables a skill; the string "yes" counts as disabled.
  write_text(config_path(), R"({"skills": {"entries": {
      "plexmint-video-models": {"enabled": true},
      "plexmint-image-models": {"enabled": "yes"},
      "plexmint-music-models": {"enabled": false}}}})");
  auto listed = call("list_skills", Json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["id"], kVideo);
  EXPECT_EQ((*listed)[0]["enabled"], true);
  EXPECT_EQ((*listed)[1]["enabled"], false);
  EXPECT_EQ((*listed)[2]["enabled"], false);
}

TEST_F(SkillCommands, AnUnreadableConfigurationLeavesTheFlagsInMemory) {
  // A state dir that cannot be created makes the configuration unreachable.
  write_text(home.path() / ".quillfen", "not a directory");
  auto skills = state->skills.list(state->runtime);
  EXPECT_EQ(flags(skills),
            (std::map<std::string, bool>{{kVideo, true}, {kImage, true}, {kMusic, true}}));
}

TEST_F(SkillCommands, TogglingInstallsTheDocumentsAndWritesTheOneSwitch) {
  // With no config yet, toggling creates it, sets the one switch, and installs every template's
  // document, not only the toggled skill's.
  auto toggled = state->skills.toggle(state->runtime, kImage, false);
  ASSERT_TRUE(toggled) << toggled.error();
  EXPECT_EQ(flags(*toggled),
            (std::map<std::string, bool>{{kVideo, true}, {kImage, false}, {kMusic, true}}));
  auto skills_dir = RuntimePaths::from_home(home.path()).state_dir / "skills";
  for (const auto& skill_template : builtin_skill_templates()) {
    EXPECT_EQ(read_text(skills_dir / skill_template.id / "SKILL.md"), skill_template.content);
  }
  auto config = nlohmann::json::parse(read_text(config_path()));
  // The entry for the toggled skill holds just its enabled flag.
  EXPECT_EQ(config["skills"]["entries"][kImage], (nlohmann::json{{"enabled", false}}));
}

TEST_F(SkillCommands, TogglingAnUnknownIdFailsAndChangesNothing) {
  write_text(config_path(), R"({"models": {}})");
  std::string before = read_text(config_path());
  // plexmint-video is a prefix of a real id but does not match it; ids compare exactly.
  auto toggled = call("toggle_skill", Json{{"skillId", "plexmint-video"}, {"enabled", false}});
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().message, "Unknown skill id: plexmint-video");
  // On failure the config text is unchanged, no skills dir is created, and the in-memory flag
  // stays true.
  EXPECT_EQ(read_text(config_path()), before);
  EXPECT_FALSE(std::filesystem::exists(RuntimePaths::from_home(home.path()).state_dir / "skills"));
  EXPECT_TRUE(state->skills.items()[0].enabled);
}

TEST_F(SkillCommands, ToggleNeedsABooleanFlag) {
  // The string "false" is rejected as BadArguments rather than converted.
  auto toggled = call("toggle_skill", Json{{"skillId", kVideo}, {"enabled", "false"}});
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().kind, CommandError::Kind::BadArguments);
}

TEST_F(SkillCommands, ADisabledSkillStaysDisabledAfterARestart) {
  // After the restart, sync must read music's false from the config instead of overwriting it with
  // the in-memory true.
  ASSERT_TRUE(state->skills.sync(state->runtime));
  ASSERT_TRUE(state->skills.toggle(state->runtime, kMusic, false));

  state = fresh_state();  // all enabled again in memory, as at every start
  ASSERT_TRUE(state->skills.sync(state->runtime));
  EXPECT_EQ(flags(state->skills.list(state->runtime)),
            (std::map<std::string, bool>{{kVideo, true}, {kImage, true}, {kMusic, false}}));
}

TEST_F(SkillCommands, TheStartupSyncReportsItsFailureOnStandardError) {
  write_text(home.path() / ".quillfen", "not a directory");
  // Captures stderr around sync to check that the printed line carries the same text as the
  // returned error.
  testing::internal::CaptureStderr();
  auto synced = state->skills.sync(state->runtime);
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(synced);
  EXPECT_EQ(printed, "Failed to sync embedded skills: " + synced.error() + "\n");
}

TEST_F(SkillCommands, ASkillKeyIsStoredInTheSkillsEnvAndOnlyItsHintComesBack) {
  // Unsets PLEXMINT_KEY for this test, so a value inherited from the shell cannot make skills
  // eligible.
  test::ScopedEnv no_inherited_key("PLEXMINT_KEY", std::nullopt);
  ASSERT_TRUE(state->skills.sync(state->runtime));
  auto listed = call("list_skills", Json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  // Without a key, the image skill is ineligible, and its missing list names the variable as
  // env:PLEXMINT_KEY.
  EXPECT_EQ((*listed)[1]["eligible"], false);
  EXPECT_EQ((*listed)[1]["missing"], (Json{"env:PLEXMINT_KEY"}));
  EXPECT_EQ((*listed)[1]["keyHint"], nullptr);

  // Surrounding spaces are trimmed before storing. The answer carries only the hint pk-…c0de, and
  // its dump is checked not to contain the key text.
  auto saved = call("set_skill_key", Json{{"skillId", kImage}, {"key", " pk-secret-key-c0de "}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["id"], kImage);
  EXPECT_EQ((*saved)["eligible"], true);
  EXPECT_EQ((*saved)["missing"], Json::array());
  EXPECT_EQ((*saved)["keyHint"], "pk-…c0de");
  EXPECT_EQ(saved->dump().find("secret"), std::string::npos);
  auto config = nlohmann::json::parse(read_text(config_path()));
  EXPECT_EQ(config["skills"]["entries"][kImage],
            (nlohmann::json{{"enabled", true}, {"env", {{"PLEXMINT_KEY", "pk-secret-key-c0de"}}}}));
  // The other skills still lack their key.
  EXPECT_EQ((*call("list_skills", Json::object()))[0]["eligible"], false);

  // Switching the skill keeps its key; clearing it removes only the key.
  ASSERT_TRUE(state->skills.toggle(state->runtime, kImage, false));
  config = nlohmann::json::parse(read_text(config_path()));
  EXPECT_EQ(config["skills"]["entries"][kImage]["env"]["PLEXMINT_KEY"], "pk-secret-key-c0de");
  // A null key removes only the env entry; the enabled flag stays as it was.
  auto cleared = call("set_skill_key", Json{{"skillId", kImage}, {"key", nullptr}});
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ((*cleared)["keyHint"], nullptr);
  EXPECT_EQ((*cleared)["missing"], (Json{"env:PLEXMINT_KEY"}));
  config = nlohmann::json::parse(read_text(config_path()));
  EXPECT_EQ(config["skills"]["entries"][kImage], (nlohmann::json{{"enabled", false}}));

  // An unknown id gives the same message as toggle does.
  EXPECT_EQ(call("set_skill_key", Json{{"skillId", "nope"}, {"key", "k"}}).error().message,
            "Unknown skill id: nope");
}

TEST_F(SkillCommands, AKeyInTheEnvironmentMakesTheSkillUsable) {
  // A key in the process environment makes every skill eligible with nothing missing. The hint
  // stays absent because no key is stored in the config.
  test::ScopedEnv inherited_key("PLEXMINT_KEY", "from-the-environment");
  auto skills = state->skills.list(state->runtime);
  for (const auto& skill : skills) {
    EXPECT_EQ(skill.eligible, true) << skill.id;
    EXPECT_TRUE(skill.missing.empty()) << skill.id;
    EXPECT_EQ(skill.key_hint, std::nullopt) << skill.id;
  }
}

TEST_F(SkillCommands, RunSkillAnswersAMessageForEveryCase) {
  // An unknown id gets the disabled message, so run_skill does not tell unknown ids apart from
  // disabled ones.
  EXPECT_EQ(call("run_skill", Json{{"skillId", "nope"}}).value(),
            "Skill nope is disabled. Enable it from the Skills page first.");
  // An enabled skill with no runtime installed gets the unavailable message.
  EXPECT_EQ(call("run_skill", Json{{"skillId", kVideo}}).value(),
            "Skill plexmint-video-models is unavailable until the OpenClaw runtime is installed.");

  test::FakeRuntime runtime(home.path() / "fake");
  // Installing the fake runtime into runtime_dir moves the answer to queued.
  runtime.install(RuntimePaths::from_home(home.path()).runtime_dir);
  EXPECT_EQ(call("run_skill", Json{{"skillId", kVideo}}).value(),
            "Skill plexmint-video-models is queued against the OpenClaw runtime.");
  // A switched-off skill is refused, even with the runtime installed.
  ASSERT_TRUE(state->skills.toggle(state->runtime, kVideo, false));
  EXPECT_EQ(call("run_skill", Json{{"skillId", kVideo}}).value(),
            "Skill plexmint-video-models is disabled. Enable it from the Skills page first.");
}

}  // namespace
}  // namespace quillfen
