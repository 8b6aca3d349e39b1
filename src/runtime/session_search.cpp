#include "runtime/session_search.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "runtime/sessions.h"

namespace quillfen {
namespace fs = std::filesystem;
namespace {

// Bumped whenever the tables or what goes into them change: an index of another
// version is rebuilt.
constexpr int kSchemaVersion = 1;
// Conversations read again between two commits: a long first build keeps what it did
// when it is interrupted.
constexpr std::size_t kBatch = 100;
// After reading this many conversations at once (a first build), the index's pieces are
// merged into one: a query then looks each word up once instead of once per piece.
constexpr std::size_t kOptimizeAfter = 200;
// A longer matching line is shown as a window around the match.
constexpr std::size_t kMatchChars = 200;
constexpr std::size_t kMatchLead = 60;

constexpr const char* kSchema = R"sql(
CREATE TABLE conversations(
  id TEXT PRIMARY KEY,
  signature TEXT NOT NULL,
  candidate TEXT,
  first_line INTEGER,
  last_line INTEGER
) WITHOUT ROWID;
CREATE VIRTUAL TABLE lines USING fts5(conversation UNINDEXED, text,
  tokenize = 'unicode61 remove_diacritics 2');
)sql";

// A failure of the index file itself: `damaged` when SQLite says the file is not a
// database or is corrupt, which a rebuild repairs.
struct DbError {
  std::string text;
  bool damaged = false;
};

template <typename T>
using DbResult = std::expected<T, DbError>;
using DbStatus = DbResult<void>;

DbError db_error(sqlite3* db, const std::string& what) {
  int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_ERROR;
  return {what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
          code == SQLITE_CORRUPT || code == SQLITE_NOTADB};
}

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  DbStatus prepare(sqlite3* db, const char* sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      return std::unexpected(db_error(db, "prepare"));
    }
    return {};
  }
  sqlite3_stmt* get() const { return stmt_; }
  void bind(int index, std::string_view value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, const std::optional<std::string>& value) {
    if (value) {
      bind(index, std::string_view(*value));
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string text(int column) const {
    const auto* value = sqlite3_column_text(stmt_, column);
    return value ? std::string(reinterpret_cast<const char*>(value),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
  }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

DbStatus exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(db, "exec"));
  }
  return {};
}

// What a conversation's files looked like when it was indexed: modification time in
// nanoseconds and size of each, "-" for a missing one. A transcript row's file was
// looked at by the listing already. The row's time leads: a task's run that left no
// transcript still changes it.
std::string source_signature(const SessionRow& row) {
  std::string out = std::to_string(row.time) + ";";
  for (std::size_t i = 0; i < row.sources.size(); ++i) {
    SessionRow::Stamp stamp;
    if (i == 0 && row.file_stamp) {
      stamp = *row.file_stamp;
    } else if (struct stat info {}; ::stat(row.sources[i].c_str(), &info) == 0) {
      stamp = {static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                   info.st_mtim.tv_nsec,
               static_cast<std::int64_t>(info.st_size)};
    } else {
      out += "-;";
      continue;
    }
    char piece[48];
    int length = std::snprintf(piece, sizeof piece, "%lld:%lld;",
                               static_cast<long long>(stamp.modified_ns),
                               static_cast<long long>(stamp.size));
    out.append(piece, static_cast<std::size_t>(length));
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// ASCII lower case; other bytes (every byte of a multi-byte character) unchanged.
std::string lower_ascii(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < query.size()) {
    while (pos < query.size() && is_space(query[pos])) ++pos;
    std::size_t start = pos;
    while (pos < query.size() && !is_space(query[pos])) ++pos;
    if (pos > start) words.emplace_back(query.substr(start, pos - start));
  }
  return words;
}

// Every word as a quoted prefix term: what the user typed is never read as FTS syntax.
std::string fts_query(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';
      out += c;
    }
    out += "\"*";
  }
  return out;
}

// A line of at most kMatchChars characters, else a window of the line starting a little
// before the first word found in it.
std::string match_window(const std::string& line, const std::vector<std::string>& words) {
  if (text::first_chars(line, kMatchChars).size() == line.size()) return line;
  std::string lowered = lower_ascii(line);
  std::size_t at = std::string::npos;
  for (const auto& word : words) at = std::min(at, lowered.find(lower_ascii(word)));
  if (at == std::string::npos) at = 0;
  // Back up kMatchLead characters, on character boundaries.
  std::size_t start = at;
  for (std::size_t n = 0; start > 0 && n < kMatchLead; ++n) {
    do {
      --start;
    } while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80);
  }
  std::string_view window = text::first_chars(std::string_view(line).substr(start), kMatchChars);
  std::string out;
  if (start > 0) out += "…";
  out += window;
  if (start + window.size() < line.size()) out += "…";
  return out;
}

struct Entry {
  std::string signature;
  std::optional<std::string> candidate;
};

}  // namespace

struct SessionSearchIndex::State {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, Entry> entries;
  std::size_t last_reindexed = 0;

  ~State() { sqlite3_close_v2(db); }
};

namespace {

void remove_index_files(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path path = file;
    path += suffix;
    ::unlink(path.c_str());
  }
}

}  // namespace

Json to_json(const ChatSearchHit& hit) {
  Json out = Json::object();
  out["id"] = hit.id;
  out["title"] = hit.title;
  out["meta"] = hit.meta;
  out["match"] = hit.match;
  return out;
}

fs::path session_search_index_path(const RuntimePaths& paths) {
  return paths.app_data_dir / "search-index.sqlite";
}

SessionSearchIndex::SessionSearchIndex(fs::path file) : file_(std::move(file)) {}

SessionSearchIndex::~SessionSearchIndex() = default;

std::size_t SessionSearchIndex::last_reindexed() const {
  std::lock_guard lock(mutex_);
  return state_ ? state_->last_reindexed : 0;
}

namespace {

DbStatus create_schema(sqlite3* db) {
  TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
  TRY_VOID(exec(db, "DROP TABLE IF EXISTS conversations; DROP TABLE IF EXISTS lines;"));
  TRY_VOID(exec(db, kSchema));
  std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  TRY_VOID(exec(db, version.c_str()));
  return exec(db, "COMMIT");
}

DbResult<std::unique_ptr<SessionSearchIndex::State>> open_index(const fs::path& file) {
  auto state = std::make_unique<SessionSearchIndex::State>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &state->db, flags, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(state->db, "open"));
  }
  sqlite3* db = state->db;
  // The GUI and the headless runner may share the file.
  sqlite3_busy_timeout(db, 5000);
  // A cache: losing the last commits to a power cut costs a rebuild, nothing more.
  TRY_VOID(exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));
  // Queries read the index through the page cache, not a read call per page.
  TRY_VOID(exec(db, "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -16384;"));
  Statement version;
  TRY_VOID(version.prepare(db, "PRAGMA user_version"));
  if (version.step() != SQLITE_ROW) return std::unexpected(db_error(db, "read version"));
  if (version.integer(0) != kSchemaVersion) TRY_VOID(create_schema(db));
  Statement entries;
  TRY_VOID(entries.prepare(db, "SELECT id, signature, candidate FROM conversations"));
  int rc;
  while ((rc = entries.step()) == SQLITE_ROW) {
    Entry entry{entries.text(1), std::nullopt};
    if (!entries.is_null(2)) entry.candidate = entries.text(2);
    state->entries.emplace(entries.text(0), std::move(entry));
  }
  if (rc != SQLITE_DONE) return std::unexpected(db_error(db, "read conversations"));
  return state;
}

// Replaces what the index holds of one conversation; `signature` as taken before reading.
DbStatus reindex_one(const RuntimeManager& manager, sqlite3* db, const SessionRow& row,
                     std::string signature, Entry& entry) {
  // Another process sharing the file may have re-indexed it since we looked: the rows to
  // drop are the ones the file names now.
  Statement old_range;
  TRY_VOID(old_range.prepare(db, "SELECT first_line, last_line FROM conversations WHERE id = ?"));
  old_range.bind(1, std::string_view(row.id));
  int rc = old_range.step();
  if (rc == SQLITE_ROW && !old_range.is_null(0)) {
    Statement drop;
    TRY_VOID(drop.prepare(db, "DELETE FROM lines WHERE rowid BETWEEN ? AND ?"));
    drop.bind(1, old_range.integer(0));
    drop.bind(2, old_range.integer(1));
    if (drop.step() != SQLITE_DONE) return std::unexpected(db_error(db, "drop lines"));
  } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return std::unexpected(db_error(db, "read conversation"));
  }

  auto messages = load_session_messages(manager, row.id);
  // One that cannot be read now is tried again by the next search.
  if (!messages) signature.clear();
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  if (messages) {
    Statement insert;
    TRY_VOID(insert.prepare(db, "INSERT INTO lines(conversation, text) VALUES (?, ?)"));
    for (const auto& message : *messages) {
      std::size_t start = 0;
      const std::string& body = message.text;
      while (start <= body.size()) {
        auto end = body.find('\n', start);
        std::string_view line = text::trim(std::string_view(body).substr(
            start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty()) {
          insert.bind(1, std::string_view(row.id));
          insert.bind(2, line);
          if (insert.step() != SQLITE_DONE) return std::unexpected(db_error(db, "insert line"));
          insert.reset();
          std::int64_t rowid = sqlite3_last_insert_rowid(db);
          if (!first) first = rowid;
          last = rowid;
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  std::optional<std::string> candidate;
  if (!row.file.empty()) candidate = transcript_title_candidate(row.file);

  Statement upsert;
  TRY_VOID(upsert.prepare(db,
                          "INSERT OR REPLACE INTO conversations(id, signature, candidate, "
                          "first_line, last_line) VALUES (?, ?, ?, ?, ?)"));
  upsert.bind(1, std::string_view(row.id));
  upsert.bind(2, std::string_view(signature));
  upsert.bind(3, candidate);
  if (first) {
    upsert.bind(4, *first);
    upsert.bind(5, *last);
  }
  if (upsert.step() != SQLITE_DONE) return std::unexpected(db_error(db, "write conversation"));
  entry = Entry{std::move(signature), std::move(candidate)};
  return {};
}

DbStatus drop_one(sqlite3* db, const std::string& id) {
  Statement range;
  TRY_VOID(range.prepare(db, "SELECT first_line, last_line FROM conversations WHERE id = ?"));
  range.bind(1, std::string_view(id));
  if (range.step() == SQLITE_ROW && !range.is_null(0)) {
    Statement drop;
    TRY_VOID(drop.prepare(db, "DELETE FROM lines WHERE rowid BETWEEN ? AND ?"));
    drop.bind(1, range.integer(0));
    drop.bind(2, range.integer(1));
    if (drop.step() != SQLITE_DONE) return std::unexpected(db_error(db, "drop lines"));
  }
  Statement forget;
  TRY_VOID(forget.prepare(db, "DELETE FROM conversations WHERE id = ?"));
  forget.bind(1, std::string_view(id));
  if (forget.step() != SQLITE_DONE) return std::unexpected(db_error(db, "drop conversation"));
  return {};
}

// Brings the index up to the conversations in `rows`.
DbStatus sync_index(const RuntimeManager& manager, SessionSearchIndex::State& state,
                    const SessionRows& rows) {
  sqlite3* db = state.db;
  state.last_reindexed = 0;
  std::unordered_set<std::string> present;
  std::vector<std::pair<const SessionRow*, std::string>> changed;
  for (const auto& row : rows.rows) {
    present.insert(row.id);
    std::string signature = source_signature(row);
    auto it = state.entries.find(row.id);
    if (it == state.entries.end() || it->second.signature.empty() ||
        it->second.signature != signature) {
      changed.emplace_back(&row, std::move(signature));
    }
  }
  std::vector<std::string> gone;
  for (const auto& [id, unused] : state.entries) {
    if (!present.contains(id)) gone.push_back(id);
  }
  if (changed.empty() && gone.empty()) return {};

  bool open = false;
  auto rollback = [&](DbError error) -> DbStatus {
    if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(error));
  };
  auto begin = [&]() -> DbStatus {
    TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    open = true;
    return {};
  };
  auto commit = [&]() -> DbStatus {
    open = false;
    return exec(db, "COMMIT");
  };
  TRY_VOID(begin());
  for (const auto& id : gone) {
    if (auto dropped = drop_one(db, id); !dropped) return rollback(dropped.error());
    state.entries.erase(id);
  }
  std::size_t in_batch = 0;
  for (auto& [row, signature] : changed) {
    Entry entry;
    // On failure the caller drops this state: what it believes may be ahead of the file.
    if (auto done = reindex_one(manager, db, *row, std::move(signature), entry); !done) {
      return rollback(done.error());
    }
    state.entries[row->id] = std::move(entry);
    ++state.last_reindexed;
    if (++in_batch == kBatch) {
      in_batch = 0;
      if (auto done = commit(); !done) return rollback(done.error());
      if (auto done = begin(); !done) return rollback(done.error());
    }
  }
  if (auto done = commit(); !done) return rollback(done.error());
  if (state.last_reindexed >= kOptimizeAfter) {
    TRY_VOID(exec(db, "INSERT INTO lines(lines) VALUES ('optimize')"));
  }
  return {};
}

struct TextHit {
  std::string id;
  std::string line;
};

// The best line of each conversation that holds every word, best conversation first.
DbResult<std::vector<TextHit>> query_lines(sqlite3* db, const std::string& match,
                                           std::size_t limit) {
  Statement query;
  TRY_VOID(query.prepare(db,
                         "SELECT conversation, text, MIN(rank) AS score FROM lines "
                         "WHERE lines MATCH ? GROUP BY conversation ORDER BY score LIMIT ?"));
  query.bind(1, std::string_view(match));
  query.bind(2, static_cast<std::int64_t>(limit));
  std::vector<TextHit> hits;
  int rc;
  while ((rc = query.step()) == SQLITE_ROW) hits.push_back({query.text(0), query.text(1)});
  if (rc != SQLITE_DONE) return std::unexpected(db_error(db, "search"));
  return hits;
}

}  // namespace

Result<std::vector<ChatSearchHit>> SessionSearchIndex::search(const RuntimeManager& manager,
                                                              const std::string& query,
                                                              std::size_t limit) {
  std::vector<std::string> words = query_words(query);
  if (words.empty() || limit == 0) return std::vector<ChatSearchHit>{};
  std::lock_guard lock(mutex_);
  SessionRows rows = TRY(list_session_rows(manager));

  auto fail_index = [&](const DbError& error) {
    return fail("Failed to search conversations in " + file_.string() + ": " + error.text);
  };
  std::vector<TextHit> text_hits;
  // One rebuild from nothing when the file turns out damaged on the way.
  for (int attempt = 0;; ++attempt) {
    DbStatus done = [&]() -> DbStatus {
      if (!state_) {
        if (auto made = ensure_parent_dir(file_); !made) {
          return std::unexpected(DbError{made.error(), false});
        }
        state_ = TRY(open_index(file_));
      }
      TRY_VOID(sync_index(manager, *state_, rows));
      // Title hits come first and take the best line of their text: ask for enough.
      text_hits = TRY(query_lines(state_->db, fts_query(words), limit + rows.rows.size()));

      return {};
    }();
    if (done) break;
    // Reopened next time, so the entries are read again from the file.
    state_.reset();
    if (!done.error().damaged || attempt > 0) return fail_index(done.error());
    remove_index_files(file_);
  }

  std::unordered_map<std::string, std::size_t> text_rank;
  for (std::size_t i = 0; i < text_hits.size(); ++i) text_rank.emplace(text_hits[i].id, i);

  std::vector<std::string> lowered_words;
  for (const auto& word : words) lowered_words.push_back(lower_ascii(word));
  struct Scored {
    const SessionRow* row;
    std::string title;
    bool title_match;
    std::size_t text_position;  // SIZE_MAX when no line matched
  };
  std::vector<Scored> scored;
  for (const auto& row : rows.rows) {
    auto entry = state_->entries.find(row.id);
    std::string title = session_row_title(row, rows, [&](const fs::path&) {
      return entry == state_->entries.end() ? std::nullopt : entry->second.candidate;
    });
    std::string lowered = lower_ascii(title);
    bool title_match = std::all_of(lowered_words.begin(), lowered_words.end(), [&](const auto& w) {
      return lowered.find(w) != std::string::npos;
    });
    auto rank = text_rank.find(row.id);
    std::size_t position = rank == text_rank.end() ? SIZE_MAX : rank->second;
    if (!title_match && position == SIZE_MAX) continue;
    scored.push_back({&row, std::move(title), title_match, position});
  }
  // Rows are newest first already, and the sort keeps that order among equals.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.title_match != b.title_match) return a.title_match;
    return a.text_position < b.text_position;
  });
  if (scored.size() > limit) scored.resize(limit);
  std::vector<ChatSearchHit> hits;
  hits.reserve(scored.size());
  for (auto& item : scored) {
    std::string match = item.text_position == SIZE_MAX
                            ? item.title
                            : match_window(text_hits[item.text_position].line, words);
    hits.push_back({item.row->id, std::move(item.title), item.row->meta, std::move(match)});
  }
  return hits;
}

}  // namespace quillfen
