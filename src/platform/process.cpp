/*
 * Starts child processes with posix_spawn and tracks them through Process handles, which own our
 * pipe ends and reap the child only once. spawn turns each StreamSpec into file actions through
 * prepare_stream and builds the environment with build_environment. The SpawnFds destructor then
 * closes every descriptor the child no longer needs. Output becomes text through
 * decode_utf8_lossy, either line by line with LineReader or all at once with read_all.
 * run_and_capture combines these: it drains both pipes, closes them and only then waits.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/syscall_error.h"

extern char** environ;

namespace quillfen::platform {
namespace {

// Resets to -1 after closing, so a second call (for example close_stdin followed by the
// destructor) does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors opened in the parent for one spawn; closed again whatever happens.
struct SpawnFds {
  // Indexed by stream number 0-2. The child end is the one dup2'd onto that stream; the parent end
  // is the one Process keeps.
  int child_end[3] = {-1, -1, -1};
  int parent_end[3] = {-1, -1, -1};
  ~SpawnFds() {
    for (int& fd : child_end) close_fd(fd);
    for (int& fd : parent_end) close_fd(fd);
  }
};

// Adds the redirection of stream `target` (0 stdin, 1 stdout, 2 stderr) to `actions`; Inherit adds
// nothing. Descriptors opened here carry close-on-exec, so only the dup2 copy reaches the child,
// and `fds` closes the parent's copies.
Status prepare_stream(const StreamSpec& spec, int target, SpawnFds& fds,
                      posix_spawn_file_actions_t& actions) {
  if (std::holds_alternative<Inherit>(spec)) return {};
  if (std::holds_alternative<Null>(spec)) {
    int flags = target == 0 ? O_RDONLY : O_WRONLY;
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    return {};
  }
  if (std::holds_alternative<Pipe>(spec)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno_text(errno));
    // The child reads stdin from the pipe, so it gets the read end ends[0] and we keep the write
    // end. For output streams the roles are swapped.
    if (target == 0) {
      fds.child_end[target] = ends[0];
      fds.parent_end[target] = ends[1];
    } else {
      fds.child_end[target] = ends[1];
      fds.parent_end[target] = ends[0];
    }
    posix_spawn_file_actions_adddup2(&actions, fds.child_end[target], target);
    return {};
  }
  if (const auto* file = std::get_if<ToFile>(&spec)) {
    // With truncate=false the file is opened with O_APPEND, so every write lands at its end.
    // `mode` applies only when the file is created and is reduced by the umask.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (file->truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(file->path.c_str(), flags, file->mode);
    if (fd < 0) return fail(errno_text(errno));
    fds.child_end[target] = fd;
    posix_spawn_file_actions_adddup2(&actions, fd, target);
    return {};
  }
  // The remaining alternative is ToFd. The caller's descriptor is only duplicated and never stored
  // in `fds`, so it is never closed here.
  const auto& given = std::get<ToFd>(spec);
  posix_spawn_file_actions_adddup2(&actions, given.fd, target);
  return {};
}

// Keeps the parent's variable order and appends new names. Example: parent A=1, B=2 with env {B→3,
// C→4, A→nullopt} gives order A, B, C and result "B=3", "C=4"; A stays in `order`, but its lookup
// fails after the erase.
std::vector<std::string> build_environment(const SpawnOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string name = text.substr(0, eq);
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      if (!vars.contains(name)) order.push_back(name);
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& name : order) {
    auto it = vars.find(name);
    if (it != vars.end()) result.push_back(name + "=" + it->second);
  }
  return result;
}

// A status that is neither a normal exit nor a signal leaves code nullopt and signal 0.
ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

Result<Process> Process::spawn(const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  // Every return from here on closes the remaining child ends in the parent. After a successful
  // spawn the child holds its own copies, and the parent ends have been swapped out below.
  SpawnFds fds;
  TRY_VOID(prepare_stream(options.stdin_spec, 0, fds, actions));
  TRY_VOID(prepare_stream(options.stdout_spec, 1, fds, actions));
  TRY_VOID(prepare_stream(options.stderr_spec, 2, fds, actions));
  // Only the three standard streams reach the child: a descriptor opened elsewhere in
  // this process without close-on-exec (a library's socket, a half-written file) must
  // not live on in a gateway that outlives the application.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and an empty mask, whatever ours are.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::string program = options.program.string();
  std::vector<std::string> arg_storage;
  arg_storage.push_back(program);
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = build_environment(options);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (error != 0) return fail(errno_text(error));

  Process process;
  process.pid_ = pid;
  // Swapping moves each parent end into the handle and leaves the handle's -1 in `fds`, so the
  // SpawnFds destructor skips it.
  std::swap(process.stdin_fd_, fds.parent_end[0]);
  std::swap(process.stdout_fd_, fds.parent_end[1]);
  std::swap(process.stderr_fd_, fds.parent_end[2]);
  return process;
}

Process::Process(Process&& other) noexcept {
  *this = std::move(other);
}

// Closes this handle's own pipes first; its child is left running and unreaped. The source ends up
// with pid -1 and no descriptors, so its destructor and kill cannot touch the child.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    close_pipes();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    reaped_ = std::exchange(other.reaped_, std::nullopt);
  }
  return *this;
}

Process::~Process() {
  close_pipes();
}

void Process::close_stdin() {
  close_fd(stdin_fd_);
}

void Process::close_pipes() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// Retries when a signal interrupts waitpid. The status is cached because a child can be reaped
// only once, and a second waitpid on it would fail.
Result<ExitStatus> Process::wait() {
  if (reaped_) return *reaped_;
  if (pid_ <= 0) return fail("no process");
  int raw = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &raw, 0);
    if (got == pid_) break;
    if (got < 0 && errno == EINTR) continue;
    return fail(errno_text(errno));
  }
  reaped_ = decode_status(raw);
  return *reaped_;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (reaped_) return reaped_;
  if (pid_ <= 0) return fail("no process");
  int raw = 0;
  pid_t got = ::waitpid(pid_, &raw, WNOHANG);
  if (got < 0) return fail(errno_text(errno));
  if (got == 0) return std::optional<ExitStatus>{};
  reaped_ = decode_status(raw);
  return reaped_;
}

Status Process::kill(int signal_number) {
  // A moved-from or never-started handle must never signal pid -1 (every process we may reach).
  if (pid_ <= 0) return fail("no process");
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (reaped_) return fail("process has already ended");
  if (::kill(pid_, signal_number) != 0) return fail(errno_text(errno));
  return {};
}

// Copies well-formed UTF-8 unchanged and writes U+FFFD for each ill-formed unit. The lead byte
// fixes the sequence length and the allowed range of the second byte, which rules out overlong
// forms, surrogates and values above U+10FFFF. Lead bytes 0x80-0xC1 and 0xF5-0xFF get len 0.
std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Maximal subpart rule: an ill-formed prefix becomes one replacement character.
    std::size_t j = 1;
    // Example: E0 80 stops at j=1 because E0 needs a second byte of at least A0. This gives one
    // replacement, and the lone 80 then gets another. E2 82 at the end of input stops at j=2 and
    // becomes a single replacement.
    while (j < len && i + j < n) {
      auto b = static_cast<unsigned char>(bytes[i + j]);
      unsigned char low = j == 1 ? lo : 0x80;
      unsigned char high = j == 1 ? hi : 0xBF;
      if (b < low || b > high) break;
      ++j;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

// A line is never split in the middle of a character, because byte 0x0A never occurs inside a
// multi-byte UTF-8 sequence. A carriage return before the line feed is kept.
std::optional<std::string> LineReader::next_line() {
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return decode_utf8_lossy(line);
    }
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      return decode_utf8_lossy(line);
    }
    char chunk[8192];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // A read error other than EINTR counts as end of file, so data already buffered is still
    // returned.
    if (got <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string read_all(int fd) {
  std::string data;
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  return data;
}

Result<Output> run_and_capture(SpawnOptions options) {
  options.stdout_spec = Pipe{};
  options.stderr_spec = Pipe{};
  auto process = TRY(Process::spawn(options));
  std::string err_bytes;
  std::thread err_reader([&] { err_bytes = read_all(process.stderr_fd()); });
  std::string out_bytes = read_all(process.stdout_fd());
  err_reader.join();
  process.close_pipes();
  auto status = TRY(process.wait());
  return Output{status, decode_utf8_lossy(out_bytes), decode_utf8_lossy(err_bytes)};
}

}  // namespace quillfen::platform
