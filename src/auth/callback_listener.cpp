#include "auth/callback_listener.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace quillfen {
namespace {

constexpr const char* kReadError = "Failed to read desktop auth callback body: ";
constexpr const char* kJsonError = "Invalid desktop auth callback JSON: ";

Result<std::string> required_string(const nlohmann::json& payload, const char* key) {
  auto member = payload.find(key);
  if (member == payload.end()) return fail(std::string("missing field `") + key + "`");
  if (!member->is_string()) {
    return fail(std::string("invalid type: ") + member->type_name() + ", expected a string for `" +
                key + "`");
  }
  return member->get<std::string>();
}

}  // namespace

bool is_utf8_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    unsigned code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr unsigned kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

namespace {

// The declared length, or none when the header is not a plain decimal number.
std::optional<unsigned long long> declared_length(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

}  // namespace

void attach_cors_headers(httplib::Response& response) {
  response.set_header("Access-Control-Allow-Origin", "*");
  response.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
  response.set_header("Access-Control-Allow-Headers", "Content-Type");
}

void json_response(httplib::Response& response, int status, std::string body) {
  response.status = status;
  response.set_content(std::move(body), "application/json");
  attach_cors_headers(response);
}

Result<std::string> read_callback_body(const httplib::Request& request,
                                       const httplib::ContentReader& reader) {
  std::string too_large = kReadError + std::string("body is larger than ") +
                          std::to_string(kDesktopAuthCallbackBodyLimit) + " bytes";
  // Refused before reading when the sender says how much is coming.
  if (request.has_header("Content-Length")) {
    auto declared = declared_length(request.get_header_value("Content-Length"));
    if (!declared || *declared > kDesktopAuthCallbackBodyLimit) return fail(too_large);
  }
  std::string body;
  bool over_limit = false;
  bool complete = reader([&](const char* data, std::size_t length) {
    if (body.size() + length > kDesktopAuthCallbackBodyLimit) {
      over_limit = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (over_limit) return fail(too_large);
  if (!complete)
    return fail(kReadError + std::string("the connection ended before the whole body arrived"));
  if (!is_utf8_text(body))
    return fail(kReadError + std::string("stream did not contain valid UTF-8"));
  return body;
}

Result<DesktopAuthCallbackPayload> parse_desktop_auth_callback(std::string_view body) {
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    return fail(kJsonError + std::string(error.what()));
  }
  if (!payload.is_object()) {
    return fail(kJsonError + std::string("invalid type: ") + payload.type_name() +
                ", expected an object");
  }
  auto token = required_string(payload, "token");
  if (!token) return fail(kJsonError + token.error());
  auto state = required_string(payload, "state");
  if (!state) return fail(kJsonError + state.error());
  return DesktopAuthCallbackPayload{std::move(*token), std::move(*state)};
}

}  // namespace quillfen
