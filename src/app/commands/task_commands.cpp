#include "app/commands/task_commands.h"

#include "app/core_state.h"
#include "runtime/tasks.h"

namespace quillfen {
namespace {

CommandResult list_tasks_command(CommandContext& context, const Args&) {
  return command_result(list_cron_tasks(context.state.runtime, context.app));
}

CommandResult create_task_command(CommandContext& context, const Args& args) {
  auto object = args.object("payload");
  if (!object) return std::unexpected(object.error());
  auto payload = create_task_payload_from_json(*object);
  if (!payload) return std::unexpected(args.bad("payload", payload.error()));
  return command_result(create_task(context.state.runtime, context.app, *payload));
}

CommandResult delete_task_command(CommandContext& context, const Args& args) {
  auto task_id = args.string("taskId");
  if (!task_id) return std::unexpected(task_id.error());
  if (auto deleted = delete_cron_task(context.state.runtime, context.app, *task_id); !deleted) {
    return std::unexpected(CommandError(deleted.error()));
  }
  return command_result(list_cron_tasks(context.state.runtime, context.app));
}

CommandResult set_task_enabled_command(CommandContext& context, const Args& args) {
  auto task_id = args.string("taskId");
  if (!task_id) return std::unexpected(task_id.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (auto changed = set_cron_task_enabled(context.state.runtime, context.app, *task_id, *enabled);
      !changed) {
    return std::unexpected(CommandError(changed.error()));
  }
  return command_result(list_cron_tasks(context.state.runtime, context.app));
}

}  // namespace

void register_task_commands(CommandTable& table) {
  table.add("list_tasks", list_tasks_command);
  table.add("create_task", create_task_command);
  table.add("delete_task", delete_task_command);
  table.add("set_task_enabled", set_task_enabled_command);
}

}  // namespace quillfen
