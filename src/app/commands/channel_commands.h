#pragma once

#include "app/command_table.h"

namespace quillfen {

// list_channels, get_channel_detail, verify_channel, connect_channel, disconnect_channel
void register_channel_commands(CommandTable& table);

}  // namespace quillfen
