/*
 * Registers the model-provider commands. Saving reads a nested provider object into a
 * ModelProviderDraft. Delete and select report only success or failure through done. Testing talks
 * to the given endpoint directly and never touches the shared state.
 */
#include "app/commands/model_commands.h"

#include "app/core_state.h"
#include "runtime/model_providers.h"

namespace quillfen {

namespace {

// Turns a Status into a reply: null on success, and otherwise the status error as a CommandError.
CommandResult done(const Status& status) {
  if (!status) return std::unexpected(CommandError(status.error()));
  return Json(nullptr);
}

}  // namespace

void register_model_commands(CommandTable& table) {
  table.add("list_model_providers", [](CommandContext& context, const Args&) -> CommandResult {
    return to_json(list_model_providers(context.state.runtime));
  });
  table.add("save_model_provider", [](CommandContext& context, const Args& args) -> CommandResult {
    // A second Args is built over the provider object under the same command name, so the field
    // reads below report errors by field key.
    Args fields(args.command(), TRY(args.object("provider")));
    ModelProviderDraft draft;
    // id and apiKey may be absent. name, baseUrl, model and small are required, and the first
    // missing one ends the call.
    draft.id = TRY(fields.optional_string("id"));
    draft.name = TRY(fields.string("name"));
    draft.base_url = TRY(fields.string("baseUrl"));
    draft.api_key = TRY(fields.optional_string("apiKey"));
    draft.model = TRY(fields.string("model"));
    draft.small = TRY(fields.boolean("small"));
    return command_result(save_model_provider(context.state.runtime, draft));
  });
  table.add("delete_model_provider", [](CommandContext& context, const Args& args) -> CommandResult {
    return done(delete_model_provider(context.state.runtime, TRY(args.string("id"))));
  });
  table.add("select_model_provider", [](CommandContext& context, const Args& args) -> CommandResult {
    return done(select_model_provider(context.state.runtime, TRY(args.string("id"))));
  });
  // Network round trips that may take a minute against a slow local model.
  table.add(
      "test_model_provider",
      [](CommandContext&, const Args& args) -> CommandResult {
        auto base_url = TRY(args.string("baseUrl"));
        auto api_key = TRY(args.optional_string("apiKey"));
        auto model = TRY(args.string("model"));
        return command_result(test_model_provider(base_url, api_key, model));
      },
      ExecutionMode::Async);
}

}  // namespace quillfen
