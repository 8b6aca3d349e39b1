/*
 * Builds a temporary runtime home whose transcript directory holds copies of every fixture
 * conversation file. It also writes one task's metadata to the tasks file and loads that task's
 * run records into a fake scheduler. Member order matters: home_ and listener_ are constructed
 * first, and scheduler_ is bound to the listener. manager_ is created in the constructor body once
 * the listener's port is known, which is why it is held by unique_ptr.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/runtime_manager.h"
#include "runtime/sessions.h"
#include "runtime/task_metadata.h"
#include "runtime/task_runs.h"
#include "fake_scheduler.h"
#include "support/test_env.h"

namespace quillfen::test {

// A home holding the transcripts under tests/unit/runtime/fixtures as OpenClaw wrote
// them: two conversations and a task whose first run has a transcript of its own; the
// task's runs are the scheduler's, behind a fake gateway.
class ConversationHome {
 public:
  // Session ids passed to transcript() to locate the fixture transcripts in the home.
  static constexpr const char* kTrip = "1797081849000";
  static constexpr const char* kTaxes = "1797082000000";
  static constexpr const char* kTask = "task-job-7";

  static std::filesystem::path fixtures() {
    return std::filesystem::path(QUILLFEN_SOURCE_DIR) / "tests/unit/runtime/fixtures";
  }

  ConversationHome() : scheduler_(listener_) {
    RuntimeSettings settings;
    settings.gateway_port = listener_.port();
    // The port tool points at a path that does not exist, so no installed lsof is used.
    settings.port_tool = "/nonexistent/lsof";
    manager_ = std::make_unique<RuntimeManager>(RuntimeManager::with_home(home_.path(), settings));
    namespace fs = std::filesystem;
    fs::path dir = session_transcripts_dir(paths());
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(fixtures() / "conversations")) {
      // copy_file with default options fails if the target exists; the directory is new, so each
      // fixture file is copied once.
      fs::copy_file(entry.path(), dir / entry.path().filename());
    }
    scheduler_.add_runs("job-7", read_text(fixtures() / "job-7.runs.jsonl"));
    // The metadata is keyed by job-7, the same job id whose runs were given to the scheduler
    // above.
    CronTaskMetadata task;
    task.title = "Weekly report";
    task.prompt = "Summarize the sales figures";
    task.schedule_mode = "cron";
    task.schedule_label = "Cron: 0 9 * * 1";
    (void)write_task_metadata(paths().tasks_file, {{"job-7", task}});
  }

  const RuntimeManager& manager() const { return *manager_; }
  const RuntimePaths& paths() const { return manager_->paths(); }
  const TempDir& home() const { return home_; }
  FakeScheduler& scheduler() { return scheduler_; }
  // Maps a session id to its transcript file path under this home.
  std::filesystem::path transcript(const std::string& id) const {
    return session_transcript_path(paths(), id);
  }

 private:
  TempDir home_;
  FakeGatewayListener listener_;
  FakeScheduler scheduler_;
  std::unique_ptr<RuntimeManager> manager_;
};

}  // namespace quillfen::test
