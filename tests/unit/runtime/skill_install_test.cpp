/*
 * Tests the skill-install functions against a throwaway home directory. Each test builds a
 * SkillHome, seeds files or config on disk, calls sync_embedded_skills,
 * read_embedded_skill_enabled_map or set_embedded_skill_enabled, then reads the results back from
 * disk. The tests check four things: each skill document lands at skills/<id>/SKILL.md; a config
 * switch is added only when missing; failures name the path that failed; reading leaves the config
 * file byte-for-byte unchanged.
 */
#include "runtime/skill_install.h"

#include <gtest/gtest.h>

#include "runtime/openclaw_config.h"
#include "support/test_env.h"

namespace quillfen {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// `home` is declared before `manager` so the temporary directory exists before the manager is
// built from its path, since members are initialised in declaration order. A free port keeps tests
// that run in parallel from colliding on the gateway port.
struct SkillHome {
  TempDir home;
  RuntimeManager manager = RuntimeManager::with_home(
      home.path(), RuntimeSettings{.gateway_port = test::free_port(), .port_tool = "/bin/false"});

  std::filesystem::path skills_dir() const { return manager.paths().state_dir / "skills"; }
  std::filesystem::path config_path() const {
    return embedded_openclaw_config_path(manager.paths());
  }
  // The config file is re-parsed on every call, so each assertion sees what is on disk right after
  // the last operation.
  nlohmann::json config() const { return nlohmann::json::parse(read_text(config_path())); }
};

// The third field is the switch value that sync writes when the config has no entry for that id:
// alpha on, beta off.
std::vector<EmbeddedSkillDefinition> two_definitions() {
  return {{"alpha", "---\nname: Alpha\n---\nA\n", true},
          {"beta", "---\nname: Beta\n---\nB\n", false}};
}

TEST(SyncEmbeddedSkills, WritesEachDocumentAndAddsMissingSwitches) {
  SkillHome home;
  // The stale content must be replaced, so sync overwrites existing documents rather than skipping
  // them.
  write_text(home.skills_dir() / "alpha/SKILL.md", "stale");
  ASSERT_TRUE(sync_embedded_skills(home.manager, two_definitions()));
  EXPECT_EQ(read_text(home.skills_dir() / "alpha/SKILL.md"), "---\nname: Alpha\n---\nA\n");
  EXPECT_EQ(read_text(home.skills_dir() / "beta/SKILL.md"), "---\nname: Beta\n---\nB\n");
  // No config entries existed beforehand, so both switches here come straight from the
  // definitions' flags.
  EXPECT_EQ(home.config()["skills"]["entries"], nlohmann::json::parse(R"({
      "alpha": {"enabled": true}, "beta": {"enabled": false}})"));
}

TEST(SyncEmbeddedSkills, LeavesExistingSwitchesAsTheUserSetThem) {
  SkillHome home;
  // The user has turned alpha off and given it an env, and has an unrelated "other" entry. Sync
  // may only add beta, and must keep the top-level "models" key.
  write_text(home.config_path(), R"({"models": {}, "skills": {"entries": {
      "alpha": {"enabled": false, "env": {"K": "v"}}, "other": {"enabled": true}}}})");
  ASSERT_TRUE(sync_embedded_skills(home.manager, two_definitions()));
  EXPECT_EQ(home.config()["skills"]["entries"], nlohmann::json::parse(R"({
      "alpha": {"enabled": false, "env": {"K": "v"}}, "beta": {"enabled": false},
      "other": {"enabled": true}})"));
  EXPECT_TRUE(home.config().contains("models"));
}

TEST(SyncEmbeddedSkills, NamesTheDirectoryItCouldNotCreate) {
  SkillHome home;
  // A regular file at the skills path makes creating the directory fail. The error must start with
  // the path, then ": " and the reason.
  write_text(home.skills_dir(), "a file where the directory belongs");
  auto synced = sync_embedded_skills(home.manager, two_definitions());
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().starts_with("Failed to create skills directory " +
                                         home.skills_dir().string() + ": "))
      << synced.error();

  // Second case: the skills directory now exists, but "beta" is a file. Alpha comes first, so it
  // is written before beta fails.
  std::filesystem::remove(home.skills_dir());
  write_text(home.skills_dir() / "beta", "a file where the skill directory belongs");
  synced = sync_embedded_skills(home.manager, two_definitions());
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().starts_with("Failed to create skill directory " +
                                         (home.skills_dir() / "beta").string() + ": "))
      << synced.error();
  // The skill before the failure is written; the switches are not.
  EXPECT_TRUE(std::filesystem::exists(home.skills_dir() / "alpha/SKILL.md"));
  EXPECT_FALSE(home.config().contains("skills"));
}

TEST(SyncEmbeddedSkills, NamesTheSkillFileItCouldNotWrite) {
  SkillHome home;
  // A non-empty directory sits where SKILL.md belongs, so writing the file cannot succeed.
  std::filesystem::create_directories(home.skills_dir() / "alpha/SKILL.md");
  std::filesystem::create_directories(home.skills_dir() / "alpha/SKILL.md/inside");
  auto synced = sync_embedded_skills(home.manager, two_definitions());
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().starts_with("Failed to write skill file " +
                                         (home.skills_dir() / "alpha/SKILL.md").string() + ": "))
      << synced.error();
}

TEST(ReadEmbeddedSkillEnabledMap, ReadsOnlyBooleanSwitchesAndAnswersInTheGivenOrder) {
  SkillHome home;
  // This config mixes a non-boolean "enabled" ("yes"), a bare boolean entry ("flat") and an entry
  // without "enabled" ("empty"). All of them read as false.
  write_text(home.config_path(), R"({"skills": {"entries": {
      "on": {"enabled": true}, "off": {"enabled": false}, "yes": {"enabled": "yes"},
      "flat": true, "empty": {}}}})");
  // This snapshot proves that reading the switches never rewrites the config.
  std::string before = read_text(home.config_path());
  // Results follow the requested order, not the config's. An id absent from the config ("missing")
  // gives false rather than an error.
  auto flags = read_embedded_skill_enabled_map(home.manager,
                                               {"yes", "on", "missing", "flat", "empty", "off"});
  ASSERT_TRUE(flags) << flags.error();
  std::vector<std::pair<std::string, bool>> expected = {{"yes", false},     {"on", true},
                                                        {"missing", false}, {"flat", false},
                                                        {"empty", false},   {"off", false}};
  EXPECT_EQ(*flags, expected);
  EXPECT_EQ(read_text(home.config_path()), before);
}

TEST(ReadEmbeddedSkillEnabledMap, WithoutSkillsEverySkillIsOff) {
  SkillHome home;
  // "skills" is an array rather than an object. The read still succeeds and reports every
  // requested id as off.
  write_text(home.config_path(), R"({"models": {}, "skills": []})");
  auto flags = read_embedded_skill_enabled_map(home.manager, {"alpha"});
  ASSERT_TRUE(flags) << flags.error();
  EXPECT_EQ(*flags, (std::vector<std::pair<std::string, bool>>{{"alpha", false}}));
}

TEST(SetEmbeddedSkillEnabled, KeepsTheEntrysKeyAndReplacesANonObjectEntry) {
  SkillHome home;
  // Alpha carries extra keys that must survive the change; gamma is a plain string rather than an
  // object.
  write_text(home.config_path(), R"({"skills": {"entries": {
      "alpha": {"enabled": true, "apiKey": "k", "env": {"PLEXMINT_KEY": "p"}},
      "beta": {"enabled": true}, "gamma": "on"}}})");
  // Flipping alpha changes only its "enabled" and keeps apiKey and env. Gamma's string is replaced
  // by {"enabled": true}, and beta is untouched.
  ASSERT_TRUE(set_embedded_skill_enabled(home.manager, "alpha", false));
  ASSERT_TRUE(set_embedded_skill_enabled(home.manager, "gamma", true));
  EXPECT_EQ(home.config()["skills"]["entries"], nlohmann::json::parse(R"({
      "alpha": {"enabled": false, "apiKey": "k", "env": {"PLEXMINT_KEY": "p"}},
      "beta": {"enabled": true}, "gamma": {"enabled": true}})"));
}

}  // namespace
}  // namespace quillfen
