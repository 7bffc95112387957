// Windows: creation from a window record, the operations behind Window, and the window's signals turned
// into page events (close request, resize, focus, file drags).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "framework/app_core.hpp"
#include "framework/main_thread.hpp"
#include "log/log.hpp"

// NOTE: last: Xlib defines macros (Status, None, Bool) that clash with names in our headers.
#include <gdk/gdkx.h>

namespace tessaro::framework {

using detail::WindowCore;

namespace {

// Reads only the label, which outlives the GtkWindow, so the message can still be built after
// on_destroy has cleared the pointers.
Error closed(const WindowCore& w) { return Error(fmt::format("window {} has been closed", w.label)); }

// Runs `fn(window)` on the main thread while the window lives; an Error once it is gone.
template <class Fn>
auto on_window(const std::shared_ptr<WindowCore>& core, Fn fn) -> std::invoke_result_t<Fn, WindowCore&> {
  using R = std::invoke_result_t<Fn, WindowCore&>;
  // The lambda owns a reference to the core, so the WindowCore stays valid even if the window is
  // destroyed before its turn comes. `R` has to be constructible from Error, which is why the
  // operations return FwStatus or FwResult.
  return main_thread::call([core, fn = std::move(fn)]() mutable -> R {
    // Checked on the main thread, where on_destroy clears both fields. Checking before the hop
    // would leave a gap in which the window could go away.
    if (!core->alive.load() || !core->gtk) return closed(*core);
    return fn(*core);
  });
}

// Null until the widget is realized, so callers need a path for a window that has not been shown
// yet.
GdkWindow* gdk_of(WindowCore& w) { return gtk_widget_get_window(GTK_WIDGET(w.gtk)); }

int scale_of(WindowCore& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk)); }

// Converts GTK's logical coordinates to device pixels, rounding after the multiplication: at scale
// 2, x = 10.4 becomes 20.8 and then 21.
PhysicalPosition physical(WindowCore& w, double x, double y) {
  int s = scale_of(w);
  return {static_cast<std::int32_t>(std::lround(x * s)), static_cast<std::int32_t>(std::lround(y * s))};
}

// The core holds the app weakly; once the app is gone the event is dropped silently.
void emit_now(WindowCore& w, std::string name, const nlohmann::json& payload) {
  if (auto app = w.app.lock()) app->events.emit(Event{std::move(name), to_json_text(payload)});
}

// Works entirely in logical units, so no scale factor appears. With a work area of 1920x1053 at
// (0, 27) and an 800x600 window, the target is x = 560 and y = 27 + 226 = 253.
FwStatus center_now(WindowCore& w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk));
  GdkWindow* gdk = gdk_of(w);
  GdkMonitor* monitor =
      gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  // GDK may report no primary monitor, so the first one in the list stands in before giving up.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return Error("no monitor to centre the window on");
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w.gtk, &width, &height);
  // Frame extents mean something only once the window is mapped; before that the bare size from
  // gtk_window_get_size is used.
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w.gtk))) {
    // The frame counts: the window manager's decorations are part of what the user sees centred.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  }
  // With the default gravity the move places the top-left corner of the frame, which matches the
  // frame size measured above. The work area's own offset must be added, or panels and other
  // monitors would be ignored.
  gtk_window_move(w.gtk, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  // GTK centres the bare window before the window manager adds its frame; once mapped, the frame is known
  // and the whole window is centred again.
  auto* w = static_cast<WindowCore*>(data);
  // One shot: without this, hiding and showing the window again would pull it back to the centre
  // after the user had moved it. Function and data must match those given to g_signal_connect in
  // create_window.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
  if (w->gtk) (void)center_now(*w);
  return FALSE;
}

// ---- signals ----------------------------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Returning TRUE stops GTK from destroying the window, FALSE lets it go on. The event is emitted
  // in either case, before the check for a listening page.
  auto* w = static_cast<WindowCore*>(data);
  // Set by Window::destroy; from then on the page is no longer asked.
  if (w->close_allowed) return FALSE;
  auto app = w->app.lock();
  if (!app) return FALSE;
  app->events.emit(Event{"window://close-requested", "null"});
  // While the page listens to close requests, it decides; the window stays.
  return app->events.page_listens("window://close-requested") ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  // GTK can emit "destroy" more than once for a widget; the exchange lets only the first call do
  // the teardown.
  if (!w->alive.exchange(false)) return;
  // Both widgets are going away, so the raw pointers are cleared before the app is told. Later
  // operations then stop in on_window instead of using a dead widget.
  w->view = nullptr;
  w->gtk = nullptr;
  if (auto app = w->app.lock()) {
    // The signal carries a plain pointer, while window_destroyed takes a shared one, so the core
    // is looked up by label. The identity check keeps a different window registered under the same
    // label from being reported as destroyed.
    std::shared_ptr<WindowCore> self = app->find_window(w->label);
    if (self && self.get() == w) app->window_destroyed(self);
  }
}

// Configure events arrive for moves as well as resizes, so the size is compared with the last one
// sent. An 800x600 window at scale 2 emits 1600x1200 once, and dragging it around afterwards emits
// nothing.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (!w->gtk) return FALSE;
  int s = scale_of(*w);
  int width = 0, height = 0;
  // Same source and scaling as Window::inner_size, so the event and the getter agree.
  gtk_window_get_size(w->gtk, &width, &height);
  PhysicalSize size{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  (void)event;
  if (size != w->last_inner_size) {
    w->last_inner_size = size;
    emit_now(*w, "window://resized", {{"width", size.width}, {"height", size.height}});
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit_now(*static_cast<WindowCore*>(data), "window://focus", nullptr);
  // FALSE matters here: TRUE would stop GTK's own focus handling for the window.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit_now(*static_cast<WindowCore*>(data), "window://blur", nullptr);
  return FALSE;
}

// Remembers the press for start_dragging, which needs the button, the position in root coordinates
// and the event time. The extra double and triple click events GDK sends are skipped. Releases are
// not tracked here, so start_dragging checks the live button state itself.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (event->type == GDK_BUTTON_PRESS)
    w->last_press = WindowCore::Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                      event->time};
  return FALSE;
}

void emit_all(WindowCore& w, std::vector<DragTracker::Emit> emits) {
  for (auto& e : emits) emit_now(w, std::move(e.event), e.payload);
}

// The coordinates are relative to the web view, since the handler is connected there, and are
// scaled before the tracker sees them.
gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  emit_all(*w, w->drag.motion(physical(*w, x, y)));
  return FALSE;  // the view handles the drag itself
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint, guint,
                  gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  // Null when the dragged data is not a URI list, such as plain text; such data is ignored.
  // Otherwise the array is ours and is freed as soon as its strings are copied.
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (!uris) return;
  std::vector<std::string> list;
  for (gchar** u = uris; *u; ++u) list.emplace_back(*u);
  g_strfreev(uris);
  emit_all(*w, w->drag.data(DragTracker::paths_from_uri_list(list), physical(*w, x, y)));
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  auto app = w->app.lock();
  // leave() decides whether there is anything to follow up; when it returns false, nothing is
  // posted.
  if (!app || !w->drag.leave()) return;
  // The posted task runs after this handler returns, so it needs a shared pointer; the plain one
  // is valid only while the GtkWindow exists.
  auto self = app->find_window(w->label);
  if (!self) return;
  // GTK raises leave right before a drop too: decide once the drop has had its chance.
  main_thread::post([self] {
    // The window may have been destroyed while the task waited.
    if (self->alive.load()) emit_all(*self, self->drag.flush_leave());
  });
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  emit_all(*w, w->drag.drop(physical(*w, x, y)));
  return FALSE;  // the view goes on; navigating to the file is refused by the navigation rules
}

GdkPixbuf* icon_pixbuf(const context::Icon& icon) {
  // The buffer must hold exactly four bytes per pixel: a 32x32 icon needs 4096. The cast comes
  // first so the product is computed in std::size_t and large dimensions do not wrap.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  // The bytes are not copied, so `icon.rgba` must stay alive and unchanged as long as the pixbuf
  // does. The pixbuf takes its own reference to the GBytes, and the caller owns the returned
  // pixbuf.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

void apply_min_size(GtkWindow* window, std::optional<LogicalSize> size) {
  if (!size) {
    // An empty mask tells GTK that no hint is set, which lifts an earlier minimum.
    gtk_window_set_geometry_hints(window, nullptr, nullptr, static_cast<GdkWindowHints>(0));
    return;
  }
  // GTK reads only the fields named by the mask, so the rest can stay zero.
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(std::lround(size->width));
  hints.min_height = static_cast<gint>(std::lround(size->height));
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

}  // namespace

namespace detail {

// Makes GTK calls directly, without on_window, so it must run on the main thread. The order is:
// configure the window, register the core, create the view, connect the signals, then load and
// show, so that early events find their handlers in place.
std::shared_ptr<WindowCore> create_window(AppCore& app, const context::WindowConfig& config) {
  auto core = std::make_shared<WindowCore>();
  core->label = config.label;
  // Weak because the app's window map already owns the core; a strong pointer back would form a
  // cycle. The app must itself be held by a shared_ptr for this to work.
  core->app = app.weak_from_this();

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget);
  core->gtk = window;
  // The GtkWindow keeps its core alive: signal handlers get a plain pointer that is valid while it exists.
  g_object_set_data_full(G_OBJECT(widget), "tessaro-window", new std::shared_ptr<WindowCore>(core),
                         [](gpointer p) { delete static_cast<std::shared_ptr<WindowCore>*>(p); });

  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(std::lround(config.width)),
                              static_cast<gint>(std::lround(config.height)));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_accept_focus(window, config.focus);
  // A minimum applies only when both dimensions are configured; one alone has no effect.
  if (config.min_width && config.min_height) apply_min_size(window, LogicalSize{*config.min_width, *config.min_height});
  if (config.center) {
    // GTK's own placement covers the first appearance, and on_first_map corrects it. The signal
    // also serves windows created hidden, as it comes only when they are first shown.
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    g_signal_connect(widget, "map-event", G_CALLBACK(on_first_map), core.get());
  }
  // Null when the pixel data does not fit the dimensions; the window then gets no icon from here.
  // The window keeps its own reference, so ours is released.
  if (GdkPixbuf* icon = icon_pixbuf(app.context.default_icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  {
    // The lock covers only the insertion and is released before the web view is created, at which
    // point the window can already be found by label. An existing entry with the same label is
    // replaced.
    std::lock_guard lock(app.windows_mutex);
    app.windows[config.label] = core;
  }
  WebKitWebView* view = create_web_view(app, core);
  core->view = view;
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), core.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), core.get());
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), core.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), core.get());
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), core.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), core.get());
  // Without these handlers the tracker gets no input and the page receives no file drag events
  // from this window.
  if (config.drag_drop_enabled) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), core.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), core.get());
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), core.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), core.get());
  }

  // The slash is added here, so `config.url` is expected without a leading one: "index.html"
  // becomes the origin followed by "/index.html".
  webkit_web_view_load_uri(view, fmt::format("{}/{}", app.options.app_origin, config.url).c_str());
  // Requested before showing, so the window opens in this state instead of changing visibly
  // afterwards.
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  // For a window that starts hidden only the view is marked visible; the toplevel stays unmapped
  // until show() is called.
  if (config.visible) gtk_widget_show_all(widget);
  else gtk_widget_show(GTK_WIDGET(view));
  return core;
}

}  // namespace detail

// ---- Window -------------------------------------------------------------------------------------------

Window::Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

// Needs no main thread hop and works on a closed window. The reference is valid as long as
// something holds the core, as this Window does.
const std::string& Window::label() const { return core_->label; }

FwStatus Window::show() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    gtk_widget_show_all(GTK_WIDGET(w.gtk));
    return {};
  });
}

// The window and its page live on; only destruction makes later operations fail.
FwStatus Window::hide() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    gtk_widget_hide(GTK_WIDGET(w.gtk));
    return {};
  });
}

// A request to the window manager, as are the state changes below: success means it was sent, not
// that the state has changed.
FwStatus Window::minimize() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    gtk_window_iconify(w.gtk);
    return {};
  });
}

FwStatus Window::unminimize() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    gtk_window_deiconify(w.gtk);
    return {};
  });
}

FwStatus Window::maximize() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    gtk_window_maximize(w.gtk);
    return {};
  });
}

FwStatus Window::unmaximize() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    gtk_window_unmaximize(w.gtk);
    return {};
  });
}

FwStatus Window::toggle_maximize() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    // GTK learns the state from the window manager, so two toggles in quick succession may both
    // see the old one.
    if (gtk_window_is_maximized(w.gtk)) gtk_window_unmaximize(w.gtk);
    else gtk_window_maximize(w.gtk);
    return {};
  });
}

FwStatus Window::set_focus(std::optional<std::string> startup_id) const {
  return on_window(core_, [startup_id = std::move(startup_id)](WindowCore& w) -> FwStatus {
    if (startup_id && !startup_id->empty()) gtk_window_set_startup_id(w.gtk, startup_id->c_str());
    // Null before the window is realized, in which case the plain present is used. The type check
    // also keeps the X11 call away from other GDK backends.
    GdkWindow* gdk = gdk_of(w);
    // A fresh X server time makes the window manager treat the activation as current, not stolen focus.
    if (gdk && GDK_IS_X11_WINDOW(gdk)) gtk_window_present_with_time(w.gtk, gdk_x11_get_server_time(gdk));
    else gtk_window_present(w.gtk);
    return {};
  });
}

// Reports the widget's visible flag, so a minimized window still counts as visible.
FwResult<bool> Window::is_visible() const {
  return on_window(core_,
                   [](WindowCore& w) -> FwResult<bool> { return gtk_widget_get_visible(GTK_WIDGET(w.gtk)) != 0; });
}

FwResult<bool> Window::is_minimized() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<bool> {
    GdkWindow* gdk = gdk_of(w);
    // A window that was never realized has no state to read and counts as not minimized.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

FwResult<bool> Window::is_maximized() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<bool> { return gtk_window_is_maximized(w.gtk) != 0; });
}

FwResult<bool> Window::is_focused() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<bool> { return gtk_window_is_active(w.gtk) != 0; });
}

FwResult<bool> Window::is_decorated() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<bool> { return gtk_window_get_decorated(w.gtk) != 0; });
}

FwStatus Window::set_size(LogicalSize size) const {
  return on_window(core_, [size](WindowCore& w) -> FwStatus {
    // Written as a negated comparison so that NaN, which fails every comparison, is rejected too;
    // isfinite catches infinity. So 0.5 is refused, while 640.5 passes and is rounded to 641.
    if (!(size.width >= 1 && size.height >= 1) || !std::isfinite(size.width) || !std::isfinite(size.height))
      return Error(fmt::format("invalid window size {}x{}", size.width, size.height));
    gtk_window_resize(w.gtk, static_cast<gint>(std::lround(size.width)), static_cast<gint>(std::lround(size.height)));
    return {};
  });
}

FwStatus Window::center() const {
  return on_window(core_, [](WindowCore& w) { return center_now(w); });
}

FwResult<double> Window::scale_factor() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<double> { return static_cast<double>(scale_of(w)); });
}

FwResult<PhysicalSize> Window::inner_size() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<PhysicalSize> {
    int width = 0, height = 0, s = scale_of(w);
    gtk_window_get_size(w.gtk, &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  });
}

// Includes the window manager's frame, unlike inner_size: 800x600 with a 30 unit title bar gives
// 1600x1260 at scale 2. Before the window is realized there is no frame to measure, and the inner
// size is returned.
FwResult<PhysicalSize> Window::outer_size() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<PhysicalSize> {
    int s = scale_of(w);
    GdkWindow* gdk = gdk_of(w);
    if (!gdk) {
      int width = 0, height = 0;
      gtk_window_get_size(w.gtk, &width, &height);
      return PhysicalSize{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{static_cast<std::uint32_t>(frame.width * s), static_cast<std::uint32_t>(frame.height * s)};
  });
}

FwResult<PhysicalPosition> Window::outer_position() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<PhysicalPosition> {
    GdkWindow* gdk = gdk_of(w);
    // An error rather than (0, 0), which would look like a real position.
    if (!gdk) return Error(fmt::format("window {} is not shown yet", w.label));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return physical(w, frame.x, frame.y);
  });
}

FwStatus Window::set_min_size(std::optional<LogicalSize> size) const {
  return on_window(core_, [size](WindowCore& w) -> FwStatus {
    // Zero is accepted here, unlike in set_size. No value at all skips the check and removes the
    // minimum.
    if (size &&
        (!(size->width >= 0 && size->height >= 0) || !std::isfinite(size->width) || !std::isfinite(size->height)))
      return Error(fmt::format("invalid minimum size {}x{}", size->width, size->height));
    apply_min_size(w.gtk, size);
    return {};
  });
}

FwResult<std::vector<Monitor>> Window::available_monitors() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<std::vector<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk));
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      // A null entry is skipped, so the result can be shorter than the count.
      if (!m) continue;
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      // Each monitor is scaled by its own factor, position included: one at x = 1920 with scale 2
      // is reported at 3840.
      int s = gdk_monitor_get_scale_factor(m);
      // May be null, which must not reach a std::string.
      const char* model = gdk_monitor_get_model(m);
      out.push_back(Monitor{model ? model : "",
                            static_cast<double>(s),
                            {g.x * s, g.y * s},
                            {static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)}});
    }
    return out;
  });
}

FwResult<std::string> Window::title() const {
  return on_window(core_, [](WindowCore& w) -> FwResult<std::string> {
    const char* t = gtk_window_get_title(w.gtk);
    return std::string(t ? t : "");
  });
}

FwStatus Window::set_title(std::string title) const {
  return on_window(core_, [title = std::move(title)](WindowCore& w) -> FwStatus {
    gtk_window_set_title(w.gtk, title.c_str());
    return {};
  });
}

// Hands the move to the window manager, which needs a press still being held. The request can
// arrive after the button was let go, so the remembered press alone is not enough.
FwStatus Window::start_dragging() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    if (!w.last_press) return Error("start_dragging: no mouse button is held on the window");
    GdkWindow* gdk = gdk_of(w);
    if (!gdk) return Error("start_dragging: the window is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkModifierType mask{};
    // Asks for the current button state. Without a pointer device the mask stays zero and the call
    // ends in the error below.
    if (pointer) gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    guint held = w.last_press->button == 1   ? GDK_BUTTON1_MASK
                 : w.last_press->button == 2 ? GDK_BUTTON2_MASK
                                             : GDK_BUTTON3_MASK;
    if (!(mask & held)) return Error("start_dragging: no mouse button is held on the window");
    // Uses the position and time of the original press, so the window stays anchored to the point
    // where the user grabbed it.
    gtk_window_begin_move_drag(w.gtk, static_cast<gint>(w.last_press->button), w.last_press->x_root,
                               w.last_press->y_root, w.last_press->time);
    return {};
  });
}

FwStatus Window::set_taskbar_visible(bool visible) const {
  return on_window(core_, [visible](WindowCore& w) -> FwStatus {
    // The hints say "skip", hence the negation. Taskbar and pager change together, as in
    // create_window.
    gtk_window_set_skip_taskbar_hint(w.gtk, !visible);
    gtk_window_set_skip_pager_hint(w.gtk, !visible);
    return {};
  });
}

// Goes through "delete-event" and so through on_delete: a listening page can keep the window open
// even though this reports success. A page that has decided to close must use destroy().
FwStatus Window::close() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    gtk_window_close(w.gtk);
    return {};
  });
}

FwStatus Window::destroy() const {
  return on_window(core_, [](WindowCore& w) -> FwStatus {
    // Set before the widget goes, so no close request can hold the window back. Destroying runs
    // on_destroy, which clears `w.gtk`; `w` itself survives through the reference on_window holds.
    w.close_allowed = true;
    gtk_widget_destroy(GTK_WIDGET(w.gtk));
    return {};
  });
}

}  // namespace tessaro::framework
