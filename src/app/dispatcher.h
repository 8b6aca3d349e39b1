#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.h"

namespace quillfen {

using CommandReply = std::function<void(CommandResult)>;

// Delivers calls to the command table: serial commands run one after another on one
// command thread (each answered before the next starts); async ones on a worker each.
// Replies are called on the thread that ran the command.
class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, CommandContext context);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Unknown names are rejected at once, without reaching any command.
  void dispatch(std::string name, Json args, CommandReply reply);

  // Runs `work` on the command thread before every call dispatched from now on; async
  // commands arriving before it has ended start only then.
  void run_before_calls(std::function<void()> work);

 private:
  // One serial run: a command with everyone waiting for its answer, or plain work.
  struct Queued {
    const Command* command = nullptr;
    std::string name;
    Json args;
    std::vector<CommandReply> replies;
    std::function<void()> work;
  };

  void run_serial_queue();
  void start_async(const Command& command, std::string name, Json args, CommandReply reply);

  const CommandTable& table_;
  CommandContext context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  // Work from run_before_calls not yet ended, and the async calls waiting for it.
  int works_pending_ = 0;
  std::vector<std::function<void()>> held_async_;
  bool stopping_ = false;
  std::thread serial_thread_;
};

}  // namespace quillfen
