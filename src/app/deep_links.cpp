/*
 * Recognises deep links and carries them between launches and events. Arguments of the first
 * launch are packed into the JSON array payload the deep-link event carries. That payload is
 * parsed back into URL strings. Second launches and events both hand each URL to a handler in
 * order.
 */
#include "app/deep_links.h"

#include "app/windows.h"
#include "base/json.h"
#include "base/json_depth.h"

namespace quillfen {

namespace {

constexpr std::string_view kDeepLinkPrefix = "quillfen://";

}  // namespace

bool is_deep_link_argument(std::string_view argument) {
  return argument.size() >= 11 && argument.starts_with(kDeepLinkPrefix);
}

std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload) {
  // Nesting depth is checked before parsing, and parsing runs without exceptions, so bad text
  // yields a discarded value and no URLs.
  if (!check_json_depth(payload)) return std::nullopt;
  Json parsed = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : parsed) {
    if (!item.is_string()) return std::nullopt;
    urls.push_back(item.get<std::string>());
  }
  return urls;
}

void handle_second_launch(const std::shared_ptr<AppHandle>& app,
                          const std::vector<std::string>& arguments,
                          const DeepLinkHandler& handler) {
  bool any_link = false;
  for (const auto& argument : arguments) {
    if (!is_deep_link_argument(argument)) continue;
    any_link = true;
    handler(app, argument);
  }
  // Launching the program again is how the user asks for a closed dashboard.
  if (!any_link && app) (void)open_dashboard(*app);
}

void handle_deep_link_event(const std::shared_ptr<AppHandle>& app, std::string_view payload,
                            const DeepLinkHandler& handler) {
  auto urls = parse_deep_link_payload(payload);
  if (!urls) return;
  for (const auto& url : *urls) handler(app, url);
}

std::optional<std::string> deep_link_payload_from_arguments(
    const std::vector<std::string>& arguments) {
  Json urls = Json::array();
  for (const auto& argument : arguments) {
    if (is_deep_link_argument(argument)) urls.push_back(argument);
  }
  if (urls.empty()) return std::nullopt;
  // The output is compact, and invalid UTF-8 in an argument is replaced rather than making dump
  // throw.
  return urls.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillfen
