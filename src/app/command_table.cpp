/*
 * Implements the argument checks behind Args, the command registry and the boundary that runs a
 * handler. Each Args accessor looks a key up in the call's object and returns either the typed
 * value or a BadArguments error built by bad(). CommandTable::add aborts on a repeated name, and
 * run_command turns a handler's exception into a Failed error.
 */
#include "app/command_table.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quillfen {

namespace {

std::string too_long(std::size_t max_bytes) {
  return "longer than " + std::to_string(max_bytes) + " bytes";
}

// Walks without recursion: the value may come straight from a caller.
bool has_text_longer_than(const Json& value, std::size_t max_bytes) {
  // An explicit stack keeps deep nesting from deepening the call stack. Object keys are measured
  // too, not only string values.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* each = pending.back();
    pending.pop_back();
    if (each->is_string()) {
      if (each->get_ref<const std::string&>().size() > max_bytes) return true;
    } else if (each->is_object()) {
      for (auto it = each->begin(); it != each->end(); ++it) {
        if (it.key().size() > max_bytes) return true;
        pending.push_back(&it.value());
      }
    } else if (each->is_array()) {
      for (const auto& item : *each) pending.push_back(&item);
    }
  }
  return false;
}

}  // namespace

Args::Args(std::string command, Json value)
    : command_(std::move(command)), value_(std::move(value)) {
  // A non-object is replaced by an empty object, so every required key then reports as missing
  // rather than failing on an array or scalar.
  if (!value_.is_object()) value_ = Json::object();
}

CommandError Args::bad(std::string_view key, std::string_view reason) const {
  return CommandError(CommandError::Kind::BadArguments,
                      "invalid args `" + std::string(key) + "` for command `" + command_ +
                          "`: " + std::string(reason));
}

std::expected<const Json*, CommandError> Args::required(std::string_view key) const {
  auto it = value_.find(key);
  if (it == value_.end()) {
    return std::unexpected(bad(key, "missing required key " + std::string(key)));
  }
  // A null is rejected with its own message, distinct from a missing key.
  if (it->is_null()) return std::unexpected(bad(key, "expected a value, found null"));
  return &*it;
}

std::expected<std::string, CommandError> Args::string(std::string_view key,
                                                     std::size_t max_bytes) const {
  const Json* value = TRY(required(key));
  if (!value->is_string()) return std::unexpected(bad(key, "expected a string"));
  // The limit counts bytes, not characters: with the 4 KB default, 4096 bytes pass and 4097 fail.
  if (value->get_ref<const std::string&>().size() > max_bytes)
    return std::unexpected(bad(key, too_long(max_bytes)));
  return value->get<std::string>();
}

std::expected<bool, CommandError> Args::boolean(std::string_view key) const {
  const Json* value = TRY(required(key));
  if (!value->is_boolean()) return std::unexpected(bad(key, "expected a boolean"));
  return value->get<bool>();
}

std::expected<std::optional<std::string>, CommandError> Args::optional_string(
    std::string_view key, std::size_t max_bytes) const {
  auto it = value_.find(key);
  // Absence and null both give an empty optional; any other non-string value is an error.
  if (it == value_.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(bad(key, "expected a string or null"));
  if (it->get_ref<const std::string&>().size() > max_bytes)
    return std::unexpected(bad(key, too_long(max_bytes)));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<Json, CommandError> Args::object(std::string_view key,
                                               std::size_t max_bytes) const {
  const Json* value = TRY(required(key));
  if (!value->is_object()) return std::unexpected(bad(key, "expected an object"));
  // The whole object is scanned before it is copied out.
  if (has_text_longer_than(*value, max_bytes))
    return std::unexpected(bad(key, "holds a text " + too_long(max_bytes)));
  return *value;
}

void CommandTable::add(std::string name, CommandHandler handler, ExecutionMode mode) {
  // A duplicate name prints to stderr and aborts.
  if (commands_.contains(name)) {
    std::fprintf(stderr, "command registered twice: %s\n", name.c_str());
    std::abort();
  }
  commands_.emplace(std::move(name), Command{std::move(handler), mode});
}

const Command* CommandTable::find(std::string_view name) const {
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  auto it = commands_.find(name);
  // std::map keeps nodes in place, so the returned pointer survives later add calls.
  return it == commands_.end() ? nullptr : &it->second;
}

CommandResult run_command(const Command& command, CommandContext& context, const Args& args) {
  try {
    return command.handler(context, args);
  } catch (const std::exception& error) {
    // A std::exception's text becomes a Failed error through the one-argument constructor; any
    // other thrown type gets a fixed message.
    return std::unexpected(CommandError(std::string(error.what())));
  } catch (...) {
    return std::unexpected(CommandError(std::string("command failed unexpectedly")));
  }
}

}  // namespace quillfen
