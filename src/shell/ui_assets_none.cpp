// Used when the build skips the web interface: the windows then show an empty page.
#include "shell/ui_assets.h"

namespace quillfen {

std::span<const UiAsset> ui_assets() {
  return {};
}

}  // namespace quillfen
