#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"

namespace quillfen {

// The shell's event for URLs of the program's scheme handed over by the system.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

using DeepLinkHandler =
    std::function<void(const std::shared_ptr<AppHandle>& app, const std::string& url)>;

// An argument of a second launch that is a deep link: at least 11 characters and
// beginning with "quillfen://".
bool is_deep_link_argument(std::string_view argument);

// The "deep-link://new-url" payload: a JSON array of URL strings; none for anything else.
std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload);

// Single-instance callback: hands each deep-link argument of a second launch, in order,
// to `handler`; every other argument and the working directory are ignored. A launch
// without a deep link brings the dashboard back.
void handle_second_launch(const std::shared_ptr<AppHandle>& app,
                          const std::vector<std::string>& arguments,
                          const DeepLinkHandler& handler);

// Deep-link listener: hands every URL of the payload, in order and unfiltered, to `handler`.
void handle_deep_link_event(const std::shared_ptr<AppHandle>& app, std::string_view payload,
                            const DeepLinkHandler& handler);

// The URL arguments of the first launch, as the payload of "deep-link://new-url"; none
// when there are none.
std::optional<std::string> deep_link_payload_from_arguments(
    const std::vector<std::string>& arguments);

}  // namespace quillfen
