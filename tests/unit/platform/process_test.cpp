/*
 * Checks the process layer: spawning children with given arguments, environment and standard
 * streams, capturing their output, waiting, killing, reading lines from a pipe, and decoding bytes
 * as UTF-8 with replacement. Most tests run short /bin/sh scripts built by the shell helper, whose
 * stdin is null.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace quillfen::platform {
namespace {

// Runs `script` through sh -c with no input.
SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  options.stdin_spec = Null{};
  return options;
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto output = run_and_capture(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->stdout_text, "out");
  EXPECT_EQ(output->stderr_text, "err");
  ASSERT_TRUE(output->status.code.has_value());
  EXPECT_EQ(*output->status.code, 3);
}

TEST(Process, DrainsALargeStderrWhileReadingStdoutSoTheChildNeverStalls) {
  // A million bytes to stderr is far more than a pipe buffer holds. Reading stdout to its end
  // first would leave the child blocked writing stderr.
  auto output = run_and_capture(shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; echo done"));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->stdout_text, "done\n");
  EXPECT_EQ(output->stderr_text.size(), 1000000u);
}

TEST(Process, SetsAndRemovesEnvironmentVariables) {
  ::setenv("QUILLFEN_TEST_REMOVED", "x", 1);
  // ${VAR-unset} prints unset only when the variable is absent, not when it is empty, so the
  // output tells removal apart from an empty value.
  auto options = shell("printf '%s|%s' \"$QUILLFEN_TEST_SET\" \"${QUILLFEN_TEST_REMOVED-unset}\"");
  // A nullopt value removes the variable from the child's environment, even though this process
  // has it set.
  options.env = {{"QUILLFEN_TEST_SET", "value"}, {"QUILLFEN_TEST_REMOVED", std::nullopt}};
  auto output = run_and_capture(options);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stdout_text, "value|unset");
}

TEST(Process, TheChildGetsOnlyTheStandardStreamsEvenOfDescriptorsLeftInheritable) {
  // Opened without close-on-exec, as a library might; numbered clear of the handle
  // that ls itself opens.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD returns the lowest free descriptor at or above 100.
  int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  auto output = run_and_capture(shell("ls /proc/self/fd"));
  ::close(leaked);
  ASSERT_TRUE(output) << output.error();
  // ls's own directory handle is the only other descriptor it sees.
  std::string listed = output->stdout_text;
  // The leaked number must not appear among the child's descriptors.
  EXPECT_EQ(listed.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << listed;
  // The listing begins with the three standard streams and ls's own descriptor 3. Four lines in
  // all means the child has nothing else open.
  EXPECT_EQ(listed.rfind("0\n1\n2\n3\n", 0), 0u) << listed;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4) << listed;
}

TEST(Process, ReportsAProgramThatCannotBeStarted) {
  SpawnOptions options;
  options.program = "/nonexistent/program";
  auto process = Process::spawn(options);
  ASSERT_FALSE(process);
  // The error is the system's text for the failed start.
  EXPECT_EQ(process.error(), "No such file or directory");
}

TEST(Process, TryWaitIsNonBlockingAndKillEndsTheChild) {
  SpawnOptions options = shell("sleep 30");
  auto process = Process::spawn(options);
  ASSERT_TRUE(process);
  auto running = process->try_wait();
  ASSERT_TRUE(running);
  // An empty inner value means the child is still running; the outer one would carry an error.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(process->kill());
  auto status = process->wait();
  ASSERT_TRUE(status);
  // A child ended by kill() has no exit code, and its signal is 9.
  EXPECT_FALSE(status->code.has_value());
  EXPECT_EQ(status->signal, 9);
}

TEST(Utf8Decoding, ReplacesInvalidSequencesAndKeepsValidText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence at the end
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // Valid text must come through unchanged, and invalid input must come out exactly as each
  // expected string shows.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.input;
}

TEST(LineReader, SplitsLinesAndReturnsALastLineWithoutNewline) {
  // The empty line between two and three must come back as an empty string, and the last line has
  // no newline.
  auto options = shell("printf 'one\\ntwo\\n\\nthree'");
  options.stdout_spec = Pipe{};
  auto process = Process::spawn(options);
  ASSERT_TRUE(process);
  LineReader reader(process->stdout_fd());
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
  ASSERT_TRUE(process->wait());
}

}  // namespace
}  // namespace quillfen::platform
