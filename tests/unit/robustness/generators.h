#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace quillfen::test {

// Seeded, bounded input generation: every run sees the same inputs, so a failure
// names its seed and case number and can be replayed.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : engine_(seed) {}

  std::size_t below(std::size_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // Any bytes, including NUL, invalid UTF-8 and line breaks.
  std::string bytes(std::size_t max_length) {
    std::string out(below(max_length + 1), '\0');
    for (char& c : out) c = static_cast<char>(below(256));
    return out;
  }

  // Letters and digits only: text every reader keeps as it is.
  std::string word(std::size_t max_length = 10) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out(1 + below(max_length), 'a');
    for (char& c : out) c = kAlphabet[below(sizeof kAlphabet - 1)];
    return out;
  }

  // Printable text with the characters parsers trip over: brackets, quotes, colons,
  // backslashes, tabs, CR, multi-byte UTF-8 (CJK, emoji, NBSP, ideographic space).
  std::string tricky_text(std::size_t max_pieces) {
    static const char* const kPieces[] = {
        "{",  "}",  "[",  "]",   "\"",  ":",   ",",        "\\",   " ",     "\t",
        "\r", "a",  "Z",  "7",   "-",   "---", "null",     "true", "1e999", "\xc2\xa0",
        "\xe3\x80\x80", "\xe4\xbd\xa0\xe5\xa5\xbd", "\xf0\x9f\x98\x80", "/*", "#", "'", "\\u00",
    };
    std::string out;
    for (std::size_t i = below(max_pieces + 1); i > 0; --i) out += pick(kPieces);
    return out;
  }

  // A JSON value of bounded depth and width.
  nlohmann::json json_value(int depth = 3) {
    switch (below(depth > 0 ? 8 : 5)) {
      case 0: return nullptr;
      case 1: return chance(0.5);
      case 2: return static_cast<std::int64_t>(engine_()) >> below(64);
      case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(engine_);
      case 4: return chance(0.5) ? tricky_text(6) : word();
      case 5:
      case 6: {
        nlohmann::json object = nlohmann::json::object();
        for (std::size_t i = below(4); i > 0; --i) object[word(6)] = json_value(depth - 1);
        return object;
      }
      default: {
        nlohmann::json array = nlohmann::json::array();
        for (std::size_t i = below(4); i > 0; --i) array.push_back(json_value(depth - 1));
        return array;
      }
    }
  }

  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

}  // namespace quillfen::test
