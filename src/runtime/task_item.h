#pragma once

#include <string>

namespace quillfen {

// One row of the task list.
struct TaskItem {
  std::string id;
  std::string title;
  std::string description;
  std::string prompt;
  std::string status;
  bool enabled = false;
  std::string schedule_mode;
  std::string schedule_label;
  std::string last_run_label;
  std::string next_run_label;

  bool operator==(const TaskItem&) const = default;
};

}  // namespace quillfen
