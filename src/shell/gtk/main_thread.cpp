/*
 * Records which thread runs the GTK loop and queues jobs onto it. dispatch boxes each job on the
 * heap for an idle source, which runs it once and frees it through free_job.
 */
#include "shell/gtk/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quillfen::gtk {

namespace {

// Atomic because any thread reads it. Until set_main_thread runs, no running thread matches it.
std::atomic<std::thread::id> main_thread_id;

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  // G_SOURCE_REMOVE makes each job run exactly once.
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void set_main_thread() {
  main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return main_thread_id.load() == std::this_thread::get_id();
}

void dispatch(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_job, new std::function<void()>(std::move(job)),
                  free_job);
}

}  // namespace quillfen::gtk
