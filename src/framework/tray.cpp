/*
 * Shows a tray icon with a menu by exporting two D-Bus objects on the session bus, one for the
 * item and one for its menu. Tray::create checks the options, exports both objects, claims a bus
 * name and then watches for the tray's watcher; each time one appears, Impl registers that name
 * with it. The host then reads properties and calls methods, which GDBus brings through the two
 * vtables to Impl, and clicks end in the handlers held in TrayOptions. The options stay as create
 * stored them, so replies are built afresh from them.
 */
#include "framework/tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "log/log.hpp"

namespace tessaro::framework {
namespace {

// The watcher's bus name is also the name of its interface, so the registration call passes this
// constant for both.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before a handler runs, which is why the
// handlers unpack parameters without testing their types. A signature changed here must be changed
// in the matching g_variant_get or reply format too.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// Together with the process id it makes the bus name unique, so one process can hold several
// trays.
std::atomic<int> g_item_counter{0};

// Takes over the error and frees it, so the caller's pointer is dead afterwards. A null error
// gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The bytes are copied into the variant, so the vector may change or go away later. The result is
// a floating reference, taken over by the container it is put into.
GVariant* byte_array(const std::vector<std::uint8_t>& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// a(iiay): the item's picture in one size, or an empty list.
GVariant* pixmap_list(const std::optional<Image>& icon, const std::vector<std::uint8_t>& argb) {
  // The builder is given its type at the start, so closing it with no entries still yields a valid
  // empty a(iiay).
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (icon)
    g_variant_builder_add_value(&builder, g_variant_new("(ii@ay)", static_cast<gint32>(icon->width),
                                                        static_cast<gint32>(icon->height), byte_array(argb)));
  return g_variant_builder_end(&builder);
}

}  // namespace

// GDBus and the watcher callbacks hold a plain pointer to this object, so it must stay at one
// address and outlive its registrations. It lives behind a unique_ptr for the first and undoes the
// registrations in its destructor for the second.
struct Tray::Impl {
  TrayOptions options;
  std::vector<std::uint8_t> icon_argb;
  std::vector<std::vector<std::uint8_t>> item_png;  // per menu item; empty: no icon
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GCancellable* cancellable = nullptr;
  std::string bus_name;
  guint item_registration = 0, menu_registration = 0, watch = 0;
  std::atomic<bool> registered{false};  // set on the main thread, read from any
  // Indexed by the numeric value of MouseButton, so the buttons used must have values from 0 to 2.
  std::array<std::optional<std::chrono::steady_clock::time_point>, 3> last_click{};  // per button

  // Also runs for a half-built object when create fails, so each step tests whether its part was
  // set up. Cancelling comes first: a registration call still under way then ends as cancelled,
  // and its callback leaves this object alone.
  ~Impl() {
    if (cancellable) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    if (watch) g_bus_unwatch_name(watch);
    if (bus) {
      if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
      if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
      // The session connection is shared within the process and may live on after our reference is
      // dropped, so the name has to be released explicitly. The flush sends that message before
      // the reference goes.
      if (!bus_name.empty())
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
  }

  // ---- StatusNotifierItem ----

  GVariant* item_property(const char* name) {
    // A null result means an unknown name; on_item_property turns it into a D-Bus error.
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(options.id.c_str());
    if (p == "Title") return g_variant_new_string(options.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The picture travels as pixels here rather than as the name of a themed icon.
    if (p == "IconPixmap") return pixmap_list(options.icon, icon_argb);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmap_list(std::nullopt, {});
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    // The fields are icon name, icon pixels, title and description; the tooltip text goes in as
    // the title.
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_list(std::nullopt, {}), options.tooltip.c_str(), "");
    // Tells the host to open the menu on a left click instead of calling Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(options.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // Reports each click at once and adds a DoubleClick when the same button was clicked within the
  // limit. With a limit of 400 ms, clicks at 0, 300 and 500 ms give Click, then Click and
  // DoubleClick, then Click. The steady clock keeps changes of the system time out of the
  // measurement.
  void click(MouseButton button, std::int32_t x, std::int32_t y) {
    const auto now = std::chrono::steady_clock::now();
    auto& last = last_click[static_cast<std::size_t>(button)];
    const bool double_click = last && now - *last <= options.double_click_time;
    // A double click consumes both clicks: a third quick click starts a new pair.
    if (double_click) last.reset();
    else last = now;
    // Calling an empty std::function would throw, so without a handler only the click time is
    // kept.
    if (!options.on_icon_event) return;
    options.on_icon_event({.kind = TrayIconEvent::Kind::Click, .button = button, .x = x, .y = y});
    if (double_click)
      options.on_icon_event({.kind = TrayIconEvent::Kind::DoubleClick, .button = button, .x = x, .y = y});
  }

  // Replies and pushes the reply out before a handler runs: a handler may end the process (quit).
  void reply_now(GDBusMethodInvocation* invocation, GVariant* value) {
    // This uses up the invocation, and with it the parameters it owns: strings borrowed from them
    // must be copied before the call. A null value stands for a reply without results.
    g_dbus_method_invocation_return_value(invocation, value);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // The host names actions rather than buttons: Activate is reported as a left click,
  // SecondaryActivate as a middle one and ContextMenu as a right one. Each path has to answer the
  // invocation exactly once, or the caller waits until its timeout.
  void item_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::string_view m = method;
    gint32 x = 0, y = 0;
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
      g_variant_get(parameters, "(ii)", &x, &y);
      // Answer first: the handler may take a while or end the process.
      reply_now(invocation, nullptr);
      click(m == "Activate"            ? MouseButton::Left
            : m == "SecondaryActivate" ? MouseButton::Middle
                                       : MouseButton::Right,
            x, y);
      return;
    }
    // Acknowledged and otherwise ignored; scrolling reaches no handler.
    if (m == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }

  // ---- dbusmenu: id 0 is the root, item i of the menu has id i + 1 ----

  bool known(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= options.menu.size(); }

  // An empty list of names asks for all properties, as dbusmenu defines it.
  static bool wanted(const std::set<std::string>& names, const char* name) {
    return names.empty() || names.count(name);
  }

  // The id must have passed known(), because it indexes the menu unchecked: id 1 reads menu[0] and
  // item_png[0]. The result is a floating reference, which the caller puts into a container or
  // sinks.
  GVariant* menu_properties(gint32 id, const std::set<std::string>& names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The root is no visible entry; its one property tells the host that it has children to show.
    if (id == 0) {
      if (wanted(names, "children-display"))
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&props);
    }
    const auto& item = options.menu[static_cast<std::size_t>(id - 1)];
    if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted(names, "label"))
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    const auto& png = item_png[static_cast<std::size_t>(id - 1)];
    // icon-data holds the PNG file's bytes. An item without an icon leaves the property out
    // instead of sending an empty array.
    if (!png.empty() && wanted(names, "icon-data")) g_variant_builder_add(&props, "{sv}", "icon-data", byte_array(png));
    return g_variant_builder_end(&props);
  }

  // Builds one node and, for the root, its children. Depth 0 means the node alone and -1 means no
  // limit: for the root of a two-item menu, depth 1 calls this for ids 1 and 2 with depth 0. From
  // -1 the count goes on to -2, which is still not 0. Items have no submenus, so the recursion
  // ends after one level.
  GVariant* layout(gint32 id, gint32 depth, const std::set<std::string>& names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (std::size_t i = 0; i < options.menu.size(); ++i)
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i + 1), depth - 1, names));
    return g_variant_new("(i@a{sv}@av)", id, menu_properties(id, names), g_variant_builder_end(&children));
  }

  // g_variant_get_strv allocates only the array; the strings still belong to the variant. So the
  // array alone is freed, and the set keeps copies that outlive the variant.
  static std::set<std::string> name_set(GVariant* strv) {
    std::set<std::string> out;
    gsize n = 0;
    const gchar** names = g_variant_get_strv(strv, &n);
    for (gsize i = 0; i < n; ++i) out.insert(names[i]);
    g_free(names);
    return out;
  }

  // Returns whether the id is known; a "clicked" on an enabled item reaches on_menu_event.
  bool menu_event(gint32 id, const char* event_id) {
    if (!known(id)) return false;
    // Other events, such as hovering, and events on the root are accepted without effect, so the
    // host gets no error for them.
    if (id == 0 || std::string_view(event_id) != "clicked") return true;
    const auto& item = options.menu[static_cast<std::size_t>(id - 1)];
    // Enabled is tested here as well, since a host could still send a click for a greyed item. The
    // handler gets the program's own string id, not the number used on the bus.
    if (item.enabled && options.on_menu_event) options.on_menu_event(item.id);
    return true;
  }

  // Calls about a single item answer an unknown id with an error. The group calls go on with the
  // ids they know: GetGroupProperties leaves unknown ones out, while EventGroup and
  // AboutToShowGroup list them in idErrors.
  void menu_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::string_view m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      // The "@as" form hands out a new reference, which has to be released once the names are
      // copied.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      auto wanted_names = name_set(names);
      g_variant_unref(names);
      if (!known(parent)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d",
                                              parent);
        return;
      }
      // The revision stays 1 because the menu does not change after create, so a host may keep the
      // layout it has read.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", 1u, layout(parent, depth, wanted_names)));
      return;
    }
    if (m == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      auto wanted_names = name_set(names);
      gsize n = 0;
      // id_list points into the memory of `ids`, so `ids` is released only after the loops.
      const gint32* id_list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](gint32 id) { g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(id, wanted_names)); };
      // An empty id list asks for all items; counting up from the root ends at the first id that
      // known() refuses.
      if (n == 0)
        for (gint32 id = 0; known(id); ++id) add(id);
      for (gsize i = 0; i < n; ++i)
        if (known(id_list[i])) add(id_list[i]);
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
      return;
    }
    if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      GVariant* value = nullptr;
      if (known(id)) {
        // The set holds just the requested name, so at most one property is built. The floating
        // result is sunk so that the unref below frees it.
        GVariant* props = menu_properties(id, {name});
        g_variant_ref_sink(props);
        // The lookup returns a reference of its own, which outlives `props`. It is null for a
        // property the item does not carry, such as icon-data without an icon or label on the
        // root, and that leads to the error below.
        value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
      }
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s on item %d", name, id);
        return;
      }
      // The reply's type is (v), so the bare value is wrapped in a variant again. The wrapper
      // takes its own reference, which is why ours is still released afterwards.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
      g_variant_unref(value);
      return;
    }
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      // event_id is borrowed from the parameters, while `data` comes with a reference; it is not
      // used, only released.
      g_variant_get(parameters, "(i&svu)", &id, &event_id, &data, &timestamp);
      g_variant_unref(data);
      if (!known(id)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d",
                                              id);
        return;
      }
      std::string event(event_id);  // copied: the reply frees the parameters
      reply_now(invocation, nullptr);
      menu_event(id, event.c_str());
      return;
    }
    if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      // Events are collected first and run after the reply. Their names are copied because the
      // loop's pointers do not last beyond it.
      std::vector<std::pair<gint32, std::string>> chosen;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      // g_variant_iter_loop frees the previous round's `data` by itself, so the body must not
      // release it. Leaving the loop early would mean releasing it by hand.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, &data, &timestamp)) {
        if (known(id)) chosen.emplace_back(id, event_id);
        else g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(events);
      reply_now(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& [item, event] : chosen) menu_event(item, event.c_str());
      return;
    }
    if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      if (!known(id)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d",
                                              id);
        return;
      }
      // FALSE tells the host that the layout it already has is still current.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    if (m == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(parameters, "(@ai)", &ids);
      gsize n = 0;
      const gint32* id_list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Only unknown ids are reported. `updates` stays empty for the same reason that AboutToShow
      // answers FALSE.
      for (gsize i = 0; i < n; ++i)
        if (!known(id_list[i])) g_variant_builder_add(&errors, "i", id_list[i]);
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }

  GVariant* menu_property(const char* name) {
    std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // ---- registration with the watcher ----

  void register_with_watcher() {
    // Asynchronous, so a slow watcher does not hold up the main loop. bus_name must be set by now,
    // as it is what the watcher will use to find the item.
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          // A null reply means `error` is set. It has to be examined before `data`, which is valid
          // only if the call was not cancelled.
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (!reply) {
            // Cancelled: the tray is gone, `data` must not be touched.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
              g_error_free(error);
              return;
            }
            log::warn(log::target::framework, "tray registration with the watcher failed",
                      {{"error", take_error(error)}});
            return;
          }
          g_variant_unref(reply);
          static_cast<Impl*>(data)->registered = true;
          log::debug(log::target::framework, "tray registered with the watcher");
        },
        this);
  }

  // Runs for each new watcher, not just the first: one that has restarted knows nothing of earlier
  // registrations.
  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->register_with_watcher();
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Also called at the start when no watcher exists. The flag tells that case from a lost one,
    // so it is read before being cleared.
    if (self->registered) log::info(log::target::framework, "the tray host left the session bus; waiting for another");
    else log::info(log::target::framework, "no tray host on the session bus yet; the icon shows once one appears");
    self->registered = false;
  }
};

namespace {

// The plain functions GDBus calls; `data` is the Impl pointer given at registration.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<Tray::Impl*>(data)->item_method(method, parameters, invocation);
}
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError** error, gpointer data) {
  GVariant* value = static_cast<Tray::Impl*>(data)->item_property(name);
  // GDBus expects an error to be set whenever a property getter returns null.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}
void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<Tray::Impl*>(data)->menu_method(method, parameters, invocation);
}
GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError** error, gpointer data) {
  GVariant* value = static_cast<Tray::Impl*>(data)->menu_property(name);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// The empty third slot is the property setter: the description declares the properties read-only.
const GDBusInterfaceVTable kItemVTable = {on_item_call, on_item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {on_menu_call, on_menu_property, nullptr, {}};

}  // namespace

// Options are checked before the bus is touched. After that, an early return destroys `impl`,
// whose destructor takes back whatever had been set up by then.
FwResult<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  std::set<std::string> ids;
  for (const auto& item : options.menu) {
    // on_menu_event reports only this id, so two items sharing one could not be told apart.
    if (!ids.insert(item.id).second) return Error(fmt::format("menu item id \"{}\" is used twice", item.id));
    std::vector<std::uint8_t> png;
    if (item.icon) {
      auto encoded = encode_png(*item.icon);
      if (!encoded.ok()) return Error(fmt::format("menu item \"{}\": {}", item.id, encoded.error().text()));
      png = encoded.release_value();
    }
    // Pushed even when empty, so that item_png keeps the same indexes as the menu.
    impl->item_png.push_back(std::move(png));
  }
  if (options.icon) {
    const auto& icon = *options.icon;
    // Four bytes for each pixel: a 22x22 icon needs exactly 1936. The width is widened first so
    // the product is computed as size_t.
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
      return Error(fmt::format("invalid tray icon: {}x{} with {} bytes", icon.width, icon.height, icon.rgba.size()));
    // Converted once here, since the host may read the property many times.
    impl->icon_argb = argb32_network_order(icon);
  }
  impl->options = std::move(options);

  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) return Error(fmt::format("no session bus for the tray: {}", take_error(error)));
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!impl->node) return Error(fmt::format("tray interface description: {}", take_error(error)));
  impl->cancellable = g_cancellable_new();

  // Both objects are exported before the name is claimed and announced, so a host that reads them
  // at once finds them. The pointer stays valid when `impl` moves into the Tray, because only the
  // unique_ptr moves.
  impl->item_registration = g_dbus_connection_register_object(
      impl->bus, kItemPath, g_dbus_node_info_lookup_interface(impl->node, kItemInterface), &kItemVTable, impl.get(),
      nullptr, &error);
  if (!impl->item_registration) return Error(fmt::format("cannot export the tray item: {}", take_error(error)));
  impl->menu_registration = g_dbus_connection_register_object(
      impl->bus, kMenuPath, g_dbus_node_info_lookup_interface(impl->node, kMenuInterface), &kMenuVTable, impl.get(),
      nullptr, &error);
  if (!impl->menu_registration) return Error(fmt::format("cannot export the tray menu: {}", take_error(error)));

  // The item's own well-known name, as the StatusNotifierItem protocol names it.
  const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_item_counter);
  // With DO_NOT_QUEUE a name held by someone else is refused at once instead of putting us in line
  // for it.
  GVariant* reply =
      g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return Error(fmt::format("cannot own the tray's bus name: {}", take_error(error)));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1 /* PRIMARY_OWNER */) return Error(fmt::format("the tray's bus name {} is taken", name));
  // Set only once the name is ours, so the destructor releases no name it does not own. It must
  // come before the watch, whose callback sends it to the watcher.
  impl->bus_name = name;

  // Calls appeared at once when a watcher is already there, vanished when not; again on every change.
  impl->watch = g_bus_watch_name_on_connection(impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::watcher_appeared, &Impl::watcher_vanished, impl.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// Only tests whether a session bus can be reached; the connection is let go again at once.
FwStatus Tray::session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return Error(fmt::format("no session bus: {}", take_error(error)));
  g_object_unref(bus);
  return {};
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl type to delete it.
Tray::~Tray() = default;

const std::string& Tray::bus_name() const { return impl_->bus_name; }
bool Tray::registered() const { return impl_->registered; }

}  // namespace tessaro::framework
