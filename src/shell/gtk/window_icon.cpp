/*
 * Embeds a PNG into the executable's read-only data when it is built, and exposes it both as raw
 * bytes and as GTK's default window icon, decoded through a pixbuf loader.
 */
#include "shell/gtk/window_icon.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "shell/gtk/glib_ptr.h"

// QUILLFEN_WINDOW_ICON is the path of the PNG, set by the build.
asm(".section .rodata\n.balign 16\n"
    ".global quillfen_window_icon\nquillfen_window_icon:\n.incbin \"" QUILLFEN_WINDOW_ICON
    "\"\n"
    ".global quillfen_window_icon_end\nquillfen_window_icon_end:\n.byte 0\n.previous");
// The assembler block above defines these two labels around the embedded bytes; their distance is
// the file's length.
extern "C" const unsigned char quillfen_window_icon[];
extern "C" const unsigned char quillfen_window_icon_end[];

namespace quillfen::gtk {

std::string_view embedded_window_icon() {
  // The zero byte placed after the end label lies outside this span, so the view holds exactly the
  // file's bytes.
  return {reinterpret_cast<const char*>(quillfen_window_icon),
          static_cast<std::size_t>(quillfen_window_icon_end - quillfen_window_icon)};
}

void set_default_window_icon() {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* raw_error = nullptr;
  auto size = static_cast<gsize>(quillfen_window_icon_end - quillfen_window_icon);
  if (!gdk_pixbuf_loader_write(loader.get(), quillfen_window_icon, size, &raw_error) ||
      !gdk_pixbuf_loader_close(loader.get(), &raw_error)) {
    GErrorPtr error(raw_error);
    std::fprintf(stderr, "window icon unreadable: %s\n", error ? error->message : "unknown");
    return;
  }
  // A pixbuf is taken only after the loader has closed without error.
  if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
    gtk_window_set_default_icon(icon);
  }
}

}  // namespace quillfen::gtk
