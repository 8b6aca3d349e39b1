/*
 * Walks UTF-8 text one code point at a time through decode_at, which never rejects bad bytes: an
 * invalid or overlong sequence decodes as U+FFFD of length one. is_space treats that as non-space,
 * so trimming and collapsing stop at it and copy its byte through. is_valid_utf8 is separate and
 * strict.
 */
#include "base/text.h"

namespace quillfen::text {
namespace {

// One code point at `pos`; an invalid or overlong sequence counts as a one-byte
// character that is not white space.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

CodePoint decode_at(std::string_view text, std::size_t pos) {
  constexpr char32_t kInvalid = 0xFFFD;
  // The smallest value each length may encode; anything below is overlong. For example, C0 80
  // decodes to 0, which is below 0x80.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  // Bytes 80 to BF cannot start a character and get length 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return {kInvalid, 1};
  // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for length 3 and
  // 0x07 for length 4.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {kInvalid, 1};
    value = (value << 6) | (next & 0x3F);
  }
  if (value < kSmallest[length]) return {kInvalid, 1};
  return {value, length};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    CodePoint c = decode_at(text, pos);
    if (!is_space(c.value)) break;
    pos += c.length;
  }
  return text.substr(pos);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  // A forward scan, because decode_at only reads forward; end moves past each non-space character,
  // so trailing white space is cut off.
  std::size_t end = 0;  // just past the last character that is not white space
  for (std::size_t pos = 0; pos < text.size();) {
    CodePoint c = decode_at(text, pos);
    pos += c.length;
    if (!is_space(c.value)) end = pos;
  }
  return text.substr(0, end);
}

bool is_blank(std::string_view text) {
  return trim_start(text).empty();
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    CodePoint c = decode_at(text, pos);
    if (is_space(c.value)) {
      // White space before the first kept character sets no pending space, and white space at the
      // end is never written, so the result has no leading or trailing blank.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    pos += decode_at(text, pos).length;
  }
  return text.substr(0, pos);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Narrowing the second byte rejects overlong forms (E0, F0), UTF-16 surrogates (ED) and values
    // above U+10FFFF (F4); C0, C1 and F5 and above never start a valid character.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t j = 1; j < length; ++j) {
      auto b = static_cast<unsigned char>(bytes[i + j]);
      if (b < (j == 1 ? low : 0x80) || b > (j == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace quillfen::text
