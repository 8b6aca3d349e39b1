#include "app/commands/channel_commands.h"

#include "app/core_state.h"
#include "runtime/channels.h"

namespace quillfen {

namespace {

std::expected<ChannelDraft, CommandError> draft_argument(const Args& args) {
  auto value = args.object("draft");
  if (!value) return std::unexpected(value.error());
  auto draft = channel_draft_from_json(*value);
  if (!draft) return std::unexpected(args.bad("draft", draft.error()));
  return *draft;
}

}  // namespace

void register_channel_commands(CommandTable& table) {
  table.add("list_channels", [](CommandContext& context, const Args&) -> CommandResult {
    auto rows = list_channels(context.state.runtime);
    if (!rows) return std::unexpected(CommandError(rows.error()));
    Json list = Json::array();
    for (const auto& row : *rows) list.push_back(to_json(row));
    return list;
  });
  table.add("get_channel_detail", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = args.string("channelId");
    if (!id) return std::unexpected(id.error());
    return command_result(channel_detail(context.state.runtime, *id));
  });
  table.add("verify_channel", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = args.string("channelId");
    if (!id) return std::unexpected(id.error());
    auto draft = draft_argument(args);
    if (!draft) return std::unexpected(draft.error());
    return command_result(verify_embedded_channel(context.state.runtime, *id, *draft));
  });
  table.add("connect_channel", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = args.string("channelId");
    if (!id) return std::unexpected(id.error());
    auto draft = draft_argument(args);
    if (!draft) return std::unexpected(draft.error());
    return command_result(
        connect_embedded_channel(context.state.runtime, context.app, *id, *draft));
  });
  table.add("disconnect_channel", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = args.string("channelId");
    if (!id) return std::unexpected(id.error());
    return command_result(disconnect_embedded_channel(context.state.runtime, context.app, *id));
  });
}

}  // namespace quillfen
