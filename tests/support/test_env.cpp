/*
 * Implements the shared test helpers: a self-removing temp directory, a loopback port probe, small
 * file writers and readers, and lookup of the packaged runtime and its package version.
 */
#include "support/test_env.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace quillfen::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quillfen-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` ends up naming the created
  // directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions are restored on the top directory before removal. Errors are ignored, so the
  // destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::uint16_t free_port() {
  // Binding port 0 on loopback lets the kernel assign one. The socket is then closed, so another
  // process may take the port before the caller binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void write_text(const fs::path& path, const std::string& content, bool executable) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    // Truncates any existing file. The inner scope closes the stream before the permissions
    // change.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (executable) {
    // This is mode 0755.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  // A missing file reads as an empty string.
  buffer << in.rdbuf();
  return buffer.str();
}

std::optional<fs::path> packaged_runtime_dir() {
  fs::path dir;
  // The environment variable overrides the default `runtime` folder under QUILLFEN_SOURCE_DIR.
  if (const char* given = std::getenv("QUILLFEN_TEST_RUNTIME_DIR")) {
    dir = given;
  } else {
    dir = fs::path(QUILLFEN_SOURCE_DIR) / "runtime";
  }
  std::error_code error;
  // Both the node binary and the package's entry script must exist. With `error_code`, paths that
  // cannot be checked count as absent.
  if (fs::exists(dir / "bin/node", error) &&
      fs::exists(dir / "npm-global/lib/node_modules/openclaw/openclaw.mjs", error)) {
    return dir;
  }
  return std::nullopt;
}

std::string packaged_openclaw_version() {
  auto dir = packaged_runtime_dir();
  if (!dir) return "";
  std::ifstream in(*dir / "npm-global/lib/node_modules/openclaw/package.json");
  // Parsing without exceptions makes a missing file or bad JSON come out as a non-object, so the
  // result is "" rather than a throw.
  auto package = nlohmann::json::parse(in, nullptr, false);
  if (!package.is_object() || !package.contains("version") || !package["version"].is_string()) {
    return "";
  }
  return package["version"].get<std::string>();
}

}  // namespace quillfen::test
