/*
 * Tests the argument checks that commands rely on: typed extraction from an Args object, parsing
 * call argument text, and reading page call messages. A parameterized suite runs each
 * ExtractionCase through the extract helper and, for rejections, checks the error kind and that
 * the message names the command, the key and a reason. Further tests cover duplicate keys at any
 * depth, a nesting limit that counts the outer object as the first level, and byte limits on
 * argument text, including strings buried inside records.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/call_args.h"
#include "app/command_table.h"

namespace quillfen {
namespace {

enum class Expect { Value, Rejected };

// One row of the parameterized suite; name becomes the test's name, so it must be a valid gtest
// identifier of letters, digits and underscores.
struct ExtractionCase {
  const char* name;
  const char* args;
  // Which extraction: "string", "boolean", "optional_string", "object".
  const char* kind;
  Expect expect;
  const char* reason;  // part of the rejection text
};

// Maps kind to the matching Args accessor and wraps its value in Json so every kind can be checked
// the same way. Any kind not listed earlier falls through to optional_string, where an absent
// value becomes a JSON null.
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
  // The double dereference unwraps the expected and then the optional inside it.
  return *value ? Json(**value) : Json(nullptr);
}

class ArgumentExtraction : public testing::TestWithParam<ExtractionCase> {};

TEST_P(ArgumentExtraction, AcceptsTheDeclaredTypeAndRejectsWithTheCommandAndKeyNamed) {
  const ExtractionCase& c = GetParam();
  Args args("some_command", Json::parse(c.args));
  auto result = extract(args, c.kind, "key");
  // Accepted cases only check success; the value itself is not compared.
  if (c.expect == Expect::Value) {
    EXPECT_TRUE(result) << result.error().message;
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CommandError::Kind::BadArguments);
  EXPECT_NE(result.error().message.find("some_command"), std::string::npos)
      << result.error().message;
  EXPECT_NE(result.error().message.find("key"), std::string::npos) << result.error().message;
  // The reason is matched as a substring, for example "missing" for an absent key or the expected
  // type name for a wrong type.
  EXPECT_NE(result.error().message.find(c.reason), std::string::npos) << result.error().message;
}

// The rows show the rules: an empty string still counts as a string, a null is rejected with
// "null" rather than as missing for required kinds, and optional_string accepts an absent key, a
// null and an empty text but rejects a number.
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
      // Uses each row's name as the test name instead of its index.
      return std::string(info.param.name);
    });

// Absent and null both read as no value, while an empty string stays a present, empty value, so
// callers can tell the cases apart.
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
  // The duplicate sits inside the settings object, so the message names both the top-level
  // argument and the inner field.
  auto nested = parse_call_args(
      "save_settings", R"({"settings": {"theme": "a", "theme": "b", "dock_side": "right"}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, CommandError::Kind::BadArguments);
  EXPECT_EQ(nested.error().message,
            "invalid args `settings` for command `save_settings`: duplicate field `theme`");

  // At the top level the duplicated key is itself the argument, so it appears in backquotes in the
  // message.
  auto top = parse_call_args("delete_task", R"({"taskId": "a", "taskId": "b"})");
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().message.find("`taskId`"), std::string::npos) << top.error().message;
  EXPECT_NE(top.error().message.find("delete_task"), std::string::npos);
}

TEST(ParseCallArgs, AcceptsTheSameKeyInDifferentObjects) {
  // Duplicates are judged per object: "id" may recur across sibling objects and array elements.
  auto args =
      parse_call_args("x", R"({"a": {"id": 1}, "b": {"id": 2}, "list": [{"id": 3}, {"id": 4}]})");
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ((*args)["list"][1]["id"], 4);
}

TEST(ParseCallArgs, RejectsTextThatIsNotAJsonObject) {
  // An array, a bare string, truncated text, empty text and a JSON null are all refused, each with
  // a message naming the command.
  for (const char* text : {"[1, 2]", "\"text\"", "{\"a\": ", "", "null"}) {
    auto args = parse_call_args("load_settings", text);
    ASSERT_FALSE(args) << text;
    EXPECT_EQ(args.error().kind, CommandError::Kind::BadArguments) << text;
    EXPECT_NE(args.error().message.find("load_settings"), std::string::npos) << text;
  }
}

// A well-formed call yields its numeric id, its command name and its argument object.
TEST(ParsePageCall, ReadsIdCommandAndArguments) {
  auto call = parse_page_call(
      R"({"id": 7, "cmd": "toggle_skill", "args": {"skillId": "a", "enabled": true}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->command, "toggle_skill");
  ASSERT_TRUE(call->args);
  EXPECT_EQ((*call->args)["enabled"], true);
}

// Omitted args become an empty object rather than a failure.
TEST(ParsePageCall, TreatsMissingArgumentsAsAnEmptyObject) {
  auto call = parse_page_call(R"({"id": 1, "cmd": "load_settings"})");
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->args);
  EXPECT_TRUE(call->args->is_object());
  EXPECT_TRUE(call->args->empty());
}

// A call with bad arguments still parses: the id and command are kept and the args member holds
// the rejection instead of a value.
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

// Text that fails to parse, lacks an id or a cmd, or has a non-string cmd yields no call at all.
TEST(ParsePageCall, IgnoresMessagesThatAreNotCalls) {
  for (const char* message :
       {"", "{}", "[]", R"({"cmd": "x"})", R"({"id": 1})", R"({"id": 1, "cmd": 5})", "not json"}) {
    EXPECT_FALSE(parse_page_call(message)) << message;
  }
}

// Arrays nested `depth` deep under "a", then another key: the shape that used to
// exhaust the stack.
std::string nested_args(std::size_t depth, const char* open = "[", const char* close = "]") {
  // For depth 2 this builds {"a": [[]], "b": 1}; the open and close parameters let other bracket
  // pairs be nested the same way.
  std::string text = R"({"a": )";
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text + R"(, "b": 1})";
}

TEST(ParseCallArgs, RejectsNestingPastTheLimitAndAcceptsItAtTheLimit) {
  // Both a little past the limit and far past it fail with the same message, naming the command
  // and the 512-level limit.
  for (std::size_t depth : {std::size_t{600}, std::size_t{50000}}) {
    auto deep = parse_call_args("rename_recent_session", nested_args(depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error().kind, CommandError::Kind::BadArguments);
    EXPECT_EQ(deep.error().message,
              "invalid args for command `rename_recent_session`: JSON nested deeper than 512 "
              "levels");
  }
  // The same shape built from objects: 50000 nested {"k": values, then as many closing braces.
  std::string objects = R"({"a": )";
  for (int i = 0; i < 50000; ++i) objects += R"({"k": )";
  objects += std::string(50000, '}') + R"(, "b": 1})";
  EXPECT_FALSE(parse_call_args("x", objects));

  // The outer object is the first level.
  EXPECT_TRUE(parse_call_args("x", nested_args(511)));
  // 511 arrays plus the outer object make 512 levels and pass; 512 arrays make 513 levels and
  // fail.
  EXPECT_FALSE(parse_call_args("x", nested_args(512)));
  // Brackets inside strings are text.
  std::string brackets(100000, '[');
  // Depth follows JSON structure, so 100000 '[' characters inside a string value add no levels.
  auto text = parse_call_args("x", R"({"a": ")" + brackets + R"("})");
  EXPECT_TRUE(text) << text.error().message;
}

// A page message nested too deep yields no call at all, unlike bad arguments in a parseable
// message, which are carried on the call.
TEST(ParsePageCall, IgnoresAMessageNestedPastTheLimit) {
  std::string message = R"({"id": 1, "cmd": "load_settings", "args": )" + nested_args(50000) + "}";
  EXPECT_FALSE(parse_page_call(message));
}

TEST(ArgumentText, LongerThanItsLimitIsRejectedNamingTheKeyAndTheLimit) {
  // Each case pairs arguments holding text one byte over a limit with the accessor call that must
  // refuse it; extract returns whether the value was accepted.
  struct Case {
    const char* name;
    Json args;
    std::function<bool(const Args&)> extract;  // true when accepted
    const char* key;
    std::size_t limit;
  };
  auto text = [](std::size_t size) { return std::string(size, 'x'); };
  const std::size_t short_limit = kMaxShortTextArgument;
  const std::size_t long_limit = kMaxLongTextArgument;
  // string and optional_string apply the short limit by default, and string with a limit argument
  // raises it. object checks every string inside the record against the long limit, at any depth
  // and including keys.
  const Case cases[] = {
      {"title", Json{{"title", text(short_limit + 1)}},
       [](const Args& a) { return a.string("title").has_value(); }, "title", short_limit},
      {"optional id", Json{{"sessionId", text(short_limit + 1)}},
       [](const Args& a) { return a.optional_string("sessionId").has_value(); }, "sessionId",
       short_limit},
      {"prompt", Json{{"prompt", text(long_limit + 1)}},
       [=](const Args& a) { return a.string("prompt", long_limit).has_value(); }, "prompt",
       long_limit},
      {"text deep in a record", Json{{"payload", {{"list", {1, {{"name", text(long_limit + 1)}}}}}}},
       [](const Args& a) { return a.object("payload").has_value(); }, "payload", long_limit},
      {"key of a record", Json{{"payload", {{text(long_limit + 1), 1}}}},
       [](const Args& a) { return a.object("payload").has_value(); }, "payload", long_limit},
  };
  for (const Case& c : cases) {
    Args args("some_command", c.args);
    EXPECT_FALSE(c.extract(args)) << c.name;
  }
  // The messages, and the largest allowed text still passes.
  Args title("rename_recent_session", Json{{"title", text(short_limit + 1)}});
  // The expected messages show the short limit as 4096 bytes and the long limit as 1048576 bytes.
  EXPECT_EQ(title.string("title").error().message,
            "invalid args `title` for command `rename_recent_session`: longer than 4096 bytes");
  Args record("create_task", Json{{"payload", {{"prompt", text(long_limit + 1)}}}});
  EXPECT_EQ(record.object("payload").error().message,
            "invalid args `payload` for command `create_task`: holds a text longer than 1048576 "
            "bytes");
  // Text exactly at each limit passes.
  Args fits("x", Json{{"title", text(short_limit)}, {"prompt", text(long_limit)},
                      {"payload", {{"prompt", text(long_limit)}}}});
  EXPECT_TRUE(fits.string("title"));
  EXPECT_TRUE(fits.string("prompt", long_limit));
  EXPECT_TRUE(fits.object("payload"));
  // The same long prompt fails without the raised limit, because string falls back to the short
  // one.
  EXPECT_FALSE(fits.string("prompt"));
}

}  // namespace
}  // namespace quillfen
