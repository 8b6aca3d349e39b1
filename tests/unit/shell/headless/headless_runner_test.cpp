/*
 * Tests the headless `--invoke` path: parsing its command line, running one command from a
 * `CommandTable`, and the JSON lines and exit status that result. The `Invocation` fixture wires a
 * temporary home, a `CoreState`, a temporary file, an `InvokeOutput` over that file and a
 * `HeadlessAppHandle` that prints through the same output. Commands emit events through
 * `context.app`, so events and results share one ordered stream that `lines()` reads back. Several
 * tests start threads inside a command to check how `--until`, the timeout and background work
 * bound the runner's return.
 */
#include "shell/headless/headless_runner.h"

#include <atomic>
#include <future>

#include "base/background.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/test_env.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// Shows the defaults (empty object arguments, no `--until`, a 120 second timeout), that
// `--timeout` takes fractional seconds ("2.5" gives 2500ms), and that options may come before the
// JSON argument.
TEST(InvokeArguments, ReadsCommandArgumentsUntilAndTimeout) {
  auto plain = parse_invoke_arguments({"--invoke", "load_settings"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->command, "load_settings");
  EXPECT_EQ(plain->args_json, "{}");
  EXPECT_EQ(plain->until, std::nullopt);
  EXPECT_EQ(plain->timeout, 120s);

  auto full = parse_invoke_arguments(
      {"--invoke", "send_chat", R"({"prompt":"hi"})", "--until", "chat_done", "--timeout", "2.5"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->args_json, R"({"prompt":"hi"})");
  EXPECT_EQ(full->until, std::optional<std::string>("chat_done"));
  EXPECT_EQ(full->timeout, 2500ms);

  auto options_first =
      parse_invoke_arguments({"--invoke", "start_bootstrap", "--until", "bootstrap_done", "{}"});
  ASSERT_TRUE(options_first) << options_first.error();
  EXPECT_EQ(options_first->until, std::optional<std::string>("bootstrap_done"));
}

// Each case is rejected: no command, an option where the command belongs, two JSON arguments,
// `--until` without a value, a non-numeric or negative timeout, and an unknown option.
TEST(InvokeArguments, RejectsMalformedCommandLines) {
  for (auto arguments : std::vector<std::vector<std::string>>{
           {"--invoke"},
           {"--invoke", "--until", "x"},
           {"--invoke", "a", "{}", "{}"},
           {"--invoke", "a", "--until"},
           {"--invoke", "a", "--timeout", "soon"},
           {"--invoke", "a", "--timeout", "-1"},
           {"--invoke", "a", "--verbose"},
       }) {
    EXPECT_FALSE(parse_invoke_arguments(arguments)) << testing::PrintToString(arguments);
  }
}

// Runs one invocation against a small command table and returns its status and lines.
struct Invocation : testing::Test {
  test::TempDir home;
  CoreState state{
      RuntimeManager::with_home(home.path(), RuntimeSettings{.gateway_port = test::free_port()}),
      {}};
  // `out` is declared before `output` and `app`, which are built from it, so member order makes
  // the file exist first.
  std::FILE* out = std::tmpfile();
  InvokeOutput output{out};
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(output);
  CommandTable table;
  std::vector<std::thread> workers;

  // Workers are joined before the file is closed because they may still emit into `output`.
  ~Invocation() override {
    for (auto& worker : workers) worker.join();
    std::fclose(out);
  }

  // Prepends `--invoke` so each test passes only the command and its options.
  int invoke(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--invoke");
    auto request = parse_invoke_arguments(arguments);
    EXPECT_TRUE(request);
    return run_invocation(*request, state, table, app, output);
  }

  // Flushes first so buffered writes reach the file before rewinding, then strips each trailing
  // newline. A line longer than 4095 characters would come back as several entries.
  std::vector<std::string> lines() {
    std::fflush(out);
    std::rewind(out);
    std::vector<std::string> result;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      result.push_back(line);
    }
    return result;
  }
};

// A successful command prints exactly one line, wrapping its value under "result".
TEST_F(Invocation, PrintsTheResultAndExitsZero) {
  table.add("answer", [](CommandContext&, const Args& args) -> CommandResult {
    return Json{{"echo", args.raw()["n"]}};
  });
  EXPECT_EQ(invoke({"answer", R"({"n": 4})"}), kInvokeOk);
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"result":{"echo":4}})"});
}

// An event emitted while the command runs is printed as an "event"/"payload" line ahead of the
// result line.
TEST_F(Invocation, PrintsEventsAndTheResultInTheOrderTheyHappen) {
  table.add("emits", [](CommandContext& context, const Args&) -> CommandResult {
    context.app->emit("bootstrap_progress", Json{{"progress", 10}});
    return Json(nullptr);
  });
  EXPECT_EQ(invoke({"emits"}), kInvokeOk);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{R"({"event":"bootstrap_progress","payload":{"progress":10}})",
                                      R"({"result":null})"}));
}

// A failing command prints its error text under "error", and nothing else.
TEST_F(Invocation, ExitsOneWithTheErrorTextWhenTheCommandFails) {
  table.add("fails", [](CommandContext&, const Args&) -> CommandResult {
    return std::unexpected(CommandError(std::string("Failed to read x: gone")));
  });
  EXPECT_EQ(invoke({"fails"}), kInvokeCommandFailed);
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"error":"Failed to read x: gone"})"});
}

// An unknown name (lookup is case-sensitive here), non-object arguments and duplicate keys are all
// rejected before the handler runs, as `ran` shows. A wrongly typed field fails inside the
// handler, yet still yields the rejected status rather than the command-failed one. Each case
// prints one error line, so four lines are expected.
TEST_F(Invocation, ExitsTwoForUnknownCommandsAndBadArguments) {
  bool ran = false;
  table.add("needs_id", [&](CommandContext&, const Args& args) -> CommandResult {
    ran = true;
    auto id = args.string("taskId");
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  });
  EXPECT_EQ(invoke({"NEEDS_ID"}), kInvokeRejected);
  EXPECT_EQ(invoke({"needs_id", "[1]"}), kInvokeRejected);
  EXPECT_EQ(invoke({"needs_id", R"({"taskId": "a", "taskId": "b"})"}), kInvokeRejected);
  EXPECT_FALSE(ran);
  EXPECT_EQ(invoke({"needs_id", R"({"taskId": 5})"}), kInvokeRejected);
  auto printed = lines();
  ASSERT_EQ(printed.size(), 4u);
  for (auto& line : printed) EXPECT_TRUE(line.starts_with(R"({"error":)")) << line;
}

// The runner keeps reading after the result until the named event arrives, printing the events in
// between. The worker is joined by the fixture destructor.
TEST_F(Invocation, WithUntilWaitsForTheEventThatFollowsTheResult) {
  table.add("starts_work", [this](CommandContext& context, const Args&) -> CommandResult {
    auto app = context.app;
    workers.emplace_back([app] {
      std::this_thread::sleep_for(50ms);
      app->emit("bootstrap_progress", Json{{"progress", 50}});
      app->emit("bootstrap_done", Json{{"ready", true}});
    });
    return Json("started");
  });
  EXPECT_EQ(invoke({"starts_work", "--until", "bootstrap_done", "--timeout", "10"}), kInvokeOk);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{R"({"result":"started"})",
                                      R"({"event":"bootstrap_progress","payload":{"progress":50}})",
                                      R"({"event":"bootstrap_done","payload":{"ready":true}})"}));
}

// The event comes from another thread that the command joins before returning, so it precedes the
// result. It still satisfies `--until`, and the under-5s check shows the 10 second timeout was not
// waited out.
TEST_F(Invocation, WithUntilCountsAnEventOfTheStartedWorkThatCameBeforeTheResult) {
  // The work the command started is faster than the command's answer.
  table.add("starts_failing_work", [](CommandContext& context, const Args&) -> CommandResult {
    auto app = context.app;
    std::thread work([app] { app->emit("bootstrap_error", Json{{"error", "no package"}}); });
    work.join();
    return Json("started");
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke({"starts_failing_work", "--until", "bootstrap_error", "--timeout", "10"}),
            kInvokeOk);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{R"({"event":"bootstrap_error","payload":{"error":"no package"}})",
                                      R"({"result":"started"})"}));
}

// The first `auth_status_changed` is emitted on the command's own thread and is printed, but does
// not end the wait. Only the one from the worker, 100ms later, does.
TEST_F(Invocation, WithUntilTheCommandsOwnAnnouncementDoesNotCount) {
  table.add("announces_then_works", [this](CommandContext& context, const Args&) -> CommandResult {
    context.app->emit("auth_status_changed", Json{{"phase", "pending_browser_auth"}});
    auto app = context.app;
    workers.emplace_back([app] {
      std::this_thread::sleep_for(100ms);
      app->emit("auth_status_changed", Json{{"phase", "signed_in"}});
    });
    return Json("pending");
  });
  EXPECT_EQ(invoke({"announces_then_works", "--until", "auth_status_changed", "--timeout", "10"}),
            kInvokeOk);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                R"({"event":"auth_status_changed","payload":{"phase":"pending_browser_auth"}})",
                R"({"result":"pending"})",
                R"({"event":"auth_status_changed","payload":{"phase":"signed_in"}})"}));
}

// An event emitted before the invocation starts does not count, so the 0.2s wait times out.
TEST_F(Invocation, EventsFromBeforeTheCommandDoNotCount) {
  app->emit("chat_done", Json(nullptr));
  table.add("quiet", [](CommandContext&, const Args&) -> CommandResult { return Json(true); });
  EXPECT_EQ(invoke({"quiet", "--until", "chat_done", "--timeout", "0.2"}), kInvokeTimedOut);
}

// `finished` is set 300ms after `bootstrap_done`, so seeing it true proves the runner also waited
// for the detached work, not just for the event.
TEST_F(Invocation, BackgroundWorkTheCommandStartedEndsBeforeTheRunnerReturns) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  table.add("starts_pairing", [finished](CommandContext& context, const Args&) -> CommandResult {
    auto app = context.app;
    EXPECT_TRUE(spawn_detached("the pairing", [app, finished] {
      app->emit("bootstrap_done", Json{{"ready", true}});
      std::this_thread::sleep_for(300ms);
      *finished = true;
    }));
    return Json("started");
  });
  EXPECT_EQ(invoke({"starts_pairing", "--until", "bootstrap_done", "--timeout", "10"}), kInvokeOk);
  EXPECT_TRUE(*finished);
}

TEST_F(Invocation, BackgroundWorkIsWaitedForNoLongerThanTheTimeout) {
  auto release = std::make_shared<std::promise<void>>();
  table.add("starts_endless", [release](CommandContext&, const Args&) -> CommandResult {
    EXPECT_TRUE(spawn_detached("the endless work",
                               [gate = release->get_future().share()] { gate.wait(); }));
    return Json(true);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke({"starts_endless", "--timeout", "0.3"}), kInvokeOk);
  auto took = std::chrono::steady_clock::now() - started;
  release->set_value();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

// A timed-out wait prints only the result line, no extra line for the timeout, and takes at least
// the 200ms timeout.
TEST_F(Invocation, WithUntilExitsThreeWhenTheEventDoesNotComeInTime) {
  table.add("quiet", [](CommandContext&, const Args&) -> CommandResult { return Json(true); });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke({"quiet", "--until", "chat_done", "--timeout", "0.2"}), kInvokeTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"result":true})"});
}

// A failed command returns the command-failed status rather than waiting for the event. A 30
// second wait would show up as a stalled test.
TEST_F(Invocation, WithUntilExitsOneAtOnceWhenTheCommandFails) {
  table.add("fails", [](CommandContext&, const Args&) -> CommandResult {
    return std::unexpected(CommandError(std::string("no")));
  });
  EXPECT_EQ(invoke({"fails", "--until", "chat_done", "--timeout", "30"}), kInvokeCommandFailed);
}

// The headless handle reports no window for "main", and its `create_window` fails with a message
// mentioning "headless".
TEST(HeadlessAppHandle, HasNoWindowsAndFailsToCreateOne) {
  std::FILE* out = std::tmpfile();
  InvokeOutput output(out);
  HeadlessAppHandle app(output);
  EXPECT_EQ(app.get_window("main"), nullptr);
  WindowConfig config;
  config.label = "pet";
  auto created = app.create_window(config);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().find("headless"), std::string::npos);
  std::fclose(out);
}

}  // namespace
}  // namespace quillfen
