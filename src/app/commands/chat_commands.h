#pragma once

#include "app/command_table.h"

namespace quillfen {

// list_recent_sessions, rename_recent_session, delete_recent_session, send_chat,
// stop_chat, load_chat_session
void register_chat_commands(CommandTable& table);

}  // namespace quillfen
