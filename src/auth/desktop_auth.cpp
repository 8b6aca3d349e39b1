#include "auth/desktop_auth.h"

namespace quillfen {

struct DesktopAuthInner {};

DesktopAuthCoordinator::DesktopAuthCoordinator() : inner_(std::make_shared<DesktopAuthInner>()) {}

}  // namespace quillfen
