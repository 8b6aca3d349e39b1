/*
 * Parses call JSON while a parser callback tracks the key path to the first key repeated inside
 * one object. That result feeds parse_call_args, for argument text, and parse_page_call, for a
 * whole page message. Both turn non-object arguments and repeated keys into BadArguments errors.
 */
#include "app/call_args.h"

#include <set>

#include "base/json_depth.h"

namespace quillfen {

namespace {

// One frame per open object or array: the keys already seen in it and the last key read, from
// which the duplicate's path is built.
struct Frame {
  bool is_object = false;
  std::set<std::string> keys;
  std::string current_key;
};

}  // namespace

Result<ParsedJson> parse_json_noting_duplicates(std::string_view text) {
  TRY_VOID(check_json_depth(text));
  std::vector<Frame> frames;
  std::optional<std::vector<std::string>> duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.push_back(Frame{true, {}, {}});
        break;
      case Json::parse_event_t::array_start:
        frames.push_back(Frame{false, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        // Pops the frame of the container that just closed, so `frames` mirrors the current
        // nesting.
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (frames.empty()) break;
        auto key = parsed.get<std::string>();
        Frame& frame = frames.back();
        frame.current_key = key;
        // Only the first duplicate is recorded. The path holds each enclosing object's current
        // key, and arrays add nothing. In {"args":{"a":1,"a":2}} the second "a" gives
        // ["args","a"].
        if (!frame.keys.insert(key).second && !duplicate) {
          std::vector<std::string> path;
          for (auto& each : frames) {
            if (each.is_object) path.push_back(each.current_key);
          }
          duplicate = std::move(path);
        }
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    // Returning true keeps every value; the callback only observes.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback);
    return ParsedJson{std::move(value), std::move(duplicate)};
  } catch (const Json::exception& error) {
    // nlohmann's parse throws on malformed text, and that message becomes the error.
    return fail(std::string("invalid JSON: ") + error.what());
  }
}

CommandError duplicate_key_error(const std::string& command, const std::vector<std::string>& path) {
  Args args(command, Json::object());
  // The Args here exists only to format the message. ["name"] gives "key `name` given twice";
  // ["task","title"] is reported against "task" as "duplicate field `title`", and any keys in
  // between are dropped.
  if (path.size() <= 1) {
    std::string key = path.empty() ? std::string() : path.front();
    return args.bad(key, "key `" + key + "` given twice");
  }
  return args.bad(path.front(), "duplicate field `" + path.back() + "`");
}

std::expected<Json, CommandError> parse_call_args(const std::string& command,
                                                  std::string_view text) {
  auto parsed = parse_json_noting_duplicates(text);
  if (!parsed) {
    return std::unexpected(
        CommandError(CommandError::Kind::BadArguments,
                     "invalid args for command `" + command + "`: " + parsed.error()));
  }
  if (!parsed->value.is_object()) {
    return std::unexpected(
        CommandError(CommandError::Kind::BadArguments,
                     "invalid args for command `" + command + "`: expected a JSON object"));
  }
  // Checked in this order: malformed text, then a non-object, then duplicates.
  if (parsed->duplicate_key)
    return std::unexpected(duplicate_key_error(command, *parsed->duplicate_key));
  return std::move(parsed->value);
}

std::optional<PageCall> parse_page_call(std::string_view message) {
  auto parsed = parse_json_noting_duplicates(message);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const Json& call = parsed->value;
  auto id = call.find("id");
  auto command = call.find("cmd");
  if (id == call.end() || command == call.end() || !command->is_string()) return std::nullopt;
  // Args default to an empty object when absent or null.
  PageCall page_call{*id, command->get<std::string>(), Json::object()};
  auto args = call.find("args");
  if (args != call.end() && !args->is_null()) {
    if (!args->is_object()) {
      page_call.args = std::unexpected(CommandError(
          CommandError::Kind::BadArguments,
          "invalid args for command `" + page_call.command + "`: expected a JSON object"));
    } else {
      page_call.args = *args;
    }
  }
  auto& duplicate = parsed->duplicate_key;
  // Only a duplicate inside args is reported, with the leading "args" stripped so the error names
  // the argument key. A repeated top-level key, including "args" itself (path of size 1), leaves
  // the call as parsed. An args value already rejected keeps its first error.
  if (page_call.args && duplicate && duplicate->size() > 1 && duplicate->front() == "args") {
    page_call.args = std::unexpected(duplicate_key_error(
        page_call.command, std::vector<std::string>(duplicate->begin() + 1, duplicate->end())));
  }
  return page_call;
}

}  // namespace quillfen
