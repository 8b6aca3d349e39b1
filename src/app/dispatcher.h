#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

 private:
  void run_serial_queue();

  const CommandTable& table_;
  CommandContext context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread serial_thread_;
};

}  // namespace quillfen
