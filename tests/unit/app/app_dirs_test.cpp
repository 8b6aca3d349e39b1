/*
 * Checks how the resource and app data directories are chosen from an executable directory and an
 * environment lookup, using a temporary tree and map-backed environments.
 */
#include "app/app_dirs.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_env.h"

namespace quillfen {
namespace {

// The map is captured by copy, so the returned lookup stays valid after the argument is gone;
// names absent from the map read as unset.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResourceDir, PrefersTheEnvironmentThenTheInstalledShareDirThenResourcesBesideTheExecutable) {
  test::TempDir root;
  auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  EXPECT_EQ(resolve_resource_dir(bin, env_of({{"QUILLFEN_RESOURCE_DIR", "/opt/res"}})),
            std::filesystem::path("/opt/res"));
  // bin/resources is returned even though it was never created, as the fallback when no share
  // directory exists.
  EXPECT_EQ(resolve_resource_dir(bin, env_of({})), bin / "resources");
  std::filesystem::create_directories(root / "share" / "quillfen");
  EXPECT_EQ(resolve_resource_dir(bin, env_of({})), root / "share" / "quillfen");
  // An empty override is treated as unset, so the share directory found beside bin still wins.
  EXPECT_EQ(resolve_resource_dir(bin, env_of({{"QUILLFEN_RESOURCE_DIR", ""}})),
            root / "share" / "quillfen");
  EXPECT_EQ(resolve_resource_dir(std::nullopt, env_of({})), std::nullopt);
}

TEST(AppDataDir, IsTheIdentifierUnderTheXdgDataHome) {
  EXPECT_EQ(*resolve_app_data_dir(env_of({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}})),
            std::filesystem::path("/data/com.kelmor.tarnby-wevra"));
  EXPECT_EQ(*resolve_app_data_dir(env_of({{"HOME", "/home/u"}})),
            std::filesystem::path("/home/u/.local/share/com.kelmor.tarnby-wevra"));
  // A relative XDG_DATA_HOME is invalid and ignored.
  EXPECT_EQ(*resolve_app_data_dir(env_of({{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}})),
            std::filesystem::path("/home/u/.local/share/com.kelmor.tarnby-wevra"));
  // With neither variable set there is no directory to derive, so the result is empty.
  EXPECT_FALSE(resolve_app_data_dir(env_of({})));
}

}  // namespace
}  // namespace quillfen
