/*
 * Registers the skill commands. Each is a thin call into the skill catalog held in the shared
 * state, given the runtime to act on.
 */
#include "app/commands/skill_commands.h"

#include "app/core_state.h"
#include "runtime/skill_templates.h"

namespace quillfen {

void register_skill_commands(CommandTable& table) {
  table.add("list_skills", [](CommandContext& context, const Args&) -> CommandResult {
    return to_json(context.state.skills.list(context.state.runtime));
  });
  table.add("toggle_skill", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = TRY(args.string("skillId"));
    auto enabled = TRY(args.boolean("enabled"));
    return command_result(context.state.skills.toggle(context.state.runtime, id, enabled));
  });
  table.add("set_skill_key", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = TRY(args.string("skillId"));
    // key is optional; an absent one is handed to set_key unset.
    auto key = TRY(args.optional_string("key"));
    return command_result(context.state.skills.set_key(context.state.runtime, id, key));
  });
  table.add("run_skill", [](CommandContext& context, const Args& args) -> CommandResult {
    auto id = TRY(args.string("skillId"));
    // run's result goes straight into Json rather than through command_result.
    return Json(context.state.skills.run(context.state.runtime, id));
  });
}

}  // namespace quillfen
