/*
 * Collects the directories where the runtime's state files are written and removes abandoned
 * temporary files from each, adding up the counts. The set drops duplicates, so a directory that
 * is reached twice, for example through a resolved write target, is swept once.
 */
#include "runtime/state_cleanup.h"

#include <set>
#include <system_error>

#include "platform/atomic_file.h"
#include "runtime/sessions.h"

namespace quillfen {
namespace fs = std::filesystem;

std::size_t remove_abandoned_state_temp_files(const RuntimePaths& paths) {
  std::set<fs::path> dirs = {paths.state_dir, session_transcripts_dir(paths), paths.app_data_dir};
  std::error_code error;
  // One shared error code ends the skill scan quietly, whether the iterator or is_directory set
  // it; a missing skills directory adds nothing.
  for (fs::directory_iterator it(paths.state_dir / "skills", error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error)) dirs.insert(it->path());
  }
  for (const fs::path& file : {embedded_openclaw_config_path(paths), session_index_path(paths),
                               paths.tasks_file, paths.sessions_file, paths.gateway_token_file}) {
    if (auto target = platform::resolve_write_target(file)) dirs.insert(target->parent_path());
  }
  std::size_t removed = 0;
  for (const fs::path& dir : dirs) removed += platform::remove_abandoned_temp_files(dir);
  return removed;
}

}  // namespace quillfen
