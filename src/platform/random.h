#pragma once

#include <cstddef>
#include <string>

namespace quillfen::platform {

// `length` characters drawn uniformly from A-Z a-z 0-9 with the kernel's CSPRNG.
std::string random_alphanumeric(std::size_t length);

}  // namespace quillfen::platform
