#include <gtest/gtest.h>

#include "app/call_args.h"
#include "app/command_table.h"

namespace quillfen {
namespace {

enum class Expect { Value, Rejected };

struct ExtractionCase {
  const char* name;
  const char* args;
  // Which extraction: "string", "boolean", "optional_string", "object".
  const char* kind;
  Expect expect;
  const char* reason;  // part of the rejection text
};

std::expected<Json, CommandError> extract(const Args& args, const std::string& kind,
                                          const std::string& key) {
  auto as_json = [](auto result) -> std::expected<Json, CommandError> {
    if (!result) return std::unexpected(result.error());
    return Json(*result);
  };
  if (kind == "string") return as_json(args.string(key));
  if (kind == "boolean") return as_json(args.boolean(key));
  if (kind == "object") return as_json(args.object(key));
  auto value = args.optional_string(key);
  if (!value) return std::unexpected(value.error());
  return *value ? Json(**value) : Json(nullptr);
}

class ArgumentExtraction : public testing::TestWithParam<ExtractionCase> {};

TEST_P(ArgumentExtraction, AcceptsTheDeclaredTypeAndRejectsWithTheCommandAndKeyNamed) {
  const ExtractionCase& c = GetParam();
  Args args("some_command", Json::parse(c.args));
  auto result = extract(args, c.kind, "key");
  if (c.expect == Expect::Value) {
    EXPECT_TRUE(result) << result.error().message;
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CommandError::Kind::BadArguments);
  EXPECT_NE(result.error().message.find("some_command"), std::string::npos)
      << result.error().message;
  EXPECT_NE(result.error().message.find("key"), std::string::npos) << result.error().message;
  EXPECT_NE(result.error().message.find(c.reason), std::string::npos) << result.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentExtraction,
    testing::Values(
        ExtractionCase{"string_present", R"({"key": "x"})", "string", Expect::Value, ""},
        ExtractionCase{"empty_string_is_a_string", R"({"key": ""})", "string", Expect::Value, ""},
        ExtractionCase{"string_missing", R"({})", "string", Expect::Rejected, "missing"},
        ExtractionCase{"string_null", R"({"key": null})", "string", Expect::Rejected, "null"},
        ExtractionCase{"string_given_number", R"({"key": 5})", "string", Expect::Rejected,
                       "string"},
        ExtractionCase{"string_given_object", R"({"key": {}})", "string", Expect::Rejected,
                       "string"},
        ExtractionCase{"boolean_present", R"({"key": false})", "boolean", Expect::Value, ""},
        ExtractionCase{"boolean_missing", R"({"other": true})", "boolean", Expect::Rejected,
                       "missing"},
        ExtractionCase{"boolean_null", R"({"key": null})", "boolean", Expect::Rejected, "null"},
        ExtractionCase{"boolean_given_string", R"({"key": "true"})", "boolean", Expect::Rejected,
                       "boolean"},
        ExtractionCase{"boolean_given_number", R"({"key": 1})", "boolean", Expect::Rejected,
                       "boolean"},
        ExtractionCase{"object_present", R"({"key": {"a": 1}})", "object", Expect::Value, ""},
        ExtractionCase{"object_missing", R"({})", "object", Expect::Rejected, "missing"},
        ExtractionCase{"object_null", R"({"key": null})", "object", Expect::Rejected, "null"},
        ExtractionCase{"object_given_array", R"({"key": []})", "object", Expect::Rejected,
                       "object"},
        ExtractionCase{"session_absent", R"({})", "optional_string", Expect::Value, ""},
        ExtractionCase{"session_null", R"({"key": null})", "optional_string", Expect::Value, ""},
        ExtractionCase{"session_empty", R"({"key": ""})", "optional_string", Expect::Value, ""},
        ExtractionCase{"session_present", R"({"key": "1700000000000"})", "optional_string",
                       Expect::Value, ""},
        ExtractionCase{"session_given_number", R"({"key": 17})", "optional_string",
                       Expect::Rejected, "string"}),
    [](const testing::TestParamInfo<ExtractionCase>& info) {
      return std::string(info.param.name);
    });

TEST(OptionalString, TellsNoConversationFromAGivenOneIncludingAnEmptyText) {
  Args absent("send_chat", Json::parse(R"({"prompt": "hi"})"));
  Args null("send_chat", Json::parse(R"({"prompt": "hi", "sessionId": null})"));
  Args empty("send_chat", Json::parse(R"({"prompt": "hi", "sessionId": ""})"));
  Args given("send_chat", Json::parse(R"({"prompt": "hi", "sessionId": "42"})"));
  EXPECT_EQ(*absent.optional_string("sessionId"), std::nullopt);
  EXPECT_EQ(*null.optional_string("sessionId"), std::nullopt);
  EXPECT_EQ(*empty.optional_string("sessionId"), std::optional<std::string>(""));
  EXPECT_EQ(*given.optional_string("sessionId"), std::optional<std::string>("42"));
}

TEST(ParseCallArgs, RejectsAKeyGivenTwiceNamingTheArgumentAndTheField) {
  auto nested = parse_call_args(
      "save_settings", R"({"settings": {"theme": "a", "theme": "b", "dock_side": "right"}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, CommandError::Kind::BadArguments);
  EXPECT_EQ(nested.error().message,
            "invalid args `settings` for command `save_settings`: duplicate field `theme`");

  auto top = parse_call_args("delete_task", R"({"taskId": "a", "taskId": "b"})");
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().message.find("`taskId`"), std::string::npos) << top.error().message;
  EXPECT_NE(top.error().message.find("delete_task"), std::string::npos);
}

TEST(ParseCallArgs, AcceptsTheSameKeyInDifferentObjects) {
  auto args =
      parse_call_args("x", R"({"a": {"id": 1}, "b": {"id": 2}, "list": [{"id": 3}, {"id": 4}]})");
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ((*args)["list"][1]["id"], 4);
}

TEST(ParseCallArgs, RejectsTextThatIsNotAJsonObject) {
  for (const char* text : {"[1, 2]", "\"text\"", "{\"a\": ", "", "null"}) {
    auto args = parse_call_args("load_settings", text);
    ASSERT_FALSE(args) << text;
    EXPECT_EQ(args.error().kind, CommandError::Kind::BadArguments) << text;
    EXPECT_NE(args.error().message.find("load_settings"), std::string::npos) << text;
  }
}

TEST(ParsePageCall, ReadsIdCommandAndArguments) {
  auto call = parse_page_call(
      R"({"id": 7, "cmd": "toggle_skill", "args": {"skillId": "a", "enabled": true}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->command, "toggle_skill");
  ASSERT_TRUE(call->args);
  EXPECT_EQ((*call->args)["enabled"], true);
}

TEST(ParsePageCall, TreatsMissingArgumentsAsAnEmptyObject) {
  auto call = parse_page_call(R"({"id": 1, "cmd": "load_settings"})");
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->args);
  EXPECT_TRUE(call->args->is_object());
  EXPECT_TRUE(call->args->empty());
}

TEST(ParsePageCall, CarriesTheRejectionOfBadArgumentsToTheCall) {
  auto duplicate = parse_page_call(
      R"({"id": 2, "cmd": "save_settings", "args": {"settings": {"theme": "a", "theme": "b"}}})");
  ASSERT_TRUE(duplicate);
  ASSERT_FALSE(duplicate->args);
  EXPECT_NE(duplicate->args.error().message.find("duplicate field `theme`"), std::string::npos);

  auto not_object = parse_page_call(R"({"id": 3, "cmd": "load_settings", "args": [1]})");
  ASSERT_TRUE(not_object);
  EXPECT_FALSE(not_object->args);
}

TEST(ParsePageCall, IgnoresMessagesThatAreNotCalls) {
  for (const char* message :
       {"", "{}", "[]", R"({"cmd": "x"})", R"({"id": 1})", R"({"id": 1, "cmd": 5})", "not json"}) {
    EXPECT_FALSE(parse_page_call(message)) << message;
  }
}

}  // namespace
}  // namespace quillfen
