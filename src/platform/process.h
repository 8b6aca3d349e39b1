#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quillfen::platform {

// What one standard stream of a child is connected to.
struct Inherit {};
struct Null {};
struct Pipe {};
struct ToFile {
  std::filesystem::path path;
  bool truncate = true;
  int mode = 0666;
};
// An already open descriptor; the child gets a duplicate of it, the caller keeps its own.
struct ToFd {
  int fd;
};
using StreamSpec = std::variant<Inherit, Null, Pipe, ToFile, ToFd>;

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without argv[0]; argv[0] is the program path
  // Variables set (value) or removed (nullopt) on top of the parent's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  StreamSpec stdin_spec = Inherit{};
  StreamSpec stdout_spec = Inherit{};
  StreamSpec stderr_spec = Inherit{};
  // Start the child in a process group of its own.
  bool new_process_group = false;
};

struct ExitStatus {
  // Exit code, or nullopt when the child ended by a signal.
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code && *code == 0; }
};

// A started child process. Move-only; destroying it neither waits for nor kills the
// child (a gateway is meant to outlive the application), but closes our pipe ends.
class Process {
 public:
  static Result<Process> spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes, -1 when that stream is not piped.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_pipes();

  Result<ExitStatus> wait();
  // Non-blocking: the exit status when the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  Status kill(int signal_number = 9);

 private:
  Process() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> reaped_;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced
  std::string stderr_text;
};

// Runs a child to its end with both output streams captured (drained concurrently so
// neither can fill up and stall the child). Standard input follows options.stdin_spec.
Result<Output> run_and_capture(SpawnOptions options);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Reads a pipe line by line until end of file; each line without its line feed.
// Returns false when `on_line` asks to stop.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line (decoded), or nullopt at end of file. A last line without a line
  // feed is returned too.
  std::optional<std::string> next_line();

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// Reads everything from `fd` until end of file.
std::string read_all(int fd);

}  // namespace quillfen::platform
