// One running process per instance key: a name on the session bus, or,
// without a bus, a lock file with a socket beside it. A later launch finds
// the name (or the lock) taken, asks the running process to reopen and ends.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace vobbin::platform::gtk {

class SingleInstance {
 public:
  // `onReopen` runs on the main context after a later launch asked.
  explicit SingleInstance(std::function<void()> onReopen);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now runs `key`; false when another one does (it
  // was asked to reopen). Uses the session bus when one can be reached, else
  // a lock in $XDG_RUNTIME_DIR or `lockFolder`.
  bool claim(const std::string& key, const std::string& lockFolder);
  // The same on a given bus (none: the lock only), for tests.
  bool claimOn(GDBusConnection* bus, const std::string& key, const std::string& lockFolder);

  // The bus name of a key, and the lock and socket file names.
  static std::string busName(const std::string& key);
  static std::string fileStem(const std::string& key);

 private:
  enum class BusClaim { Owner, Taken, Failed };
  BusClaim claimName(GDBusConnection* bus, const std::string& name);
  bool claimLock(const std::string& key, const std::string& lockFolder);
  void listen(const std::string& socketPath);
  void requestReopen();

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer self);
  static gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

  std::function<void()> onReopen_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  int lockFd_ = -1;
  GSocketService* service_ = nullptr;
  std::string socketPath_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vobbin::platform::gtk
