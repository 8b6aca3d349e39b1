#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quillfen::test {

// Sets or removes one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// Writes `content` to `path` (parents created); `executable` sets mode 0755.
void write_text(const std::filesystem::path& path, const std::string& content,
                bool executable = false);
std::string read_text(const std::filesystem::path& path);

// The packaged runtime assembled by scripts/build-runtime, if present
// (QUILLFEN_TEST_RUNTIME_DIR, else <source>/runtime).
std::optional<std::filesystem::path> packaged_runtime_dir();

// The version of the OpenClaw package inside that runtime ("2026.6.11"), from its
// package.json; empty when there is none.
std::string packaged_openclaw_version();

}  // namespace quillfen::test
