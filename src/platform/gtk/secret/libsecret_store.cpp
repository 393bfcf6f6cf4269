/*
 * Looks up one stored password with blocking libsecret calls that share one GCancellable, which a
 * helper thread cancels when the time limit passes. The lookup connects to the service, searches
 * it, takes the first matching item and loads the secret only when the caller asked for the data.
 * A failed step ends as a status code in the result, and its GError is freed here. The helper
 * thread must have ended before the cancellable is released, which the inner block of the lookup
 * ensures.
 */
#include "platform/gtk/secret/libsecret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix/posix_services.h"

namespace vobbin::platform::gtk {

namespace {

// Cancels the lookup's D-Bus calls once the time is up.
class Watchdog {
 public:
  // The cancellable is borrowed and must outlive this object. The predicate also covers a lookup
  // that finishes before the thread has begun to wait.
  Watchdog(GCancellable* cancellable, double seconds) {
    thread_ = std::thread([this, cancellable, seconds] {
      std::unique_lock lock(mutex_);
      if (!done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; })) {
        g_cancellable_cancel(cancellable);
      }
    });
  }
  // Setting the flag under the mutex keeps the wakeup from falling between the thread's check and
  // its wait. After the join no cancel can come any more, and a quick lookup does not sit out the
  // limit.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Started in the constructor's body, when the mutex, condition and flag it uses already exist.
  std::thread thread_;
};

// Needs a non-null error. A cancelled call has no case of its own, so running out of time reads as
// kNotAvailable. A bus on which nobody provides the service reads as "not found", just like a
// missing bus.
int32_t statusForError(const GError* error) {
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return secretstatus::kInteractionNotAllowed;
  }
  if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED) return secretstatus::kAuthFailed;
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return secretstatus::kItemNotFound;
  }
  return secretstatus::kNotAvailable;
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

}  // namespace

SecretResult LibsecretStore::copyGenericPassword(const SecretLookup& lookup) {
  // A desktop without a session bus or a Secret Service holds no items: that
  // reads as "not found", so the user is asked for a key rather than shown a
  // store error on every chat.
  if (!sessionBusReachable()) return SecretResult{secretstatus::kItemNotFound, std::nullopt};

  GCancellable* cancellable = g_cancellable_new();
  SecretResult result{secretstatus::kNotAvailable, std::nullopt};
  {
    // The caller can shorten the limit but not extend it: with the default 2.0, a request for 0.5
    // gives 0.5, one for 10 gives 2.0, and zero or less gives 2.0.
    double limit = lookup.timeoutSeconds > 0 ? std::min(timeoutSeconds_, lookup.timeoutSeconds) : timeoutSeconds_;
    Watchdog watchdog(cancellable, limit);
    GError* error = nullptr;
    // Secret values travel through a session with the service, so one is opened only when the data
    // is wanted.
    auto flags = static_cast<SecretServiceFlags>(lookup.returnData ? SECRET_SERVICE_OPEN_SESSION : SECRET_SERVICE_NONE);
    SecretService* service = secret_service_get_sync(flags, cancellable, &error);
    if (service == nullptr) {
      result.status = error != nullptr ? statusForError(error) : secretstatus::kNotAvailable;
      g_clear_error(&error);
    } else {
      // The table has no free functions and only borrows the strings in `lookup`. For a label
      // query it stays empty, so the search is not narrowed and the loop below compares the
      // labels.
      GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
      if (lookup.by != SecretQuery::Label) {
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(lookup.service.c_str()));
      }
      if (lookup.by == SecretQuery::ServiceAndAccount) {
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(lookup.account.c_str()));
      }
      // Locked items are listed too, but nothing is unlocked.
      ItemList found;
      found.items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, cancellable, &error);
      g_hash_table_unref(attributes);
      if (error != nullptr) {
        result.status = statusForError(error);
        g_clear_error(&error);
      } else {
        SecretItem* match = nullptr;
        // The first match ends the loop and alone decides the status. It stays owned by `found`,
        // so it must not be used beyond this block.
        for (GList* node = found.items; node != nullptr && match == nullptr; node = node->next) {
          auto* item = SECRET_ITEM(node->data);
          if (lookup.by == SecretQuery::Label) {
            gchar* label = secret_item_get_label(item);
            bool same = label != nullptr && lookup.label == label;
            g_free(label);
            if (!same) continue;
          }
          match = item;
        }
        if (match == nullptr) {
          result.status = secretstatus::kItemNotFound;
        } else if (secret_item_get_locked(match)) {
          result.status = secretstatus::kInteractionNotAllowed;
        } else if (!lookup.returnData) {
          result.status = secretstatus::kSuccess;
        } else if (!secret_item_load_secret_sync(match, cancellable, &error)) {
          result.status = error != nullptr ? statusForError(error) : secretstatus::kNotAvailable;
          g_clear_error(&error);
        } else if (SecretValue* value = secret_item_get_secret(match); value != nullptr) {
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          result.status = secretstatus::kSuccess;
          // Copied by length, so zero bytes inside the secret survive, and before the unref that
          // may free `bytes`.
          result.data = std::string(bytes, length);
          secret_value_unref(value);
        } else {
          result.status = secretstatus::kSuccess;
          result.data = std::string();
        }
      }
      g_object_unref(service);
    }
  }
  g_object_unref(cancellable);
  return result;
}

}  // namespace vobbin::platform::gtk
