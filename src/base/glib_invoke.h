#pragma once

// Only for code that already builds against GLib (the gateway client and its test fake).
#include <glib.h>

#include <functional>

#include "base/tsan_handoff.h"

namespace quillfen {

// Runs `work` on the thread that iterates `context` (at once when that is the caller).
// Work never run is still freed when the context goes.
inline void invoke_on_context(GMainContext* context, std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  tsan_handoff_release(heap);
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        tsan_handoff_acquire(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) {
        tsan_handoff_acquire(data);
        delete static_cast<std::function<void()>*>(data);
      });
}

}  // namespace quillfen
