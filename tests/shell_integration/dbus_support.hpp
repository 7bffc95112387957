// Test peers on D-Bus: a private session bus started by the test, a thread running a GLib main context, and
// a fake StatusNotifierWatcher (the part of a tray host that items register with).
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::testing {

// Takes ownership of the error: the text is copied out first, then the error is freed, so a caller
// must not read it again. A null error gives "unknown".
inline std::string take_gerror(GError* error) {
  std::string text = error ? error->message : "unknown";
  if (error) g_error_free(error);
  return text;
}

// dbus-daemon --session on a private address, exported as DBUS_SESSION_BUS_ADDRESS for this process.
class PrivateBus {
 public:
  // Blocks until the address line has arrived, so whatever is built after this object can connect
  // at once. The setenv comes last because it needs the complete address.
  PrivateBus() {
    // --nofork keeps the daemon as the direct child whose pid lands in pid_. With a fork the
    // destructor would signal and wait for the wrong process. --print-address=1 writes to stdout,
    // which is the pipe read below.
    const gchar* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    gint out_fd = -1;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the exit status for the waitpid in the destructor. Without the flag
    // GLib would see to the reaping itself.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid_,
                                  nullptr, &out_fd, nullptr, &error))
      throw std::runtime_error("cannot start dbus-daemon: " + take_gerror(error));
    // The daemon prints its address once it listens.
    char c;
    while (::read(out_fd, &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out_fd);
    // The read loop stops at a newline or at end of file, so an empty address also covers a daemon
    // that exited before printing.
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  // Waits after the signal, so the daemon is gone and leaves no zombie before the next test starts
  // its own.
  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
  }
  // A copy would signal and wait for the same pid a second time.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // A connection of its own (not the process's shared session connection).
  GDBusConnection* connect() const {
    // The caller owns the returned connection and must unref it. The message-bus flag makes GDBus
    // say Hello to the daemon, which gives the connection its unique name.
    GError* error = nullptr;
    GDBusConnection* c =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!c) throw std::runtime_error("cannot connect to the private bus: " + take_gerror(error));
    return c;
  }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// A thread running its own GLib main context; work handed to run() executes there, with that context as
// the thread default (so D-Bus objects created in it dispatch there).
class LoopThread {
 public:
  // Members initialise in declaration order, so context_ exists by the time loop_ is built on it.
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      // GDBus remembers the thread-default context at registration time and delivers callbacks
      // there. This push is what ties objects made inside run() to this thread.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      // Let pending clean-ups (unwatch, unregister) finish.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }
  ~LoopThread() {
    // The quit is queued as a job, so it can take effect only once the loop is iterating. A direct
    // call from here could come before g_main_loop_run and be lost.
    run([this] { g_main_loop_quit(loop_); });
    // The thread still uses the loop and the context while it drains, so both are released after
    // the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // The thread's lambda holds `this`, so the object has to stay where it was built.
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Blocks the caller until fn has finished on the loop thread, then returns its result. An
  // exception thrown by fn travels through the future and is rethrown here. Called from the loop
  // thread itself, GLib runs the job at once, so a nested run() does not wait for itself.
  template <class Fn>
  auto run(Fn fn) -> decltype(fn()) {
    using T = decltype(fn());
    // On the heap because the C callback can carry just a pointer; the destroy notify deletes it.
    auto job = new std::packaged_task<T()>(std::move(fn));
    // Fetched before the hand-over, since the job may already be deleted when invoke_full returns.
    auto future = job->get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::packaged_task<T()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::packaged_task<T()>*>(data); });
    return future.get();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Polls about every 10 ms on the calling thread. The last check after the deadline counts a
// condition that came true during the final sleep, and means a zero timeout still tests once.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// org.kde.StatusNotifierWatcher on a connection of its own, dispatching in the LoopThread it is made on.
class FakeWatcher {
 public:
  using OnRegister = std::function<void(const std::string& service)>;
  // Call inside LoopThread::run.
  explicit FakeWatcher(const PrivateBus& bus, OnRegister on_register = {})
      : FakeWatcher(bus.connect(), std::move(on_register)) {}
  // Takes over `connection` (a connection of its own: closing it drops the name).
  FakeWatcher(GDBusConnection* connection, OnRegister on_register)
      : connection_(connection), on_register_(std::move(on_register)) {
    // GDBus checks incoming calls against this description, so on_call sees just the two methods
    // listed here, with one string argument each.
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      </interface></node>)";
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(xml, &error);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_property, nullptr, {}};
    // Exported before the name is requested, so a client that reacts to the name appearing finds
    // the object in place. Registration picks up the current thread-default context, hence the
    // need to be inside run().
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    if (!registration_) throw std::runtime_error("cannot export the fake watcher: " + take_gerror(error));
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) throw std::runtime_error("cannot own the watcher name: " + take_gerror(error));
    g_variant_unref(reply);
  }
  // Call inside LoopThread::run. Closing the connection drops the name, as a host that quits would.
  ~FakeWatcher() {
    // Unregistering first stops new calls from reaching this object; then the connection closes
    // and the references go.
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
  }

  // `service` is the argument the item sent, `sender` the bus name the message came from.
  struct Registration {
    std::string service, sender;
  };
  std::vector<Registration> registrations() const {
    // Returns a copy made under the lock, because tests read on their own thread while the loop
    // thread appends.
    std::lock_guard lock(mutex_);
    return registrations_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const gchar* service = nullptr;
    // "&s" borrows from `parameters`, which belongs to the invocation. `registered` keeps a copy
    // because answering below gives the invocation away.
    g_variant_get(parameters, "(&s)", &service);
    std::string registered;
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      // The lock ends with this block, before the handler runs, so a handler may call
      // registrations() without deadlock.
      std::lock_guard lock(self->mutex_);
      self->registrations_.push_back({service, sender ? sender : ""});
      registered = service;
    }
    // A null value is an empty reply. Both methods get one, but a host registration leaves
    // `registered` empty and so neither records nor notifies.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!registered.empty() && self->on_register_) self->on_register_(registered);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::string_view p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, the third readable property in the XML.
    std::vector<const gchar*> names;
    // Held until the variant is built: `names` points into registrations_, and g_variant_new_strv
    // copies the strings.
    std::lock_guard lock(self->mutex_);
    for (const auto& r : self->registrations_) names.push_back(r.service.c_str());
    // The length is explicit because the vector has no terminating null; zero gives an empty
    // array.
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
  }

  GDBusConnection* connection_;
  OnRegister on_register_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  // Guards registrations_, which the loop thread writes and the test thread reads.
  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
};

// A synchronous call on `connection`; the reply, or an exception with D-Bus's error text.
inline GVariant* call(GDBusConnection* connection, const std::string& name, const char* path, const char* interface,
                      const char* method, GVariant* parameters, const GVariantType* reply_type = nullptr) {
  // The caller owns the reply and must unref it. A floating `parameters` is consumed by the call.
  // Waits up to 5000 ms, and a timeout, an error reply or a reply of the wrong type ends in the
  // same exception.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path, interface, method, parameters,
                                                reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) throw std::runtime_error(take_gerror(error));
  return reply;
}

// Unwraps the variant that Get returns. The value has its own reference, so it outlives the reply,
// and the caller must unref it.
inline GVariant* get_property(GDBusConnection* connection, const std::string& name, const char* path,
                              const char* interface, const char* property) {
  GVariant* reply = call(connection, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace tessaro::testing
