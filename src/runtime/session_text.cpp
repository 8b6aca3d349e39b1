/*
 * Strips the runtime's envelope lines (sender metadata, "Current time:" lines, bracketed
 * timestamps and cron tags) out of transcript message text, and words a conversation's age for the
 * recent list. extract_message_text accepts a JSON string or an array of strings and text parts,
 * and sends each piece through clean_history_message_text. That function splits the piece into
 * lines and hands each to clean_history_line. clean_history_line uses looks_like_history_timestamp
 * twice: once to peel a leading bracketed prefix off a line, and again to drop a line that is only
 * a timestamp. format_recent_session_meta reads the clock and passes the time to
 * format_recent_session_meta_at, which takes the current time as an argument.
 */
#include <cstdint>

#include "base/text.h"
#include "platform/clock.h"
#include "runtime/sessions.h"

namespace quillfen {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "DDDD-DD-DD", then white space or "T", then "DD:DD", anywhere in `text`.
bool holds_date_time(std::string_view text) {
  // The bound leaves room for the ten date characters, so a shorter text returns false without
  // indexing past its end.
  for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
    bool date = is_digit(text[i]) && is_digit(text[i + 1]) && is_digit(text[i + 2]) &&
                is_digit(text[i + 3]) && text[i + 4] == '-' && is_digit(text[i + 5]) &&
                is_digit(text[i + 6]) && text[i + 7] == '-' && is_digit(text[i + 8]) &&
                is_digit(text[i + 9]);
    if (!date) continue;
    std::size_t j = i + 10;
    if (j < text.size() && text[j] == 'T') {
      ++j;
    } else {
      std::size_t spaces = j;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      // A date followed by neither "T" nor a blank, as in "2025-03-01x09:30", is not a match, and
      // the scan moves on to the next position.
      if (j == spaces) continue;
    }
    if (j + 5 <= text.size() && is_digit(text[j]) && is_digit(text[j + 1]) && text[j + 2] == ':' &&
        is_digit(text[j + 3]) && is_digit(text[j + 4])) {
      return true;
    }
  }
  return false;
}

// The leading date test: "2025-03-01 09:30" and the like, counted in characters.
bool starts_like_date(std::string_view text) {
  // The size is counted in bytes, but the checks below run on the first ten characters. For
  // "2025-03-01 09:30", characters 4 and 7 are dashes and the other eight are one-byte digits, so
  // it passes because a colon appears somewhere in the whole text.
  if (text.size() < 10) return false;
  std::string_view head = text::first_chars(text, 10);
  std::size_t chars = 0;
  std::size_t digits = 0;
  bool dash_at_5 = false;
  bool dash_at_8 = false;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t length = text::first_chars(head.substr(pos), 1).size();
    std::string_view c = head.substr(pos, length);
    if (c.size() == 1 && is_digit(c[0])) ++digits;
    if (chars == 4) dash_at_5 = c == "-";
    if (chars == 7) dash_at_8 = c == "-";
    ++chars;
    pos += length;
  }
  return dash_at_5 && dash_at_8 && digits == 8 && text.find(':') != std::string_view::npos;
}

std::string plural(std::uint64_t n, const char* unit) {
  // Only counts of 2 or more take an "s", so 90,000 ms becomes "1 minute ago".
  return std::to_string(n) + " " + unit + (n >= 2 ? "s" : "") + " ago";
}

}  // namespace

bool looks_like_history_timestamp(std::string_view value) {
  std::string_view t = text::trim(value);
  if (t.empty()) return false;
  if (t.starts_with("Current time:")) return true;
  if (starts_like_date(t)) return true;
  bool bracketed = t.starts_with("[") && t.ends_with("]");
  if (bracketed && t.find("GMT") != std::string_view::npos &&
      t.find(':') != std::string_view::npos) {
    return true;
  }
  // The runtime's envelope names the zone as the user's time zone calls itself ("UTC",
  // "EST", "GMT+8"), so the date and time decide, not the zone name.
  return bracketed && holds_date_time(t);
}

std::optional<std::string> clean_history_line(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("Sender (untrusted metadata):")) return std::nullopt;
  if (t.starts_with("Current time:")) return std::nullopt;
  if (t.starts_with("[")) {
    auto close = t.find(']');
    if (close != std::string_view::npos) {
      std::string_view prefix = t.substr(0, close + 1);
      std::string_view rest = text::trim_start(t.substr(close + 1));
      // Only the first bracketed group is removed, and only when text follows it: "[2025-03-01
      // 09:30 UTC] hello" becomes "hello". A bare bracket is left for the timestamp test below.
      if (!rest.empty() && (t.starts_with("[cron:") || looks_like_history_timestamp(prefix))) {
        t = rest;
      }
    }
  }
  t = text::trim(t);
  // This drops a line that is only a timestamp, including a bracket that had nothing after it.
  if (t.empty() || looks_like_history_timestamp(t)) return std::nullopt;
  return std::string(t);
}

std::string clean_history_message_text(std::string_view value) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  // Using "<=" lets the last line be visited even when it has no trailing newline. Empty lines are
  // dropped by clean_history_line, so blank lines between paragraphs do not survive.
  while (start <= value.size()) {
    auto end = value.find('\n', start);
    std::string_view line =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // This removes the CR of CRLF line endings, which would otherwise defeat the ends_with checks.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto cleaned = clean_history_line(line)) {
      if (!first) out += '\n';
      out += *cleaned;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string extract_message_text(const nlohmann::json& value) {
  if (value.is_string()) {
    return clean_history_message_text(text::trim(value.get_ref<const std::string&>()));
  }
  if (!value.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& element : value) {
    const std::string* piece = nullptr;
    if (element.is_string()) {
      piece = &element.get_ref<const std::string&>();
    } else if (element.is_object()) {
      auto type = element.find("type");
      auto text_member = element.find("text");
      // Object parts count only when "type" is "text" and "text" is a string; any other part is
      // skipped.
      if (type != element.end() && type->is_string() && *type == "text" &&
          text_member != element.end() && text_member->is_string()) {
        piece = &text_member->get_ref<const std::string&>();
      }
    }
    if (piece == nullptr) continue;
    std::string_view trimmed = text::trim(*piece);
    if (trimmed.empty()) continue;
    std::string cleaned = clean_history_message_text(trimmed);
    // A piece that cleans to nothing adds no empty line to the joined result.
    if (text::trim(cleaned).empty()) continue;
    if (!first) out += '\n';
    out += cleaned;
    first = false;
  }
  return out;
}

std::string format_recent_session_meta_at(std::uint64_t updated_ms,
                                          const std::optional<std::string>& tag,
                                          std::uint64_t now_ms) {
  // A zero time means the update time is unknown, so the tag or a fixed default label is shown
  // instead of an age.
  if (updated_ms == 0) return tag ? *tag : "OpenClaw";
  // A clock behind the update time gives an age of 0, which reads "just now". For example, an age
  // of 7,200,000 ms reads "2 hours ago".
  std::uint64_t age = now_ms > updated_ms ? now_ms - updated_ms : 0;
  if (age < 60'000) return "just now";
  if (age < 3'600'000) return plural(age / 60'000, "minute");
  if (age < 86'400'000) return plural(age / 3'600'000, "hour");
  return plural(age / 86'400'000, "day");
}

std::string format_recent_session_meta(std::uint64_t updated_ms,
                                       const std::optional<std::string>& tag) {
  // Whole seconds, as the age is meant in minutes and more.
  std::uint64_t seconds = platform::now_seconds();
  // The value is clamped so that multiplying by 1000 cannot wrap around.
  std::uint64_t now_ms = seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
  return format_recent_session_meta_at(updated_ms, tag, now_ms);
}

}  // namespace quillfen
