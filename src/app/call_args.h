#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.h"
#include "base/json.h"
#include "base/result.h"

namespace quillfen {

struct ParsedJson {
  Json value;
  // The path of keys to the first key given twice in one object, if any.
  std::optional<std::vector<std::string>> duplicate_key;
};

// Parses JSON text and notices keys given twice, which a plain parse silently merges.
Result<ParsedJson> parse_json_noting_duplicates(std::string_view text);

// The rejection for a key given twice; `path` starts at the argument key.
CommandError duplicate_key_error(const std::string& command, const std::vector<std::string>& path);

// The argument object of one call from its JSON text: an object without keys given twice.
std::expected<Json, CommandError> parse_call_args(const std::string& command,
                                                  std::string_view text);

// One call posted by a page: {"id": ..., "cmd": ..., "args": {...}}. `args` holds the
// rejection when they are not an object or give a key twice.
struct PageCall {
  Json id;
  std::string command;
  std::expected<Json, CommandError> args;
};

// None when the message is not a call at all (no id or no command name).
std::optional<PageCall> parse_page_call(std::string_view message);

}  // namespace quillfen
