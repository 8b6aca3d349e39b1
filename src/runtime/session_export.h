#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

enum class ExportFormat { Markdown, Json };

// "markdown" or "json".
std::optional<ExportFormat> parse_export_format(std::string_view name);

struct ExportedMessage {
  std::string role;
  std::string text;
  // ISO 8601 in UTC, as the transcript recorded it; absent when it did not.
  std::optional<std::string> timestamp;

  bool operator==(const ExportedMessage&) const = default;
};

struct ExportedConversation {
  std::string id;
  std::string title;
  std::vector<ExportedMessage> messages;
};

// The whole conversation as load_session_messages reads it, with the title the recent
// list shows and each message's time where its transcript line has one.
Result<ExportedConversation> read_conversation_for_export(const RuntimeManager& manager,
                                                          const std::string& session_id);

std::string format_conversation_markdown(const ExportedConversation& conversation);
std::string format_conversation_json(const ExportedConversation& conversation);

// Writes the conversation to `path` in one piece (an old file there is replaced only by
// the complete new one); returns the path written.
Result<std::string> export_chat_session(const RuntimeManager& manager,
                                        const std::string& session_id, ExportFormat format,
                                        const std::filesystem::path& path);

}  // namespace quillfen
