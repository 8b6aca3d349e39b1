/*
 * Checks the bridge to the OpenClaw command line: pulling the first JSON document out of output
 * mixed with log lines, reading unsigned integer and string fields by dotted paths, and running
 * the executable through a RuntimeManager. The fast extractor is compared with a slice-by-slice
 * reference on randomly generated fragment soup, both alone and wrapped around realistic
 * documents, so it must give the same value and the same error text. The RunOpenClawCli fixture
 * writes a shell script at the manager's openclaw executable path before each call. Tests use it
 * to control stdout, stderr and exit status, and to observe the arguments, environment, input and
 * config file the child receives.
 */
#include "runtime/cli_bridge.h"

#include <gtest/gtest.h>

#include <random>

#include "runtime/openclaw_config.h"
#include "support/mixed_output_reference.h"
#include "support/test_env.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::TempDir;
using test::write_text;

// One table row: name labels assertion failures, and text is the whole command output handed to
// the parser.
struct MixedCase {
  const char* name;
  std::string text;
  std::optional<const char*> expected;  // JSON text, or none for "no payload"
};

TEST(ParseJsonFromMixedOutput, FindsTheDocumentAmongLogLines) {
  // The rows pin the selection rule. The earliest span that parses as one JSON value wins, and
  // brackets inside strings do not count. A tag such as [gateway], or a span whose brackets
  // mismatch, is passed over for a later span.
  const MixedCase cases[] = {
      {"plain document", "{\"a\": 1}\n", "{\"a\": 1}"},
      {"a scalar on its own", "  42 ", "42"},
      {"log, object, log", "[gateway] starting\n{\"jobs\": []}\nConfig warnings: none\n",
       "{\"jobs\": []}"},
      {"an unmatched brace inside a string",
       "log line\n{\"message\": \"oops }\", \"n\": [1, 2]}\ntrailer",
       "{\"message\": \"oops }\", \"n\": [1, 2]}"},
      {"two objects on separate lines", "{\"first\": 1}\n{\"second\": 2}", "{\"first\": 1}"},
      {"a bracketed tag before an array", "[info] result:\n[1, [2], {\"x\": []}]\ndone",
       "[1, [2], {\"x\": []}]"},
      {"mismatched brackets are skipped", "x {\"a\": [1}] {\"b\": 2}", "{\"b\": 2}"},
      {"an empty array in a log line comes first", "[] then {\"a\": 1}", "[]"},
      {"nothing parses", "[gateway] ready (pid 7) {oops", std::nullopt},
      {"no brackets at all", "plain text", std::nullopt},
  };
  for (const MixedCase& c : cases) {
    auto parsed = parse_json_from_mixed_output(c.text);
    // The parser's error is streamed so a failing row shows why parsing gave up. Values are
    // compared as parsed JSON, so spacing in the expected text does not matter.
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(*parsed, json::parse(*c.expected)) << c.name;
    } else {
      // Every no-payload row must give this exact message, which is distinct from the empty-output
      // message tested below.
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), "No JSON payload found in OpenClaw output") << c.name;
    }
  }
}

TEST(ParseJsonFromMixedOutput, ReportsEmptyOutput) {
  // Text made only of white space counts as empty output, not as text without a payload. The third
  // input holds the Unicode ideographic space and no-break space, so the blank check must treat
  // non-ASCII white space as blank.
  for (const char* text : {"", " \n\t ", "\u3000\u00a0"}) {
    auto parsed = parse_json_from_mixed_output(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "OpenClaw command returned empty output");
  }
}

// Inputs built from JSON-ish fragments, so that openers, closers, strings and escapes
// collide in every way.
std::string generated_output(std::mt19937& random) {
  // The fragments mix half-open strings, lone backslashes, an incomplete unicode escape, a control
  // byte, leading zeros and a trailing comma with complete small documents.
  static const char* fragments[] = {
      "{",
      "}",
      "[",
      "]",
      "\"",
      "\"a\"",
      ":",
      ",",
      " ",
      "\n",
      "1",
      "-",
      "0.5",
      "e3",
      "true",
      "null",
      "\\",
      "\\\"",
      "x",
      "[gw]",
      "{}",
      "[]",
      "\"}\"",
      "\"]\"",
      "\"k\":",
      "\\u00e9",
      "\u00e9",
      "\t",
      "fals",
      "\"\\u12\"",
      "{\"a\":[1,{\"b\":\"}\"}]}",
      "[1,2,]",
      "\x01",
      "01",
  };
  // Lengths run from 0 to 24 fragments; a length of zero yields an empty string, which exercises
  // the empty-output path.
  std::uniform_int_distribution<int> length(0, 24);
  // uniform_int_distribution bounds are inclusive, so the upper bound is the last index and every
  // fragment can be picked.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  std::string text;
  for (int n = length(random); n > 0; --n) text += fragments[pick(random)];
  return text;
}

TEST(ParseJsonFromMixedOutput, AgreesWithTryingEverySliceOnGeneratedOutput) {
  // A fixed seed gives the same inputs on every run with a given standard library, so a failure
  // reproduces and the found count below stays stable.
  std::mt19937 random(20261212);
  int found = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text = generated_output(random);
    auto fast = parse_json_from_mixed_output(text);
    auto slices = test::parse_json_from_mixed_output_by_slices(text);
    // The generated input is streamed, so any disagreement prints the exact text that caused it.
    ASSERT_EQ(fast.has_value(), slices.has_value()) << text;
    if (fast) {
      ++found;
      ASSERT_EQ(*fast, *slices) << text;
    } else {
      // Failures must agree on the message too, so the empty-output and no-payload outcomes split
      // the same way in both implementations.
      ASSERT_EQ(fast.error(), slices.error()) << text;
    }
  }
  // The generator must reach both outcomes often, or the comparison proves little.
  EXPECT_GT(found, 3000);
  // 3000 and 27000 are a tenth and nine tenths of the 30000 inputs.
  EXPECT_LT(found, 27000);
}

// Each input puts one valid document between two blocks of noise. The noise may itself hold an
// earlier document, so the test checks agreement with the reference, not equality with the
// embedded document.
TEST(ParseJsonFromMixedOutput, AgreesWithTryingEverySliceAroundRealDocuments) {
  std::mt19937 random(42);
  const char* documents[] = {
      R"({"jobs":[{"id":"3938e00a","state":{"nextRunAtMs":1797152400000}}],"total":1})",
      R"({"id":"x","description":"brace } and bracket ] inside","n":[]})",
      R"([{"a":"\"quoted\" [not] {json}"},[],{}])",
  };
  for (int i = 0; i < 3000; ++i) {
    // i % 3 cycles through the three documents in turn.
    std::string text =
        generated_output(random) + "\n" + documents[i % 3] + "\n" + generated_output(random);
    auto fast = parse_json_from_mixed_output(text);
    auto slices = test::parse_json_from_mixed_output_by_slices(text);
    ASSERT_EQ(fast.has_value(), slices.has_value()) << text;
    // Only values are compared here; error texts are checked in the test above.
    if (fast) ASSERT_EQ(*fast, *slices) << text;
  }
}

TEST(ReadU64Field, TakesTheFirstPathWithAnUnsignedInteger) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::string> paths;
    std::optional<std::uint64_t> expected;
  };
  // The rows show the rules. Paths are tried in order, and each one is split on dots into object
  // keys; array indexes and dotted key names are not matched. A value counts only if it is a
  // non-negative JSON integer with no fraction or exponent, or a string of digits with at most a
  // leading plus. It must also fit in 64 bits; anything else moves on to the next path.
  const Case cases[] = {
      {"a decimal string", R"({"a": {"b": "17"}, "c": 3})", {"a.b", "c"}, 17},
      {"a negative number is skipped", R"({"a": {"b": -1}, "c": 3})", {"a.b", "c"}, 3},
      {"a fraction is skipped", R"({"a": {"b": 1.5}, "c": 3})", {"a.b", "c"}, 3},
      {"a number with an exponent is skipped", R"({"a": 1e3, "c": 3})", {"a", "c"}, 3},
      {"1.0 is not an integer", R"({"a": 1.0})", {"a"}, std::nullopt},
      {"the largest value", R"({"a": 18446744073709551615})", {"a"}, 18446744073709551615ull},
      {"beyond 64 bits",
       R"({"a": 18446744073709551616, "b": "18446744073709551616"})",
       {"a", "b"},
       std::nullopt},
      {"a leading plus", R"({"a": "+0042"})", {"a"}, 42},
      {"only a plus", R"({"a": "+"})", {"a"}, std::nullopt},
      {"white space in the string", R"({"a": " 4", "b": "4 "})", {"a", "b"}, std::nullopt},
      {"a signed string", R"({"a": "-4"})", {"a"}, std::nullopt},
      {"booleans, null, objects, arrays",
       R"({"a": true, "b": null, "c": {}, "d": [1]})",
       {"a", "b", "c", "d"},
       std::nullopt},
      {"arrays are not indexed", R"({"a": [5]})", {"a.0"}, std::nullopt},
      {"a path through a non-object", R"({"a": 5})", {"a.b", "a"}, 5},
      {"keys are compared literally", R"({"a.b": 1, "a": {"b": 2}})", {"a.b"}, 2},
      {"zero", R"({"job": {"id": 0}})", {"id", "job.id"}, 0},
      {"no path matches", R"({"a": 1})", {"b", "c.d"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // read_u64_field returns an optional, so nullopt in a row means no path yielded a value.
    EXPECT_EQ(read_u64_field(json::parse(c.value), c.paths), c.expected) << c.name;
  }
}

TEST(ReadStringField, TakesTheFirstPathWithNonBlankText) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::string> paths;
    std::optional<std::string> expected;
  };
  // A string counts unless it is empty or all white space, and it is returned untrimmed. A number
  // is returned as written in the JSON text, and every other type is skipped. The first path in
  // the list that yields a value wins.
  const Case cases[] = {
      {"blank text is skipped", R"({"a": "  ", "b": "x"})", {"a", "b"}, "x"},
      {"text is not trimmed", R"({"a": " x "})", {"a"}, " x "},
      {"an integer as written", R"({"a": 42})", {"a"}, "42"},
      {"a fraction as written", R"({"a": 1.5})", {"a"}, "1.5"},
      {"a negative number", R"({"a": -7})", {"a"}, "-7"},
      {"an empty string is skipped", R"({"a": "", "b": {"c": "deep"}})", {"a", "b.c"}, "deep"},
      {"booleans, null, objects, arrays are skipped",
       R"({"a": false, "b": null, "c": {"d": 1}, "e": ["x"]})",
       {"a", "b", "c", "e"},
       std::nullopt},
      {"the first matching path wins", R"({"id": "1", "job": {"id": "2"}})", {"job.id", "id"}, "2"},
      {"a missing path", R"({})", {"a"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_string_field(json::parse(c.value), c.paths), c.expected) << c.name;
  }
}

class RunOpenClawCli : public ::testing::Test {
 protected:
  // home is declared before manager, so it is already constructed when its path is passed to
  // with_home.
  RunOpenClawCli() : manager(RuntimeManager::with_home(home.path(), settings())) {}

  // Fresh free ports keep this runtime's gateway and control ports from colliding with something
  // already listening.
  static RuntimeSettings settings() {
    RuntimeSettings result;
    result.gateway_port = test::free_port();
    result.control_port = test::free_port();
    return result;
  }

  // The stand-in for OpenClaw: a shell script body.
  void fake_openclaw(const std::string& body) {
    // The true argument makes the script executable. Tests may call this again to replace the
    // script within one test.
    write_text(manager.paths().openclaw_executable, "#!/bin/sh\n" + body, true);
  }

  TempDir home;
  RuntimeManager manager;
};

TEST_F(RunOpenClawCli, ReturnsStandardOutputUntrimmedOnSuccess) {
  // stderr is ignored because stdout is not blank. stdout comes back byte for byte, with its
  // leading spaces and trailing blank line.
  fake_openclaw("printf '  {\"ok\": true}\\n\\n'; echo 'warning' >&2\n");
  auto output = run_openclaw_cli(manager, {"cron", "list", "--json"});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, "  {\"ok\": true}\n\n");
}

TEST_F(RunOpenClawCli, SucceedsWithStandardErrorWhenStandardOutputIsBlank) {
  // stdout holds only white space, so stderr is returned in its place, also untrimmed.
  fake_openclaw("printf ' \\n'; printf ' {\"id\": \"j\"}\\n' >&2\n");
  auto output = run_openclaw_cli(manager, {"cron", "add"});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, " {\"id\": \"j\"}\n");
}

TEST_F(RunOpenClawCli, SucceedsWithEmptyTextWhenNothingIsPrinted) {
  fake_openclaw("exit 0\n");
  auto output = run_openclaw_cli(manager, {"cron", "delete", "x"});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, "");
}

TEST_F(RunOpenClawCli, FailureTextsPreferTrimmedStandardErrorThenStandardOutputThenTheStatus) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  };
  // Failure messages are trimmed, unlike success output. With no text on either stream, the
  // message names the command and its exit status. A death by signal has no exit status, so it
  // reads unknown.
  const Case cases[] = {
      {"stderr over stdout", "echo out; printf '\\n  unknown cron job id  \\n' >&2; exit 1",
       "unknown cron job id"},
      {"stdout when stderr is blank", "printf '  Error: x\\n'; echo ' ' >&2; exit 1", "Error: x"},
      {"status 2 without output", "exit 2", "openclaw cron enable abc exited with status 2"},
      {"ended by a signal", "kill -9 $$", "openclaw cron enable abc exited with status unknown"},
  };
  for (const Case& c : cases) {
    // Every row rewrites the script and uses the same arguments, so the status message is
    // predictable.
    fake_openclaw(std::string(c.body) + "\n");
    auto output = run_openclaw_cli(manager, {"cron", "enable", "abc"});
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error(), c.expected) << c.name;
  }
}

TEST_F(RunOpenClawCli, ReportsARuntimeThatCannotBeStarted) {
  // No script has been written, so the executable is missing and the error quotes the full command
  // followed by the system message.
  auto output = run_openclaw_cli(manager, {"cron", "list", "--json"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(),
            "Failed to execute openclaw cron list --json: No such file or directory");
}

TEST_F(RunOpenClawCli, PassesArgumentsVerbatimWithTheRuntimeEnvironmentAndEmptyInput) {
  // The script prints each argument in angle brackets, then the PATH, state directory and config
  // path it sees. It then prints NO_COLOR and the token's length, and finally whatever arrives on
  // stdin.
  fake_openclaw(
      "for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo\n"
      "echo \"$PATH\"\necho \"$OPENCLAW_STATE_DIR\"\necho \"$OPENCLAW_CONFIG_PATH\"\n"
      "echo \"$NO_COLOR ${#OPENCLAW_GATEWAY_TOKEN}\"\n"
      "echo \"stdin:$(cat)\"\n");
  // An argument with a space, a shell variable and an empty string come through unchanged, showing
  // that no shell re-parses the arguments.
  auto output = run_openclaw_cli(manager, {"cron", "add", "--name", "two words", "$HOME", ""});
  ASSERT_TRUE(output) << output.error();
  const RuntimePaths& paths = manager.paths();
  std::string token = read_text(paths.gateway_token_file);
  std::string inherited = std::getenv("PATH") ? std::getenv("PATH") : "";
  // stdin: followed by nothing shows the child gets empty input. The token is compared by length
  // against the contents of the gateway token file.
  EXPECT_EQ(*output, "<cron><add><--name><two words><$HOME><>\n" + runtime_path(paths.runtime_dir) +
                         "\n" + paths.state_dir.string() + "\n" +
                         embedded_openclaw_config_path(paths).string() + "\n1 " +
                         std::to_string(token.size()) + "\nstdin:\n");
  // The child's PATH keeps the inherited PATH as its tail, after the runtime's own entries.
  EXPECT_TRUE(runtime_path(paths.runtime_dir).ends_with(":" + inherited));
}

TEST_F(RunOpenClawCli, SynchronisesTheConfigurationBeforeStarting) {
  fake_openclaw("cat \"$OPENCLAW_CONFIG_PATH\"\n");
  auto output = run_openclaw_cli(manager, {"status"});
  ASSERT_TRUE(output) << output.error();
  // The config file already exists when the script runs and holds a pretty-printed document with
  // empty gateway and meta objects.
  EXPECT_EQ(*output, "{\n  \"gateway\": {},\n  \"meta\": {}\n}\n");
}

TEST_F(RunOpenClawCli, StartsNothingWhenTheConfigurationCannotBeSynchronised) {
  fs::path marker = home / "started";
  fake_openclaw("touch '" + marker.string() + "'\n");
  // A regular file where the state directory belongs makes preparation fail; the absent marker
  // proves the script never ran.
  write_text(manager.paths().state_dir, "a file where the state directory belongs");
  auto output = run_openclaw_cli(manager, {"cron", "list"});
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().starts_with("Failed to prepare directory ")) << output.error();
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quillfen
