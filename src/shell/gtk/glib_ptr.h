#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace quillfen::gtk {

struct GFreeDeleter {
  void operator()(void* pointer) const { g_free(pointer); }
};
struct GObjectDeleter {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

// Owns a g_malloc'd string.
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
// Owns one reference of a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

inline std::string take_string(char* text) {
  GCharPtr owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// A thread-safe weak reference to a GObject; empty once the object is finalised.
template <typename T>
class WeakRef {
 public:
  explicit WeakRef(T* object) : ref_(std::make_shared<Holder>(G_OBJECT(object))) {}
  // A strong reference, or null when the object is gone.
  GObjectPtr<T> get() const { return GObjectPtr<T>(static_cast<T*>(g_weak_ref_get(&ref_->ref))); }

 private:
  struct Holder {
    explicit Holder(GObject* object) { g_weak_ref_init(&ref, object); }
    ~Holder() { g_weak_ref_clear(&ref); }
    GWeakRef ref;
  };
  std::shared_ptr<Holder> ref_;
};

}  // namespace quillfen::gtk
