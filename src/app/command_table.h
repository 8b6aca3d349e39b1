#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quillfen {

struct CoreState;
class AppHandle;

struct CommandError {
  enum class Kind { UnknownCommand, BadArguments, Failed };

  // Any plain error text of a command is a failure of that command.
  CommandError(std::string text) : kind(Kind::Failed), message(std::move(text)) {}  // NOLINT
  CommandError(Kind k, std::string text) : kind(k), message(std::move(text)) {}

  Kind kind;
  std::string message;
};

using CommandResult = std::expected<Json, CommandError>;

// A module's answer as the command's: its error text unchanged, or its value as JSON.
template <typename T>
CommandResult command_result(const Result<T>& result) {
  if (!result) return std::unexpected(CommandError(result.error()));
  return to_json(*result);
}

// Longest text a string argument may have: names, ids, titles and addresses are short;
// prompts (and the records that carry one) may hold a pasted document. Text past these
// would be stored and sent back by every listing.
inline constexpr std::size_t kMaxShortTextArgument = 4 * 1024;
inline constexpr std::size_t kMaxLongTextArgument = 1024 * 1024;

// The JSON argument object of one call, with typed extraction that rejects a missing
// key, a null for a required value, a wrong type or a text longer than its limit
// ("longer than N bytes") before the command runs.
class Args {
 public:
  Args(std::string command, Json value);

  std::expected<std::string, CommandError> string(
      std::string_view key, std::size_t max_bytes = kMaxShortTextArgument) const;
  std::expected<bool, CommandError> boolean(std::string_view key) const;
  // Null or absence both mean no value.
  std::expected<std::optional<std::string>, CommandError> optional_string(
      std::string_view key, std::size_t max_bytes = kMaxShortTextArgument) const;
  // A JSON object, for record arguments that the owning module decodes; no text in it,
  // key or value, may be longer than `max_bytes`.
  std::expected<Json, CommandError> object(std::string_view key,
                                           std::size_t max_bytes = kMaxLongTextArgument) const;

  CommandError bad(std::string_view key, std::string_view reason) const;
  const std::string& command() const { return command_; }
  const Json& raw() const { return value_; }

 private:
  std::expected<const Json*, CommandError> required(std::string_view key) const;

  std::string command_;
  Json value_;
};

struct CommandContext {
  CoreState& state;
  std::shared_ptr<AppHandle> app;
};

using CommandHandler = std::function<CommandResult(CommandContext&, const Args&)>;

enum class ExecutionMode {
  Serial,  // on the one command thread, one after another
  Async,   // on a worker of its own; may overlap with serial commands
  // Serial, for reads that change nothing another command reads: a call identical to one
  // still waiting (same name, same arguments) is answered by that one's run, when only
  // such reads wait between them.
  SerialRead,
};

struct Command {
  CommandHandler handler;
  ExecutionMode mode = ExecutionMode::Serial;
};

class CommandTable {
 public:
  // A name registered twice is a programming error and aborts start-up.
  void add(std::string name, CommandHandler handler, ExecutionMode mode = ExecutionMode::Serial);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Runs `handler` behind the one boundary every command shares: a stray exception
// becomes an error reply, so each call gets an answer.
CommandResult run_command(const Command& command, CommandContext& context, const Args& args);

}  // namespace quillfen
