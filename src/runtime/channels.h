#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_paths.h"

namespace quillfen {

// Credentials entered by the user; a missing member means none.
struct ChannelDraft {
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> bot_token;

  bool operator==(const ChannelDraft&) const = default;
};

struct ChannelDetail {
  std::string id;
  std::string name;
  std::string description;
  bool connected = false;
  std::string status;  // "connected", "not_connected" or "error"
  std::optional<std::string> last_error;
  std::vector<std::string> fields;
  std::optional<ChannelDraft> draft;
};

// The list row: the first six members of ChannelDetail.
struct ChannelSummary {
  std::string id;
  std::string name;
  std::string description;
  bool connected = false;
  std::string status;
  std::optional<std::string> last_error;
};

struct ChannelVerificationResult {
  bool ok = true;
  std::string status = "verified";
  std::optional<std::string> message;
};

// Keys in declaration order (camelCase); absent values are null.
Json to_json(const ChannelDraft& draft);
Json to_json(const ChannelDetail& detail);
Json to_json(const ChannelSummary& summary);
Json to_json(const ChannelVerificationResult& result);

// Decodes the interface's draft object: each member a string, null or absent. The error
// names the first member of another type.
Result<ChannelDraft> channel_draft_from_json(const Json& value);

ChannelSummary channel_summary(const ChannelDetail& detail);

// The channel's short name for messages; "Unsupported channel provider: {id}" outside
// the catalogue.
Result<std::string> channel_name(std::string_view id);

// The entry written under "channels"/<id>, from the trimmed draft values.
Result<nlohmann::json> build_channel_config(std::string_view id, const ChannelDraft& draft);

// Whether the installed runtime can run this channel: true when it bundles the channel's
// plugin or carries it as a package that fits its version, false when it has neither,
// none when no runtime is installed yet.
std::optional<bool> runtime_supports_channel(const RuntimePaths& paths, std::string_view id);

// The directory of the channel's plugin package installed in the runtime
// (npm-global/lib/node_modules/@openclaw/<id>) when it is there and accepts the
// installed openclaw's version; none otherwise (also for channels outside the catalogue).
std::optional<std::filesystem::path> installed_channel_plugin(const RuntimePaths& paths,
                                                              std::string_view id);

// A copy of the configuration's "channels" object, or an empty object.
Result<nlohmann::json> read_embedded_channels(const RuntimeManager& manager);

// The channel's view derived from a "channels" object. A complete enabled entry reads as
// "error" rather than "connected" when `runtime_supported` is false.
ChannelDetail channel_detail_from_channels(std::string_view id, const nlohmann::json& channels,
                                           const std::optional<std::string>& last_error,
                                           bool runtime_supported = true);

// OpenClaw's own status of its channels (`channels.status`) while our connection to the
// gateway is up, and the last probe's answer; empty when the gateway is not connected.
std::vector<nlohmann::json> live_channel_status(const RuntimeManager& manager);

// A channel configured as connected that OpenClaw reports failing (an account's last
// error or failed probe) reads "error" with OpenClaw's reason.
void apply_live_channel_status(ChannelDetail& detail, const nlohmann::json& live);

// Feishu, Telegram and Discord, in that order.
Result<std::vector<ChannelSummary>> list_channels(const RuntimeManager& manager);
Result<ChannelDetail> channel_detail(const RuntimeManager& manager, std::string_view id);

// Checks a draft without writing anything.
Result<ChannelVerificationResult> verify_embedded_channel(const RuntimeManager& manager,
                                                          std::string_view id,
                                                          const ChannelDraft& draft);

// Writes the channel's entry and restarts our gateway; when the restart fails the
// previous configuration file is put back, the gateway restarted once more and the first
// restart's error returned.
Result<ChannelDetail> connect_embedded_channel(const RuntimeManager& manager,
                                               const std::shared_ptr<AppHandle>& app,
                                               std::string_view id, const ChannelDraft& draft);
Result<ChannelDetail> disconnect_embedded_channel(const RuntimeManager& manager,
                                                  const std::shared_ptr<AppHandle>& app,
                                                  std::string_view id);

}  // namespace quillfen
