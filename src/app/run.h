#pragma once

#include <expected>
#include <string>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/shell.h"

namespace quillfen {

// Builds the application on `shell` and runs it; returns when the event loop ends,
// with the shell's exit status.
int run(Shell& shell);

// Hands one call to the dispatcher. An unknown name is declined before its arguments
// are looked at; rejected arguments are answered without reaching the command.
void dispatch_call(Dispatcher& dispatcher, const CommandTable& table, std::string command,
                   std::expected<Json, CommandError> args, CommandReply reply);

}  // namespace quillfen
