// The tray as a host sees it over D-Bus: a private bus, a fake watcher, and calls from a separate connection.
#include "framework/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "dbus_support.hpp"

namespace tessaro::framework {
namespace {

using testing::call;
using testing::FakeWatcher;
using testing::get_property;
using testing::LoopThread;
using testing::PrivateBus;
using testing::wait_until;

// Appends one RGBA quadruple per pixel, so the buffer holds w * h * 4 bytes: 32 x 32 gives 4096.
Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Image image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, a});
  return image;
}

// Collects what the tray's handlers report. The accessors return copies under the lock, so a test
// can examine a snapshot while further events arrive.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> menu;
  std::vector<TrayIconEvent> icon;
  std::vector<std::string> menu_items() {
    std::lock_guard lock(mutex);
    return menu;
  }
  std::vector<TrayIconEvent> icon_events() {
    std::lock_guard lock(mutex);
    return icon;
  }
};

class TrayTest : public ::testing::Test {
 protected:
  // A valid set of options that tests change in one place. The double-click time is a parameter
  // because the click test depends on its exact length.
  TrayOptions options(std::chrono::milliseconds double_click = std::chrono::milliseconds(400)) {
    TrayOptions o;
    o.id = "tessaro-main";
    // Four different channel values, so a swapped channel or a lost alpha shows up in the pixmap
    // test.
    o.icon = solid(32, 32, 0x10, 0x20, 0x30, 0x80);
    o.icon_as_template = true;
    o.tooltip = "Tessaro 云盘";
    // The order matters: the layout test expects these as ids 1 and 2, and the click test maps
    // those numbers back to the string ids.
    o.menu = {{.id = "open-tessaro", .label = "打开云盘 (Open)", .icon = solid(32, 32, 100, 100, 100, 255)},
              {.id = "quit-tessaro", .label = "退出云盘 (Exit)", .icon = solid(32, 32, 50, 50, 50, 255)}};
    o.menu_on_left_click = false;
    o.double_click_time = double_click;
    // Captures the shared_ptr by value, so the recorder lives as long as the handler does, even
    // beyond the fixture.
    o.on_menu_event = [r = recorded_](const std::string& id) {
      std::lock_guard lock(r->mutex);
      r->menu.push_back(id);
    };
    o.on_icon_event = [r = recorded_](const TrayIconEvent& e) {
      std::lock_guard lock(r->mutex);
      r->icon.push_back(e);
    };
    return o;
  }

  void create_tray(TrayOptions o) {
    // Created on the loop thread so that its D-Bus callbacks are dispatched there. run() blocks,
    // which keeps the captured reference to `o` valid.
    auto tray = loop_.run([&] { return Tray::create(std::move(o)); });
    ASSERT_TRUE(tray.ok()) << tray.error().text();
    tray_ = tray.release_value();
  }

  void TearDown() override {
    // Both objects belong to the loop thread and are destroyed there, while the loop still runs.
    // Either may be null, as in tests that make no watcher; reset() accepts that.
    loop_.run([&] {
      tray_.reset();
      watcher_.reset();
    });
    g_object_unref(client_);
  }

  // Asks from client_ on the test thread, so the request really crosses the bus and the loop
  // thread stays free to answer. The caller must unref the result.
  GVariant* item_property(const char* name) {
    return get_property(client_, tray_->bus_name(), Tray::kItemPath, "org.kde.StatusNotifierItem", name);
  }
  // The position 10, 20 comes back in the recorded events, where the click test checks it. An
  // error reply throws.
  void activate(const char* method = "Activate") {
    g_variant_unref(call(client_, tray_->bus_name(), Tray::kItemPath, "org.kde.StatusNotifierItem", method,
                         g_variant_new("(ii)", 10, 20)));
  }

  // Declaration order matters: bus_ must be running before client_ connects to it, and members are
  // destroyed in reverse, so the loop stops before the daemon does.
  PrivateBus bus_;
  LoopThread loop_;
  GDBusConnection* client_ = bus_.connect();
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<Tray> tray_;
};

TEST_F(TrayTest, ItemPropertiesReadOverTheBus) {
  create_tray(options());

  auto text = [&](const char* name) {
    GVariant* v = item_property(name);
    // Copied into a std::string because the variant owns the characters and is released on the
    // next line.
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  };
  EXPECT_EQ(text("Id"), "tessaro-main");
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");

  GVariant* tooltip = item_property("ToolTip");
  const gchar *icon_name = nullptr, *title = nullptr, *body = nullptr;
  GVariantIter* pixmaps = nullptr;
  // "&s" borrows from the tooltip, so the title is compared before the unref. The picture array
  // comes out as an iterator that must be freed separately.
  g_variant_get(tooltip, "(&sa(iiay)&s&s)", &icon_name, &pixmaps, &title, &body);
  EXPECT_STREQ(title, "Tessaro 云盘");
  g_variant_iter_free(pixmaps);
  g_variant_unref(tooltip);

  GVariant* is_menu = item_property("ItemIsMenu");
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click must not open the menu";
  g_variant_unref(is_menu);
  GVariant* menu = item_property("Menu");
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), Tray::kMenuPath);
  g_variant_unref(menu);

  // One 32 x 32 picture, ARGB32 in network byte order: RGBA (0x10, 0x20, 0x30, 0x80) -> 80 10 20 30.
  GVariant* pixmap = item_property("IconPixmap");
  // ASSERT rather than EXPECT, since fetching child 0 of an empty array would be invalid.
  ASSERT_EQ(g_variant_n_children(pixmap), 1u);
  GVariant* entry = g_variant_get_child_value(pixmap, 0);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // "@ay" takes the bytes as a variant of their own, which allows the whole block to be read at
  // once below.
  g_variant_get(entry, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  gsize n = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  // 32 * 32 pixels of 4 bytes make 4096. Checked before data + 4 is read; `data` points into
  // `bytes`, which is released after the comparison.
  ASSERT_EQ(n, 32u * 32u * 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + 4), (std::vector<std::uint8_t>{0x80, 0x10, 0x20, 0x30}));
  g_variant_unref(bytes);
  g_variant_unref(entry);
  g_variant_unref(pixmap);
}

TEST_F(TrayTest, ItemWithoutPictureHasNoPixmap) {
  auto o = options();
  // The property must still be readable without a picture and give an empty array, not an error.
  o.icon.reset();
  create_tray(std::move(o));
  GVariant* pixmap = item_property("IconPixmap");
  EXPECT_EQ(g_variant_n_children(pixmap), 0u);
  g_variant_unref(pixmap);
}

TEST_F(TrayTest, MenuLayoutHoldsBothItemsWithLabelsAndPictures) {
  create_tray(options());
  // Asks from the root (0) with no depth limit (-1). The empty name list requests every property.
  GVariant* reply = call(client_, tray_->bus_name(), Tray::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // The node is (id, properties, children), so index 2 is the list of children.
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 2u) << "two items, no separator";

  const char* labels[] = {"打开云盘 (Open)", "退出云盘 (Exit)"};
  for (gsize i = 0; i < 2; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children arrive as "av", each wrapped in a variant, so the wrapper comes off before the
    // tuple can be read.
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariantIter* grandchildren = nullptr;
    g_variant_get(item, "(i@a{sv}av)", &id, &props, &grandchildren);
    // Ids follow the menu order starting at 1, because 0 is the root.
    EXPECT_EQ(id, static_cast<gint32>(i + 1));
    const gchar* label = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "label", "&s", &label));
    EXPECT_STREQ(label, labels[i]);
    gboolean enabled = FALSE;
    ASSERT_TRUE(g_variant_lookup(props, "enabled", "b", &enabled));
    EXPECT_TRUE(enabled);
    // The lookup gives null for a missing key, which is the result wanted here.
    EXPECT_FALSE(g_variant_lookup_value(props, "shortcut", nullptr)) << "no keyboard shortcut";
    GVariant* png = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE("ay"));
    ASSERT_TRUE(png);
    gsize n = 0;
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(png, &n, 1));
    // Decoding proves that the bytes are a real PNG and not raw pixels. `data` borrows from `png`,
    // so the unref comes later.
    auto decoded = decode_png({data, n});
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(decoded->width, 32u);
    g_variant_unref(png);
    g_variant_iter_free(grandchildren);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);

  GVariant* version = get_property(client_, tray_->bus_name(), Tray::kMenuPath, "com.canonical.dbusmenu", "Version");
  EXPECT_EQ(g_variant_get_uint32(version), 3u);
  g_variant_unref(version);
}

TEST_F(TrayTest, ClickedMenuItemsReachTheHandlerByTheirIds) {
  create_tray(options());
  // call() throws on an error reply, so a plain event(...) line also checks that the tray accepted
  // the event.
  auto event = [&](gint32 id, const char* kind) {
    g_variant_unref(call(client_, tray_->bus_name(), Tray::kMenuPath, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u)));
  };
  event(2, "clicked");
  event(1, "hovered");  // not a choice
  event(1, "clicked");
  // The menu has ids 1 and 2, so 7 is answered with an error, which call() turns into this
  // exception.
  EXPECT_THROW(event(7, "clicked"), std::runtime_error);
  // A handler may run after the reply is sent, so the test waits. The exact comparison that
  // follows would also expose an entry added by "hovered".
  ASSERT_TRUE(wait_until([&] { return recorded_->menu_items().size() >= 2; }));
  EXPECT_EQ(recorded_->menu_items(), (std::vector<std::string>{"quit-tessaro", "open-tessaro"}));

  // A batch: the known item is chosen, the unknown id comes back as an error.
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // Id 1 exists and 9 does not, so one batch covers both results.
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 9, "clicked", g_variant_new_int32(0), 0u);
  GVariant* reply = call(client_, tray_->bus_name(), Tray::kMenuPath, "com.canonical.dbusmenu", "EventGroup",
                         g_variant_new("(@a(isvu))", g_variant_builder_end(&events)));
  GVariant* errors = g_variant_get_child_value(reply, 0);
  ASSERT_EQ(g_variant_n_children(errors), 1u);
  gint32 bad = 0;
  g_variant_get_child(errors, 0, "i", &bad);
  EXPECT_EQ(bad, 9);
  g_variant_unref(errors);
  g_variant_unref(reply);
  // Two choices from before plus id 1 of the batch make three; id 9 adds nothing.
  ASSERT_TRUE(wait_until([&] { return recorded_->menu_items().size() == 3; }));
}

TEST_F(TrayTest, TwoActivateCallsWithinTheDoubleClickTimeMakeADoubleClick) {
  create_tray(options(std::chrono::milliseconds(400)));
  // Counts left double clicks among the recorded events, which also hold the single clicks.
  auto doubles = [&] {
    int n = 0;
    for (const auto& e : recorded_->icon_events())
      if (e.kind == TrayIconEvent::Kind::DoubleClick && e.button == MouseButton::Left) ++n;
    return n;
  };

  activate();
  // 600 ms is well beyond the 400 ms limit, so these two clicks must stay separate.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  activate();
  ASSERT_TRUE(wait_until([&] { return recorded_->icon_events().size() == 2; }));
  EXPECT_EQ(doubles(), 0) << "two clicks further apart than the double-click time";

  activate();  // right after the previous one
  // This click adds two events, the click itself and the double click: 2 + 2 = 4.
  ASSERT_TRUE(wait_until([&] { return recorded_->icon_events().size() == 4; }));
  EXPECT_EQ(doubles(), 1);
  auto events = recorded_->icon_events();
  EXPECT_EQ(events.back().x, 10);
  EXPECT_EQ(events.back().y, 20);

  // The pair is used up: a third quick click starts a new pair instead of making another double click.
  activate();
  // Just one more event, 4 + 1 = 5. A second double click would have made it 6.
  ASSERT_TRUE(wait_until([&] { return recorded_->icon_events().size() == 5; }));
  EXPECT_EQ(doubles(), 1);

  // Other buttons never make a left double click.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  activate("SecondaryActivate");
  activate("SecondaryActivate");
  // Two middle clicks bring three events, 5 + 3 = 8, so the pair adds one beyond the clicks
  // themselves. doubles() stays at 1 because it counts the left button alone.
  ASSERT_TRUE(wait_until([&] { return recorded_->icon_events().size() == 8; }));
  EXPECT_EQ(doubles(), 1);
  EXPECT_EQ(recorded_->icon_events().back().button, MouseButton::Middle);
}

TEST_F(TrayTest, RegistersWithAWatcherAlreadyOnTheBus) {
  loop_.run([&] { watcher_ = std::make_unique<FakeWatcher>(bus_); });
  create_tray(options());
  ASSERT_TRUE(wait_until([&] { return watcher_->registrations().size() == 1; }));
  EXPECT_EQ(watcher_->registrations()[0].service, tray_->bus_name());
  // The watcher records the call before it answers, so registered() may turn true a little later.
  // It is read on the loop thread, where the tray lives.
  EXPECT_TRUE(wait_until([&] { return loop_.run([&] { return tray_->registered(); }); }));
}

TEST_F(TrayTest, WithoutAHostStartsAndRegistersWhenOneAppears) {
  create_tray(options());
  // Leaves time for a false registration to show itself before the check that there is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(loop_.run([&] { return tray_->registered(); }));

  loop_.run([&] { watcher_ = std::make_unique<FakeWatcher>(bus_); });
  ASSERT_TRUE(wait_until([&] { return watcher_->registrations().size() == 1; }));
  EXPECT_EQ(watcher_->registrations()[0].service, tray_->bus_name());

  // The host restarts: the item registers with the new one.
  loop_.run([&] { watcher_.reset(); });
  // Waits until the tray has noticed the name going away, so the next step tests a new
  // registration and not the old state.
  ASSERT_TRUE(wait_until([&] { return !loop_.run([&] { return tray_->registered(); }); }));
  loop_.run([&] { watcher_ = std::make_unique<FakeWatcher>(bus_); });
  // The new watcher starts with an empty list, so one entry proves that the item registered again.
  ASSERT_TRUE(wait_until([&] { return watcher_->registrations().size() == 1; }));
}

TEST_F(TrayTest, RefusesUnusableOptions) {
  struct Case {
    const char* what;
    std::function<void(TrayOptions&)> change;
  };
  // Each case spoils one thing in otherwise valid options, so a refusal can be put down to that
  // change. Dropping one byte, for example, leaves 4095 where 32 x 32 needs 4096.
  const Case cases[] = {
      {"repeated menu id", [](TrayOptions& o) { o.menu[1].id = o.menu[0].id; }},
      {"icon bytes do not match its size", [](TrayOptions& o) { o.icon->rgba.pop_back(); }},
      {"empty item picture", [](TrayOptions& o) { o.menu[0].icon = Image{}; }},
  };
  for (const auto& c : cases) {
    auto o = options();
    c.change(o);
    auto tray = loop_.run([&] { return Tray::create(std::move(o)); });
    EXPECT_FALSE(tray.ok()) << c.what;
  }
}

TEST(TrayImage, PngRoundTripAndNetworkOrder) {
  auto image = solid(3, 2, 1, 2, 3, 4);
  // Pixels take 4 bytes, so index 4 is the red of pixel 1. A row of identical pixels would hide a
  // mistake in stepping from one to the next.
  image.rgba[4] = 200;  // second pixel's red
  auto png = encode_png(image);
  ASSERT_TRUE(png.ok());
  auto back = decode_png(*png);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, image.rgba);
  auto argb = argb32_network_order(image);
  // Alpha moves to the front: (1, 2, 3, 4) becomes 4 1 2 3, and (200, 2, 3, 4) becomes 4 200 2 3.
  EXPECT_EQ(std::vector<std::uint8_t>(argb.begin(), argb.begin() + 8),
            (std::vector<std::uint8_t>{4, 1, 2, 3, 4, 200, 2, 3}));

  // Starts with the first four bytes of the PNG signature and then departs from it, so looking at
  // the opening letters is not enough.
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_png(junk).ok());
}

}  // namespace
}  // namespace tessaro::framework
