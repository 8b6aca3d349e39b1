#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "runtime/runtime_manager.h"

namespace quillfen {

// One conversation a search found: the row of the recent list and the line that matched
// (the title itself when only the title did).
struct ChatSearchHit {
  std::string id;
  std::string title;
  std::string meta;
  std::string match;

  bool operator==(const ChatSearchHit&) const = default;
};

// Keys in declaration order: id, title, meta, match.
Json to_json(const ChatSearchHit& hit);

// `app_data_dir`/search-index.sqlite
std::filesystem::path session_search_index_path(const RuntimePaths& paths);

// A full-text index of the conversations, kept as a cache beside the application's data.
// Every search first brings it up to date from the transcripts' modification times and
// sizes (only changed conversations are read again, through the same readers as
// load_session_messages); a missing or damaged index file is rebuilt. Safe to use from
// several threads: one connection behind a mutex.
class SessionSearchIndex {
 public:
  explicit SessionSearchIndex(std::filesystem::path file);
  ~SessionSearchIndex();
  SessionSearchIndex(const SessionSearchIndex&) = delete;
  SessionSearchIndex& operator=(const SessionSearchIndex&) = delete;

  // At most `limit` conversations whose title or messages hold every word of `query`
  // (the last one also as the start of a word), best first. A blank query finds nothing.
  Result<std::vector<ChatSearchHit>> search(const RuntimeManager& manager, const std::string& query,
                                            std::size_t limit);

  // How many conversations the last search read again (for tests and the benchmark).
  std::size_t last_reindexed() const;

  // The open connection and what it holds of each conversation.
  struct State;

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace quillfen
