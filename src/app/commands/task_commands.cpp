/*
 * Registers the cron task commands. Each reads its arguments and calls the runtime's task function
 * with the app handle. Delete and enable answer with the refreshed task list, so the caller gets
 * the new state in one round trip.
 */
#include "app/commands/task_commands.h"

#include "app/core_state.h"
#include "runtime/tasks.h"

namespace quillfen {
namespace {

CommandResult list_tasks_command(CommandContext& context, const Args&) {
  return command_result(list_cron_tasks(context.state.runtime, context.app));
}

CommandResult create_task_command(CommandContext& context, const Args& args) {
  auto object = TRY(args.object("payload"));
  auto payload = create_task_payload_from_json(object);
  // A payload that is an object but cannot become a task payload is reported against the payload
  // argument.
  if (!payload) return std::unexpected(args.bad("payload", payload.error()));
  return command_result(create_task(context.state.runtime, context.app, *payload));
}

CommandResult delete_task_command(CommandContext& context, const Args& args) {
  auto task_id = TRY(args.string("taskId"));
  TRY_VOID(delete_cron_task(context.state.runtime, context.app, task_id));
  return command_result(list_cron_tasks(context.state.runtime, context.app));
}

CommandResult set_task_enabled_command(CommandContext& context, const Args& args) {
  auto task_id = TRY(args.string("taskId"));
  auto enabled = TRY(args.boolean("enabled"));
  // If the change fails, that error is the answer and the list is not read.
  TRY_VOID(set_cron_task_enabled(context.state.runtime, context.app, task_id, enabled));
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
