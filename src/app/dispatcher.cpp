#include "app/dispatcher.h"

#include "base/background.h"

namespace quillfen {

Dispatcher::Dispatcher(const CommandTable& table, CommandContext context)
    : table_(table), context_(std::move(context)), serial_thread_([this] { run_serial_queue(); }) {}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  serial_thread_.join();
}

void Dispatcher::dispatch(std::string name, Json args, CommandReply reply) {
  const Command* command = table_.find(name);
  if (command == nullptr) {
    reply(std::unexpected(
        CommandError(CommandError::Kind::UnknownCommand, "Command " + name + " not found")));
    return;
  }
  auto job = [this, command, name, args = std::move(args), reply]() mutable {
    Args extracted(name, std::move(args));
    reply(run_command(*command, context_, extracted));
  };
  if (command->mode == ExecutionMode::Async) {
    // The reply is kept here as well, so a call whose worker the system refuses is still
    // answered.
    if (auto started = spawn_detached("command " + name, std::move(job)); !started) {
      reply(std::unexpected(CommandError(started.error())));
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Dispatcher::run_serial_queue() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace quillfen
