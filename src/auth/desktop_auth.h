#pragma once

#include <memory>

namespace quillfen {

struct DesktopAuthInner;

// Browser sign-in with a loopback callback; a cheap handle to shared state.
class DesktopAuthCoordinator {
 public:
  DesktopAuthCoordinator();

 private:
  std::shared_ptr<DesktopAuthInner> inner_;
};

}  // namespace quillfen
