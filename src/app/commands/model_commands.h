#pragma once

#include "app/command_table.h"

namespace quillfen {

// list_model_providers, save_model_provider, delete_model_provider, test_model_provider,
// select_model_provider
void register_model_commands(CommandTable& table);

}  // namespace quillfen
