#pragma once

#include "app/command_table.h"

namespace quillfen {

// search_chat_sessions, export_chat_session
void register_search_commands(CommandTable& table);

}  // namespace quillfen
