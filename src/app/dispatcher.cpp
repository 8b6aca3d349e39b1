/*
 * Runs commands from the table on one serial thread or on detached workers. dispatch sorts each
 * call by its mode. Serial calls and run_before_calls work share one queue that run_serial_queue
 * drains, and identical reads waiting at the tail are merged. Async calls are held while queued
 * work is pending, then released by the serial thread.
 */
#include "app/dispatcher.h"

#include "base/background.h"

namespace quillfen {

Dispatcher::Dispatcher(const CommandTable& table, CommandContext context)
    : table_(table), context_(std::move(context)), serial_thread_([this] { run_serial_queue(); }) {}

// The serial loop exits only once the queue is empty, so calls already queued still run before
// join returns.
Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  serial_thread_.join();
}

void Dispatcher::start_async(const Command& command, std::string name, Json args,
                             CommandReply reply) {
  // The job copies the reply and holds the command by reference into the table, so the table must
  // outlive every worker.
  auto job = [this, &command, name, args = std::move(args), reply]() mutable {
    Args extracted(name, std::move(args));
    reply(run_command(command, context_, extracted));
  };
  // The reply is kept here as well, so a call whose worker the system refuses is still
  // answered.
  if (auto started = spawn_detached("command " + name, std::move(job)); !started) {
    reply(std::unexpected(CommandError(started.error())));
  }
}

void Dispatcher::dispatch(std::string name, Json args, CommandReply reply) {
  const Command* command = table_.find(name);
  if (command == nullptr) {
    reply(std::unexpected(
        CommandError(CommandError::Kind::UnknownCommand, "Command " + name + " not found")));
    return;
  }
  if (command->mode == ExecutionMode::Async) {
    {
      std::lock_guard lock(mutex_);
      // While work from run_before_calls is pending, the call is parked here, and the serial
      // thread starts it when the last such work ends.
      if (works_pending_ > 0) {
        held_async_.push_back([this, command, name = std::move(name), args = std::move(args),
                               reply = std::move(reply)]() mutable {
          start_async(*command, std::move(name), std::move(args), std::move(reply));
        });
        return;
      }
    }
    start_async(*command, std::move(name), std::move(args), std::move(reply));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (command->mode == ExecutionMode::SerialRead) {
      // Back from the newest: joining a waiting run may only pass over other reads.
      for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (it->command == nullptr || it->command->mode != ExecutionMode::SerialRead) break;
        // Example: with the queue [write, read A(x), read B], a new read A(x) joins the waiting
        // A(x). A read arriving after a write at the tail queues anew.
        if (it->command == command && it->args == args) {
          it->replies.push_back(std::move(reply));
          return;
        }
      }
    }
    queue_.push_back(Queued{command, std::move(name), std::move(args), {std::move(reply)}, {}});
  }
  wake_.notify_one();
}

void Dispatcher::run_before_calls(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ++works_pending_;
    queue_.push_back(Queued{nullptr, {}, {}, {}, std::move(work)});
  }
  wake_.notify_one();
}

void Dispatcher::run_serial_queue() {
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (next.command == nullptr) {
      next.work();
      std::vector<std::function<void()>> released;
      {
        std::lock_guard lock(mutex_);
        // Held async calls are released only when the count reaches zero, and they are started
        // outside the lock.
        if (--works_pending_ == 0) released.swap(held_async_);
      }
      for (auto& start : released) start();
      continue;
    }
    Args extracted(next.name, std::move(next.args));
    CommandResult result = run_command(*next.command, context_, extracted);
    for (std::size_t i = 0; i + 1 < next.replies.size(); ++i) next.replies[i](result);
    next.replies.back()(std::move(result));
  }
}

}  // namespace quillfen
