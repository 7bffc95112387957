// Desktop settings the tray follows (GTK's view of them).
#include <gtk/gtk.h>

#include "framework/tray.hpp"

namespace tessaro::framework {

std::chrono::milliseconds system_double_click_time() {
  GtkSettings* settings = gdk_display_get_default() ? gtk_settings_get_default() : nullptr;
  if (!settings) return std::chrono::milliseconds(400);
  gint ms = 400;
  g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
  return std::chrono::milliseconds(ms > 0 ? ms : 400);
}

}  // namespace tessaro::framework
