#pragma once

// Hand-offs that ThreadSanitizer cannot see: GLib's main-context queues and the bytes a
// WebSocket carries between threads of one process are synchronised inside libraries
// not built with it. Marking the two ends keeps its reports about our own code. Without
// ThreadSanitizer these are empty.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace quillfen {

// One address for every frame on a loopback WebSocket inside this process.
inline char tsan_wire_token = 0;

inline void tsan_handoff_release([[maybe_unused]] void* address) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(address);
#endif
}

inline void tsan_handoff_acquire([[maybe_unused]] void* address) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(address);
#endif
}

}  // namespace quillfen
