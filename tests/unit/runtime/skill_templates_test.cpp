/*
 * Tests the skill-template helpers, which take a built-in template through to an item and then to
 * a definition. A template's name and description come from its front matter, builtin_skill_items
 * turns templates into listable items, and to_embedded_skill_definitions maps an item list back
 * onto template content for installation. Table-driven cases pin the exact rules of
 * parse_front_matter_value and required_env_of. Document checks fix the order and structure of the
 * three built-in skills.
 */
#include "runtime/skill_templates.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillfen {
namespace {

// The rules these cases fix: front matter lies between a trimmed "---" line and the next one, or
// runs to the end if unclosed. The key must be followed directly by a colon, and the first match
// wins. The value is trimmed and loses every leading and trailing double quote, while single
// quotes and backslash escapes stay.
TEST(ParseFrontMatterValue, FollowsItsOwnSmallRulesRatherThanYaml) {
  struct Case {
    std::string name;
    std::string document;
    std::string key;
    std::optional<std::string> value;
  };
  // Worked example for "unbalanced quotes": from """Vid"eo" the three leading quotes and the one
  // trailing quote are stripped, which leaves Vid"eo.
  std::vector<Case> cases = {
      {"quoted value after several spaces", "---\nname:     \"Video\"\n---\n", "name", "Video"},
      {"two pairs of quotes", "---\nname: \"\"Video\"\"\n---\n", "name", "Video"},
      {"unbalanced quotes all go", "---\nname: \"\"\"Vid\"eo\"\n---\n", "name", "Vid\"eo"},
      {"no space after the colon", "---\nname:Video\n---\n", "name", "Video"},
      {"a longer key does not match", "---\nnames: A\nname: B\n---\n", "name", "B"},
      {"key only as a prefix", "---\nnamex: A\n---\n", "name", std::nullopt},
      {"no front matter", "name: A\n", "name", std::nullopt},
      {"empty document", "", "name", std::nullopt},
      {"key only after the closing line", "---\ntitle: T\n---\nname: A\n", "name", std::nullopt},
      {"indented fence and key, CRLF", "  ---  \r\n   name: A  \r\n---\r\n", "name", "A"},
      {"first match wins", "---\nname: A\nname: B\n---\n", "name", "A"},
      {"single quotes stay", "---\nname: 'A'\n---\n", "name", "'A'"},
      {"no unescaping", "---\nname: \"a\\nb\"\n---\n", "name", "a\\nb"},
      {"continuation is not joined", "---\nname: A\n  B\n---\n", "name", "A"},
      {"empty value", "---\nname:   \n---\n", "name", ""},
      {"unclosed front matter still answers", "---\nname: A", "name", "A"},
      {"unclosed and missing", "---\ntitle: A", "name", std::nullopt},
      {"a space before the colon does not match", "---\nname : A\n---\n", "name", std::nullopt},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_front_matter_value(c.document, c.key), c.value) << c.name;
  }
}

// The order matters: later tests index by position, with items[1] as image and templates()[2] as
// music.
TEST(BuiltinSkillTemplates, AreTheThreePlexmintSkillsInOrder) {
  auto templates = builtin_skill_templates();
  ASSERT_EQ(templates.size(), 3u);
  std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"plexmint-video-models", "Cmd+Shift+1", "video"},
      {"plexmint-image-models", "Cmd+Shift+2", "image"},
      {"plexmint-music-models", "Cmd+Shift+3", "music"},
  };
  for (std::size_t i = 0; i < templates.size(); ++i) {
    EXPECT_EQ(templates[i].id, std::get<0>(expected[i]));
    EXPECT_EQ(templates[i].hotkey, std::get<1>(expected[i]));
    EXPECT_EQ(templates[i].category, std::get<2>(expected[i]));
    // Every built-in uses the manual trigger and starts enabled.
    EXPECT_EQ(templates[i].trigger, "manual");
    EXPECT_TRUE(templates[i].enabled);
  }
}

TEST(BuiltinSkillTemplates, EachDocumentCarriesItsFrontMatterAndTheSectionsAnAgentNeeds) {
  struct Expect {
    std::string category;
    std::string title;
    int models;
  };
  // Model counts are the number of table rows that match the model_row regex below, per document.
  std::vector<Expect> expected = {
      {"video", "Video", 28}, {"image", "Image", 17}, {"music", "Music", 1}};
  auto templates = builtin_skill_templates();
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const std::string& doc = templates[i].content;
    const std::string& title = expected[i].title;
    // The exact opening lines pin the display name and description wording, so a changed title or
    // category breaks this prefix match.
    std::string front =
        "---\nname: Plexmint " + title +
        " Models Aggregation Skill\n"
        "description: \"Use this skill as an entry point to discover, select, and fetch "
        "specific integration parameters for all supported AI " +
        expected[i].category + " generation models.\"\nmetadata:\n";
    EXPECT_TRUE(doc.starts_with(front)) << templates[i].id;
    EXPECT_NE(doc.find(R"("requires": { "env": ["PLEXMINT_KEY"] },)"), std::string::npos);
    EXPECT_NE(doc.find(R"("homepage": "https://plexmint.ai",)"), std::string::npos);
    // Without it the runtime keys the switch by the display name, not by our id.
    EXPECT_NE(doc.find("\"skillKey\": \"" + templates[i].id + "\","), std::string::npos);

    // These fragments must appear in this order: each search starts where the previous fragment
    // was found.
    std::vector<std::string> sections = {
        "\n---\n\n# " + title + " Generation Models Integration Skill\n",
        "\n## Overview\n",
        "/api/v1/job/create",
        "\n## Available " + title + " Models\n",
        "\n## How to use a",
        "/api/skill/<model_id>",
        "Authorization: Bearer $PLEXMINT_KEY",
        "\"callback_url\"",
        "/api/v1/job/query?id=<job id>",
        "\n## Security and Behaviour\n"};
    // `at` is set to the start of the last match, not its end, so adjacent fragments may overlap
    // while the order is still enforced.
    std::size_t at = 0;
    for (const auto& section : sections) {
      std::size_t found = doc.find(section, at);
      ASSERT_NE(found, std::string::npos) << templates[i].id << " lacks " << section;
      at = found;
    }

    // A model row is a table line whose first cell is a backticked lowercase id of three
    // slash-separated parts, followed by a non-empty second cell.
    std::regex model_row(R"(\n\| `[a-z0-9.-]+/[a-z0-9.-]+/[a-z0-9-]+` \| [^|\n]+ \|)");
    auto rows = std::distance(std::sregex_iterator(doc.begin(), doc.end(), model_row),
                              std::sregex_iterator());
    EXPECT_EQ(rows, expected[i].models) << templates[i].id;
  }
}

TEST(BuiltinSkillItems, TakeNameAndDescriptionFromTheFrontMatterWithoutQuotes) {
  auto items = builtin_skill_items();
  ASSERT_EQ(items.size(), 3u);
  // The JSON key order is id, name, description, hotkey, trigger, category, enabled, keyHint. The
  // description arrives without its surrounding quotes, and keyHint is null for built-ins.
  EXPECT_EQ(to_json(items[1]).dump(),
            R"({"id":"plexmint-image-models","name":"Plexmint Image Models Aggregation Skill",)"
            R"("description":"Use this skill as an entry point to discover, select, and fetch )"
            R"(specific integration parameters for all supported AI image generation models.",)"
            R"("hotkey":"Cmd+Shift+2","trigger":"manual","category":"image","enabled":true,)"
            R"("keyHint":null})");
}

TEST(SkillItemFromTemplate, FallsBackToTheIdAndAGenericDescription) {
  // There is no front matter here, so the "name:" line in the body is ignored.
  BuiltinSkillTemplate bare{.id = "my-own-skill",
                            .hotkey = "",
                            .trigger = "manual",
                            .category = "misc",
                            .content = "# No front matter\nname: ignored\n",
                            .enabled = false};
  SkillItem item = skill_item_from_template(bare);
  // Without a front-matter name, the id's hyphens become spaces: "my-own-skill" gives "my own
  // skill".
  EXPECT_EQ(item.name, "my own skill");
  EXPECT_EQ(item.description, "Built-in OpenClaw skill");
  // The enabled flag is copied from the template, not defaulted to true.
  EXPECT_FALSE(item.enabled);
}

TEST(ToEmbeddedSkillDefinitions, KeepsListOrderAndFlagsAndSkipsItemsWithoutTemplate) {
  auto items = builtin_skill_items();
  // The list order is music, stray, video. "stray" has no template and is dropped, and music is
  // switched off.
  std::vector<SkillItem> list = {items[2], SkillItem{.id = "stray"}, items[0]};
  list[0].enabled = false;
  auto definitions = to_embedded_skill_definitions(list);
  ASSERT_EQ(definitions.size(), 2u);
  // Definitions keep the list's order rather than the template order, take their flag from the
  // item and their content from the matching template.
  EXPECT_EQ(definitions[0].id, "plexmint-music-models");
  EXPECT_FALSE(definitions[0].enabled);
  EXPECT_EQ(definitions[0].content, builtin_skill_templates()[2].content);
  EXPECT_EQ(definitions[1].id, "plexmint-video-models");
  EXPECT_TRUE(definitions[1].enabled);
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// Only a "metadata:" value inside the front matter is read, and its openclaw.requires.env array is
// returned. Missing env, unparseable metadata, metadata after the closing fence, or no front
// matter all give an empty list.
TEST(RequiredEnvOf, ReadsTheMetadataBlockOfTheFrontMatterOnly) {
  // The first case spreads metadata over indented lines with trailing commas, and it must still
  // parse.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"---\nname: a\nmetadata:\n  {\n    \"openclaw\": { \"requires\": { \"env\": [\"A_KEY\", \"B\"] }, },\n  }\n---\nbody",
       {"A_KEY", "B"}},
      {"---\nname: a\nmetadata: { \"openclaw\": { \"requires\": { \"bins\": [\"uv\"] } } }\n---\n", {}},
      {"---\nname: a\n---\nmetadata: { \"openclaw\": { \"requires\": { \"env\": [\"LATE\"] } } }\n", {}},
      {"---\nname: a\nmetadata: { not json\n---\n", {}},
      {"no front matter", {}},
  };
  for (const auto& [document, expected] : cases) {
    EXPECT_EQ(required_env_of(document), expected) << document;
  }
  // Each built-in template must declare exactly one required variable, PLEXMINT_KEY.
  for (const auto& skill_template : builtin_skill_templates()) {
    EXPECT_EQ(required_env_of(skill_template.content), std::vector<std::string>{"PLEXMINT_KEY"});
  }
}

}  // namespace
}  // namespace quillfen
