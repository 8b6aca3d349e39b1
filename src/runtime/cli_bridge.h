#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

// Runs `openclaw <args>` once with the runtime's environment and empty standard input,
// and waits for it. Success: standard output if it holds anything but white space,
// else standard error. Failure: the trimmed standard error, else the trimmed standard
// output, else "openclaw <args> exited with status <code>".
Result<std::string> run_openclaw_cli(const RuntimeManager& manager,
                                     const std::vector<std::string>& args);

// The JSON document inside output that may carry log lines around it: the earliest
// "{" or "[" that starts a valid document, extended to the latest "}" or "]" that
// keeps it valid.
Result<nlohmann::json> parse_json_from_mixed_output(std::string_view text);

// The first dotted key path (e.g. "job.id") that leads to a non-negative integer within
// 64 bits, or to a string of decimal digits (optionally with a leading "+").
std::optional<std::uint64_t> read_u64_field(const nlohmann::json& value,
                                            const std::vector<std::string>& key_paths);

// The first dotted key path that leads to a non-blank string (returned as is) or a
// number (as the JSON writer prints it).
std::optional<std::string> read_string_field(const nlohmann::json& value,
                                             const std::vector<std::string>& key_paths);

}  // namespace quillfen
