#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/command_table.h"
#include "app/core_state.h"
#include "base/app_handle.h"

namespace quillfen::test {

// Runs one registered command the way the dispatcher does, on the calling thread. A
// name the table does not hold fails the test.
inline CommandResult call_command(const CommandTable& table, CoreState& state,
                                  std::shared_ptr<AppHandle> app, const std::string& name,
                                  Json args = Json::object()) {
  const Command* command = table.find(name);
  EXPECT_NE(command, nullptr) << "no command " << name;
  if (command == nullptr) return std::unexpected(CommandError("no command " + name));
  CommandContext context{state, std::move(app)};
  return run_command(*command, context, Args(name, std::move(args)));
}

}  // namespace quillfen::test
