#pragma once

#include <expected>
#include <string>

namespace quillfen {

// A value or the exact error text that reaches the interface.
template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace quillfen

// Returns the error of `expr` early; otherwise yields its value (GCC statement expression).
#define TRY(expr)                                               \
  ({                                                            \
    auto&& _try_result = (expr);                                \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
    std::move(_try_result).value();                             \
  })

// For expressions whose value is void.
#define TRY_VOID(expr)                                          \
  do {                                                          \
    auto&& _try_result = (expr);                                \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
  } while (0)
