/*
 * Reads this computer's position from GeoClue 2 over D-Bus, blocking the calling thread no longer
 * than the time-out. capture opens a private bus connection, gets a client from the manager and
 * the service's unique owner, sets the client's desktop id and accuracy, subscribes to its
 * LocationUpdated signal and only then starts it, so no update precedes the subscription. Signals
 * and the deadline timer dispatch on a context this thread pushes, and both callbacks write into
 * one Waiter: a fix, an error or a time-out. Every call but the final Stop draws its time-out from
 * one deadline, and failures arrive as a thrown CaptureEnded.
 */
#include "shell/geoclue_location_capture.h"

#ifdef __linux__

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

namespace tarvolo {
namespace {

constexpr const char* SERVICE = "org.freedesktop.GeoClue2";
constexpr const char* MANAGER_PATH = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* MANAGER_INTERFACE = "org.freedesktop.GeoClue2.Manager";
constexpr const char* CLIENT_INTERFACE = "org.freedesktop.GeoClue2.Client";
constexpr const char* LOCATION_INTERFACE = "org.freedesktop.GeoClue2.Location";
constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
// The client is dropped with the connection anyway; Stop only says so sooner.
constexpr int STOP_TIMEOUT_MS = 500;

using Clock = std::chrono::steady_clock;

// Deleters that free a GError or GVariant reply on every path out of a call, including a throw.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A failure that ends the capture at once with its message, or by time-out.
struct CaptureEnded {
  // When timed_out is set the message stays empty, as ended_by and remaining_ms build it as {true,
  // ""}.
  bool timed_out = false;
  std::string message;
};

// Signals and time-outs of this capture dispatch on a context of its own,
// iterated only by this thread.
class ThreadContext {
 public:
  // Pushing the context as thread default makes the later signal subscription, which takes the
  // thread-default context, deliver its callbacks here; the destructor pops it again.
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

class Connection {
 public:
  explicit Connection(GDBusConnection* connection) : connection_(connection) {}
  // Closes before dropping the reference, so the connection ends here even if GLib still holds a
  // reference of its own; errors from closing are ignored.
  ~Connection() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  GDBusConnection* get() const { return connection_; }

 private:
  GDBusConnection* connection_;
};

// Maps a failed call to how the capture ends: the four time-out kinds as a time-out, a missing
// service, name, method, object or interface as no service, denied access or failed authentication
// as a permission problem, anything else as a general failure.
CaptureEnded ended_by(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    return {true, ""};
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
    return {false, GEOCLUE_NO_SERVICE_MESSAGE};
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED))
    return {false, GEOCLUE_PERMISSION_MESSAGE};
  return {false, GEOCLUE_FAILED_MESSAGE};
}

// Milliseconds left, truncated: with 1500.7 ms left it returns 1500; with 0.4 ms left the count is
// 0 and it throws a time-out, so no deadline-bound call gets a non-positive time-out. Larger
// counts are clamped to INT_MAX.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) throw CaptureEnded{true, ""};
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// A null reply turns the GError into a thrown CaptureEnded, so callers see only successful
// replies; a non-null reply_type makes GLib check the reply's signature.
VariantPtr call(GDBusConnection* connection, const char* destination, const char* path,
                const char* interface, const char* method, GVariant* parameters,
                const char* reply_type, Clock::time_point deadline) {
  GError* raw = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), nullptr, &raw);
  ErrorPtr error(raw);
  if (!reply) throw ended_by(error.get());
  return VariantPtr(reply);
}

void set_client_property(GDBusConnection* connection, const std::string& client, const char* name,
                         GVariant* value, Clock::time_point deadline) {
  call(connection, SERVICE, client.c_str(), PROPERTIES_INTERFACE, "Set",
       g_variant_new("(ssv)", CLIENT_INTERFACE, name, value), nullptr, deadline);
}

// Shared by capture, the signal callback and the deadline timer through a raw pointer, so it must
// outlive the subscription and the timer; completed or timed_out ends the wait loop.
struct Waiter {
  GDBusConnection* connection = nullptr;
  std::string owner;
  Clock::time_point deadline;
  double accuracy_limit = 0.0;
  std::int64_t age_limit = 0;
  bool completed = false;
  bool timed_out = false;
  std::optional<MacLocationSnapshot> snapshot;
  std::optional<std::string> error_message;
};

// A missing or non-double property throws runtime_error carrying its name, which
// on_location_updated treats as an unreadable fix.
double double_property(GVariant* properties, const char* name) {
  double value = 0.0;
  if (!g_variant_lookup(properties, name, "d", &value)) throw std::runtime_error(name);
  return value;
}

// Reads the fix from the owner's unique name recorded in the Waiter, not from the well-known
// service name.
void read_fix(Waiter& waiter, const char* location_path) {
  auto reply = call(waiter.connection, waiter.owner.c_str(), location_path, PROPERTIES_INTERFACE,
                    "GetAll", g_variant_new("(s)", LOCATION_INTERFACE), "(a{sv})", waiter.deadline);
  VariantPtr properties(g_variant_get_child_value(reply.get(), 0));
  const double latitude = double_property(properties.get(), "Latitude");
  const double longitude = double_property(properties.get(), "Longitude");
  const double accuracy = double_property(properties.get(), "Accuracy");
  guint64 seconds = 0, microseconds = 0;
  if (!g_variant_lookup(properties.get(), "Timestamp", "(tt)", &seconds, &microseconds))
    throw std::runtime_error("Timestamp");
  try {
    // Whole milliseconds; a time that does not fit is as malformed as a missing one.
    std::int64_t captured_at_ms =
        location_time_ms_from_seconds(static_cast<double>(seconds), LocationSource::computer);
    // Microseconds are clamped to 999999, then cut to whole milliseconds: 123456 becomes 123 and
    // any larger value 999, so the fraction never adds a full second.
    const auto fraction_ms =
        static_cast<std::int64_t>(std::min<guint64>(microseconds, 999999) / 1000);
    // On overflow the same conversion is given infinity, so an overflowing sum falls under that
    // conversion's own rule for an unrepresentable time.
    if (__builtin_add_overflow(captured_at_ms, fraction_ms, &captured_at_ms))
      (void)location_time_ms_from_seconds(std::numeric_limits<double>::infinity(),
                                          LocationSource::computer);
    waiter.snapshot =
        validate_location_snapshot_from(LocationSource::computer, latitude, longitude, accuracy,
                                        captured_at_ms, waiter.accuracy_limit, waiter.age_limit);
    waiter.completed = true;
  } catch (const MacLocationError& rejection) {
    // A rejected fix does not end the capture; its reason becomes the time-out's.
    waiter.error_message = rejection.what();
  }
}

// Updates after the capture ended are ignored; the (oo) type is checked first because
// g_variant_get needs a matching type, and only the new location path is read.
void on_location_updated(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* parameters, gpointer data) {
  auto& waiter = *static_cast<Waiter*>(data);
  if (waiter.completed || waiter.timed_out) return;
  const char* old_path = nullptr;
  const char* new_path = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)"))) return;
  g_variant_get(parameters, "(&o&o)", &old_path, &new_path);
  try {
    read_fix(waiter, new_path);
  } catch (const CaptureEnded& ended) {
    // A call that ran out of time only marks the time-out; any other D-Bus failure ends the
    // capture with its message.
    if (ended.timed_out) {
      waiter.timed_out = true;
    } else {
      waiter.error_message = ended.message;
      waiter.completed = true;
    }
  } catch (const std::exception&) {
    // A missing property or timestamp, thrown as runtime_error, ends the capture as unreadable.
    waiter.error_message = GEOCLUE_UNREADABLE_MESSAGE;
    waiter.completed = true;
  }
}

// Fires once: G_SOURCE_REMOVE detaches the source, and the flag stops the wait loop after this
// iteration.
gboolean on_deadline(gpointer data) {
  static_cast<Waiter*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

MacLocationSnapshot GeoClueLocationCapture::capture(double timeout_seconds,
                                                    double accuracy_limit_meters,
                                                    std::int64_t age_limit_ms) {
  // Rejects a bad time-out before anything is opened; this one deadline bounds every later call
  // and the timer.
  check_location_timeout(timeout_seconds);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds));
  // Declared before the connection, so the connection is closed and released while this context is
  // still the thread default.
  const ThreadContext context;

  GError* raw = nullptr;
  std::string address;
  if (bus_address_) {
    address = *bus_address_;
  } else {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
    ErrorPtr error(raw);
    if (!system) throw MacLocationError(GEOCLUE_NO_BUS_MESSAGE);
    address = system;
    g_free(system);
  }
  GDBusConnection* opened = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  ErrorPtr connect_error(raw);
  if (!opened) throw MacLocationError(GEOCLUE_NO_BUS_MESSAGE);
  const Connection connection(opened);

  Waiter waiter;
  waiter.connection = connection.get();
  waiter.deadline = deadline;
  waiter.accuracy_limit = accuracy_limit_meters;
  waiter.age_limit = age_limit_ms;
  std::string client;
  guint subscription = 0;
  try {
    auto reply = call(connection.get(), SERVICE, MANAGER_PATH, MANAGER_INTERFACE, "GetClient",
                      nullptr, "(o)", deadline);
    const char* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    client = path;
    // Fixes are taken only from the service's present owner.
    auto owner = call(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", SERVICE), "(s)",
                      deadline);
    const char* unique = nullptr;
    g_variant_get(owner.get(), "(&s)", &unique);
    waiter.owner = unique;
    set_client_property(connection.get(), client, "DesktopId",
                        g_variant_new_string(desktop_id_.c_str()), deadline);
    set_client_property(connection.get(), client, "RequestedAccuracyLevel",
                        g_variant_new_uint32(GEOCLUE_ACCURACY_EXACT), deadline);
    subscription = g_dbus_connection_signal_subscribe(
        connection.get(), waiter.owner.c_str(), CLIENT_INTERFACE, "LocationUpdated", client.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_location_updated, &waiter, nullptr);
    (void)call(connection.get(), SERVICE, client.c_str(), CLIENT_INTERFACE, "Start", nullptr,
               nullptr, deadline);

    // remaining_ms throws once the deadline has passed, so the timer only ever gets a positive
    // wait, and it bounds the blocking iterations below.
    GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(deadline)));
    g_source_set_callback(timer, on_deadline, &waiter, nullptr);
    g_source_attach(timer, context.get());
    while (!waiter.completed && !waiter.timed_out) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  } catch (const CaptureEnded& ended) {
    if (ended.timed_out) {
      waiter.timed_out = true;
    } else {
      waiter.error_message = ended.message;
      waiter.completed = true;
    }
  }
  // Runs after success and after CaptureEnded alike: dropping the subscription first keeps
  // callbacks off the Waiter, and Stop gets its own short time-out because the deadline may be
  // spent; its error and reply are discarded.
  if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
  if (!client.empty()) {
    GVariant* stopped = g_dbus_connection_call_sync(
        connection.get(), SERVICE, client.c_str(), CLIENT_INTERFACE, "Stop", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, STOP_TIMEOUT_MS, nullptr, nullptr);
    if (stopped) g_variant_unref(stopped);
  }
  // A capture that completed is never reported as timed out, even when the deadline also fired.
  return finish_capture(
      {waiter.timed_out && !waiter.completed, waiter.snapshot, waiter.error_message},
      GEOCLUE_TIMEOUT_MESSAGE, GEOCLUE_FAILED_MESSAGE);
}

}  // namespace tarvolo

#endif
