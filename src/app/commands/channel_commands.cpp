/*
 * Registers the channel commands. Each one reads channelId, and verify and connect also read a
 * draft object. It then calls the runtime's channel function and wraps the result with
 * command_result. Only connect and disconnect are given the app handle.
 */
#include "app/commands/channel_commands.h"

#include "app/core_state.h"
#include "runtime/channels.h"

namespace quillfen {

namespace {

// Turns the draft object into a ChannelDraft. A missing or non-object draft fails inside TRY. A
// conversion error is reported against the draft argument.
std::expected<ChannelDraft, CommandError> draft_argument(const Args& args) {
  auto draft = channel_draft_from_json(TRY(args.object("draft")));
  if (!draft) return std::unexpected(args.bad("draft", draft.error()));
  return *draft;
}

}  // namespace

void register_channel_commands(CommandTable& table) {
  table.add("list_channels", [](CommandContext& context, const Args&) -> CommandResult {
    return command_result(list_channels(context.state.runtime));
  });
  table.add("get_channel_detail", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = TRY(args.string("channelId"));
    return command_result(channel_detail(context.state.runtime, id));
  });
  table.add("verify_channel", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = TRY(args.string("channelId"));
    // The id is read before the draft, so a call that lacks both reports channelId.
    auto draft = TRY(draft_argument(args));
    return command_result(verify_embedded_channel(context.state.runtime, id, draft));
  });
  table.add("connect_channel", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = TRY(args.string("channelId"));
    auto draft = TRY(draft_argument(args));
    return command_result(
        connect_embedded_channel(context.state.runtime, context.app, id, draft));
  });
  table.add("disconnect_channel", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = TRY(args.string("channelId"));
    return command_result(disconnect_embedded_channel(context.state.runtime, context.app, id));
  });
}

}  // namespace quillfen
