/*
 * Lets one process per key run and has later launches ask the running one to reopen. A claim first
 * tries to own a name on the session bus; without a bus, or when that attempt fails, a file lock
 * decides and a Unix socket beside it carries the request. A method call or a socket connection
 * both end in requestReopen, which runs the callback from the main loop. What was claimed is held
 * by the object, so it must live as long as the process wants to count as the running one.
 */
#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/files.h"
#include "platform/posix/posix_services.h"

namespace vobbin::platform::gtk {

namespace {

constexpr const char* kObjectPath = "/app/vobbin/Instance";
constexpr const char* kInterface = "app.vobbin.Instance";
// The names here must agree with kInterface and with the "Reopen" call and check below: GDBus
// turns away methods that the introspection data does not list.
constexpr const char* kIntrospection =
    "<node><interface name='app.vobbin.Instance'><method name='Reopen'/></interface></node>";
// A running process answers at once; one that hangs must not keep the new launch waiting.
constexpr int kReopenTimeoutMs = 1500;
constexpr int kRequestNameTimeoutMs = 2000;
// The flag and the two reply codes below belong to the bus's RequestName call. The flag 4 and the
// reply 4 are unrelated.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Both launches must compute the same value to meet, so a changed hash would let old and new
// builds run side by side. Bytes are taken as unsigned: a signed 0xE9 would be sign-extended and
// flip the upper bits too. The multiplication wraps at 64 bits by design.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Gives 16 digits for any key, with leading zeros (255 becomes 00000000000000ff), so arbitrary
// text fits into a bus name or file name. The buffer's 17th byte is the terminator.
std::string hexKey(const std::string& key) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(fnv1a(key)));
  return buffer;
}

// Parsed on first use and kept for the life of the process; the returned pointer belongs to the
// node. Null when the XML does not parse.
GDBusInterfaceInfo* interfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// $XDG_RUNTIME_DIR when it is a folder of ours, else `fallback`.
std::string lockDirectory(const std::string& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused even when it leads to a
    // folder of ours.
    if (::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return runtime;
  }
  return fallback;
}

}  // namespace

SingleInstance::SingleInstance(std::function<void()> onReopen) : onReopen_(std::move(onReopen)) {}

SingleInstance::~SingleInstance() {
  *alive_ = false;
  if (service_) {
    // The socket is closed and its file removed while the lock is still held. The other way round,
    // a new process could take the lock and create its socket, only for us to delete it.
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    ::unlink(socketPath_.c_str());
  }
  // Closing the descriptor gives up the lock. The .lock file stays on disk: if it were deleted,
  // two processes could each lock a different file under the same path.
  if (lockFd_ >= 0) ::close(lockFd_);
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }
}

// The "k" is needed because a part of a bus name must not start with a digit, which the hash may.
std::string SingleInstance::busName(const std::string& key) { return "app.vobbin.Instance.k" + hexKey(key); }

std::string SingleInstance::fileStem(const std::string& key) { return "vobbin-" + hexKey(key); }

// True means this process should go on running, false that another one holds the key and has been
// asked to reopen. Blocks while it asks, within the timeouts above.
bool SingleInstance::claim(const std::string& key, const std::string& lockFolder) {
  GDBusConnection* bus = nullptr;
  if (sessionBusReachable()) {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
  }
  bool claimed = claimOn(bus, key, lockFolder);
  // Drops only the local reference; claimName took its own if it became the owner.
  if (bus) g_object_unref(bus);
  return claimed;
}

bool SingleInstance::claimOn(GDBusConnection* bus, const std::string& key, const std::string& lockFolder) {
  if (bus) {
    switch (claimName(bus, busName(key))) {
      case BusClaim::Owner:
        return true;
      case BusClaim::Taken:
        return false;
      case BusClaim::Failed:
        break;  // a bus that refuses names: the lock decides
    }
  }
  return claimLock(key, lockFolder);
}

// Call this on the thread that runs the main loop: GDBus delivers method calls to the context of
// the thread that registered the object.
SingleInstance::BusClaim SingleInstance::claimName(GDBusConnection* bus, const std::string& name) {
  // The object is there before the name, so a request right after is answered.
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  GError* error = nullptr;
  guint registration = g_dbus_connection_register_object(bus, kObjectPath, interfaceInfo(), &vtable, this, nullptr, &error);
  g_clear_error(&error);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kRequestNameTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    return BusClaim::Failed;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == kPrimaryOwner || result == kAlreadyOwner) {
    if (!registration) return BusClaim::Failed;
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    registration_ = registration;
    return BusClaim::Owner;
  }
  // Another process owns the name, so the object offered here is withdrawn before that process is
  // called.
  if (registration) g_dbus_connection_unregister_object(bus, registration);
  GVariant* answer = g_dbus_connection_call_sync(bus, name.c_str(), kObjectPath, kInterface, "Reopen", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, kReopenTimeoutMs, nullptr, &error);
  g_clear_error(&error);  // a process that does not answer is still running
  if (answer) g_variant_unref(answer);
  return BusClaim::Taken;
}

// Only a lock held by another process makes this return false. Every other failure, such as a
// folder that cannot be created or a file that cannot be opened, lets the program start.
bool SingleInstance::claimLock(const std::string& key, const std::string& lockFolder) {
  std::string folder = lockDirectory(lockFolder);
  // Without a place for the lock the process runs on its own.
  if (folder.empty() || !createDirectories(folder).ok()) return true;
  std::string stem = joinPath(folder, fileStem(key));
  // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep it
  // held after this process ended. O_NOFOLLOW makes the open fail when the lock file is a symbolic
  // link.
  int fd = ::open((stem + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The descriptor stays open to keep the lock. The claim stands even if listen cannot set up
    // the socket; later launches then end without being able to pass on their request.
    lockFd_ = fd;
    listen(stem + ".sock");
    return true;
  }
  // Saved first, since close may overwrite errno.
  int error = errno;
  ::close(fd);
  if (error != EWOULDBLOCK) return true;
  // Held: tell the holder, which accepts the connection as the request.
  std::string socketPath = stem + ".sock";
  // The path and its terminator must fit into sun_path, 108 bytes on Linux: 107 characters pass,
  // 108 do not. listen applies the same limit, so both sides agree on whether there is a socket.
  if (socketPath.size() < sizeof(sockaddr_un::sun_path)) {
    GSocketClient* client = g_socket_client_new();
    // The timeout is in whole seconds, so 1500 ms is rounded up: 1500 / 1000 gives 1, plus 1 makes
    // 2.
    g_socket_client_set_timeout(client, kReopenTimeoutMs / 1000 + 1);
    GSocketAddress* address = g_unix_socket_address_new(socketPath.c_str());
    GError* connectError = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &connectError);
    g_clear_error(&connectError);
    if (connection) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
    }
    g_object_unref(address);
    g_object_unref(client);
  }
  return false;
}

// Call only with the lock held. On failure service_ stays null.
void SingleInstance::listen(const std::string& socketPath) {
  if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) return;
  // A socket left by a process that ended; we hold the lock, so nobody listens on it.
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) == 0) {
    // Anything other than a socket at this path is not ours to delete.
    if (!S_ISSOCK(st.st_mode)) return;
    ::unlink(socketPath.c_str());
  }
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socketPath.c_str());
  // With this mask the bind creates the socket file with at most mode 0600 (0777 without 0177).
  // The mask applies to the whole process, so it is put back right after.
  mode_t previous = ::umask(0177);
  GError* error = nullptr;
  gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                 G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  ::umask(previous);
  g_object_unref(address);
  g_clear_error(&error);
  if (!added) {
    g_object_unref(service);
    return;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(onIncoming), this);
  g_socket_service_start(service);
  // Set only once the socket exists, so the destructor never removes a file that this object did
  // not create.
  service_ = service;
  socketPath_ = socketPath;
}

// No bytes are read, as the connection itself is the request. When the peer's credentials cannot
// be had, sameUser stays false and the connection is just closed.
gboolean SingleInstance::onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  // Only a process of this user may ask.
  GError* error = nullptr;
  GCredentials* credentials = g_socket_get_credentials(g_socket_connection_get_socket(connection), &error);
  g_clear_error(&error);
  bool sameUser = false;
  if (credentials) {
    sameUser = g_credentials_get_unix_user(credentials, nullptr) == ::getuid();
    g_object_unref(credentials);
  }
  if (sameUser) self->requestReopen();
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  return TRUE;
}

void SingleInstance::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                  GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  // The caller is answered first: it should not wait for the window to open.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The invocation was handed over with the answer above and must not be used from here on.
  if (g_str_equal(method, "Reopen")) self->requestReopen();
}

// Defers the callback to a later turn of the loop, so it does not run inside the bus or socket
// handler. The request shares alive_, because it may come up after the object is destroyed, and
// checks it before touching `self`. Requests are not merged: two launches in a row call onReopen_
// twice.
void SingleInstance::requestReopen() {
  struct Request {
    SingleInstance* self;
    std::shared_ptr<bool> alive;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* request = static_cast<Request*>(data);
        if (*request->alive && request->self->onReopen_) request->self->onReopen_();
        return G_SOURCE_REMOVE;
      },
      new Request{this, alive_}, [](gpointer data) { delete static_cast<Request*>(data); });
}

}  // namespace vobbin::platform::gtk
