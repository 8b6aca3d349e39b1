/*
 * Wraps one value with its own mutex so every read, write or callback reaches it only under the
 * lock. with_locked runs a callable on the value while locked and returns what the callable
 * returns, and get returns a copy made under the lock.
 */
#pragma once

#include <mutex>
#include <utility>

namespace quillfen {

// A value reachable only while its own lock is held.
template <typename T>
class MutexProtected {
 public:
  MutexProtected() = default;
  explicit MutexProtected(T value) : value_(std::move(value)) {}

  template <typename Fn>
  decltype(auto) with_locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  template <typename Fn>
  decltype(auto) with_locked(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  // Mutable so the const overloads can lock it too.
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quillfen
