/*
 * Runs the OpenClaw command line and pulls values out of what it prints. run_openclaw_cli captures
 * one run's output as text. parse_json_from_mixed_output finds a JSON document inside that text,
 * using JsonExtentScanner to learn where a document starting at each "{" or "[" must end, so each
 * start is parsed at most once. read_u64_field and read_string_field then read fields by dotted
 * key paths, trying the paths in the order given.
 */
#include "runtime/cli_bridge.h"

#include <charconv>
#include <limits>

#include "base/text.h"
#include "platform/process.h"
#include "runtime/openclaw_config.h"

namespace quillfen {
namespace {

// This only builds error text: arguments are joined with single spaces and no quoting, so {"cron",
// "list"} gives "cron list".
std::string join_args(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return joined;
}

// Finds where the JSON value starting at `begin` ends, following JSON's grammar closely
// enough that it stops at the first character no JSON document could hold there. It
// accepts a superset of what the parser accepts (it does not check UTF-8 or surrogate
// pairs), and wherever the parser accepts a value it ends at the same place, so one
// scan plus one parse stands in for trying every closer after `begin`.
class JsonExtentScanner {
 public:
  explicit JsonExtentScanner(std::string_view text) : text_(text) {}

  // The position just past the value's last character, or npos.
  std::size_t end_of_value(std::size_t begin) {
    // Resetting the position and stack here lets one scanner serve every candidate start in
    // parse_json_from_mixed_output.
    pos_ = begin;
    stack_.clear();
    if (!value()) return std::string_view::npos;
    // The stack holds the opener of each container still open, innermost last. For `{"a":[1,2]}
    // tail`, value() leaves "{[" stacked after the 1; this loop takes ",2", then "]" and "}", and
    // returns the position of the space before "tail".
    while (!stack_.empty()) {
      // After a value inside a container: "," and the next member, or the closer.
      skip_space();
      if (at_end()) return std::string_view::npos;
      char container = stack_.back();
      char c = text_[pos_];
      if (c == (container == '{' ? '}' : ']')) {
        ++pos_;
        stack_.pop_back();
        continue;
      }
      if (c != ',') return std::string_view::npos;
      ++pos_;
      // Inside an object, each further member needs its key and colon before its value; arrays go
      // straight to the value.
      if (container == '{' && !member_key()) return std::string_view::npos;
      if (!value()) return std::string_view::npos;
    }
    return pos_;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_space() {
    while (!at_end()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // `"key" :` (the caller has consumed the "{" or ",").
  bool member_key() {
    skip_space();
    if (at_end() || text_[pos_] != '"' || !string()) return false;
    skip_space();
    if (at_end() || text_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  // One value; an opened container is pushed and its first member consumed up to the
  // point where the loop in end_of_value continues.
  bool value() {
    // The loop repeats only after a non-empty container is opened, so nested openers such as "[[{"
    // are pushed one by one until a scalar or an empty container is reached.
    for (;;) {
      skip_space();
      if (at_end()) return false;
      char c = text_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        stack_.push_back(c);
        skip_space();
        if (at_end()) return false;
        if (text_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          stack_.pop_back();
          return true;
        }
        if (c == '{' && !member_key()) return false;
        continue;  // the first element or member value
      }
      if (c == '"') return string();
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      if (c == 't') return literal("true");
      if (c == 'f') return literal("false");
      if (c == 'n') return literal("null");
      return false;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // For "012" the scan ends after the "0", because a leading zero takes no more digits; a fraction
  // or an exponent needs at least one digit.
  bool number() {
    if (text_[pos_] == '-') ++pos_;
    if (at_end()) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Bytes below 0x20 are refused because JSON requires them to be escaped. Every byte at or above
  // 0x20 passes, so UTF-8 is not checked.
  bool string() {
    ++pos_;  // the opening quote
    while (!at_end()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (at_end()) return false;
        char escaped = text_[pos_];
        if (escaped == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= text_.size() || !is_hex(text_[pos_ + i])) return false;
          }
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
          return false;
        }
      }
      ++pos_;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string stack_;
};

// In the parser's non-throwing mode, malformed input comes back as a discarded value, which is
// returned here as nullopt.
std::optional<nlohmann::json> parse_exactly(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Each dot-separated piece is looked up as an object key; arrays are not indexed. For
// {"job":{"id":5}} and "job.id" this returns the 5. A missing key, or a non-object along the way,
// gives nullptr.
const nlohmann::json* walk_key_path(const nlohmann::json& value, const std::string& path) {
  const nlohmann::json* current = &value;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string key =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!current->is_object()) return nullptr;
    auto found = current->find(key);
    if (found == current->end()) return nullptr;
    current = &*found;
    if (dot == std::string::npos) return current;
    start = dot + 1;
  }
}

// Floating-point numbers, negative integers, "" and "-1" give nullopt. "18446744073709551616", one
// past the uint64 maximum, passes the digit check, but from_chars reports it as out of range, so
// it also gives nullopt.
std::optional<std::uint64_t> u64_from_json(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

}  // namespace

Result<std::string> run_openclaw_cli(const RuntimeManager& manager,
                                     const std::vector<std::string>& args) {
  // If the state sync fails, the call returns before any process is started.
  TRY_VOID(sync_embedded_openclaw_state(manager));
  const RuntimePaths& paths = manager.paths();
  platform::SpawnOptions options;
  options.program = paths.openclaw_executable;
  options.args = args;
  options.env.emplace_back("PATH", runtime_path(paths.runtime_dir));
  apply_openclaw_runtime_env(options, paths, manager.settings());
  options.stdin_spec = platform::Null{};
  auto output = platform::run_and_capture(std::move(options));
  if (!output) {
    return fail("Failed to execute openclaw " + join_args(args) + ": " + output.error());
  }
  // When standard output is only white space, standard error is returned as it stands, without
  // trimming.
  if (output->status.success()) {
    if (!text::trim(output->stdout_text).empty()) return std::move(output->stdout_text);
    return std::move(output->stderr_text);
  }
  if (auto text = text::trim(output->stderr_text); !text.empty()) return fail(std::string(text));
  if (auto text = text::trim(output->stdout_text); !text.empty()) return fail(std::string(text));
  std::string code = output->status.code ? std::to_string(*output->status.code) : "unknown";
  return fail("openclaw " + join_args(args) + " exited with status " + code);
}

Result<nlohmann::json> parse_json_from_mixed_output(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return fail("OpenClaw command returned empty output");
  // Output that is entirely JSON is parsed as a whole first. This also covers a top-level scalar,
  // which the opener search below cannot find.
  if (auto whole = parse_exactly(trimmed)) return *whole;

  // A document starting at an opener can end at one closer only, so each opener needs
  // one scan for that end and at most one parse, instead of one parse per closer.
  JsonExtentScanner scanner(trimmed);
  // Openers are tried from the left, and the first whose scanned extent parses wins. For `log
  // [info] {"a":1}`, the scan from the "[" of "[info]" stops at the "i" and gives npos, so the "{"
  // after it yields {"a":1}.
  for (std::size_t opener = trimmed.find_first_of("{["); opener != std::string_view::npos;
       opener = trimmed.find_first_of("{[", opener + 1)) {
    std::size_t end = scanner.end_of_value(opener);
    if (end == std::string_view::npos) continue;
    // The scanner accepts more than the parser does, so an extent can still fail to parse; in that
    // case the next opener is tried.
    if (auto value = parse_exactly(trimmed.substr(opener, end - opener))) return *value;
  }
  return fail("No JSON payload found in OpenClaw output");
}

std::optional<std::uint64_t> read_u64_field(const nlohmann::json& value,
                                            const std::vector<std::string>& key_paths) {
  for (const auto& path : key_paths) {
    const nlohmann::json* found = walk_key_path(value, path);
    if (!found) continue;
    if (auto number = u64_from_json(*found)) return number;
  }
  return std::nullopt;
}

std::optional<std::string> read_string_field(const nlohmann::json& value,
                                             const std::vector<std::string>& key_paths) {
  for (const auto& path : key_paths) {
    const nlohmann::json* found = walk_key_path(value, path);
    if (!found) continue;
    std::string text;
    if (found->is_string()) {
      text = found->get<std::string>();
    } else if (found->is_number()) {
      text = found->dump();
    } else {
      continue;
    }
    // A blank string is skipped, but a string that is kept is returned untrimmed.
    if (text::trim(text).empty()) continue;
    return text;
  }
  return std::nullopt;
}

}  // namespace quillfen
