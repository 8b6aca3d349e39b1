#include "lib/commands.h"

namespace quillfen {

CommandTable build_command_table() {
  CommandTable table;
  // One line per module, in the order of the command surface.
  return table;
}

}  // namespace quillfen
