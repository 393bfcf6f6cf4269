// The secret store of Linux desktops: the Secret Service over D-Bus, read
// through libsecret. Never unlocks a collection or shows a prompt; a locked
// item reads as "interaction not allowed". Every lookup is cut off after a
// short timeout, and without a session bus it finds nothing (kItemNotFound) at
// once.
#pragma once

#include "platform/secret_store.h"

namespace vobbin::platform::gtk {

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(double timeoutSeconds = 2.0) : timeoutSeconds_(timeoutSeconds) {}
  SecretResult copyGenericPassword(const SecretLookup& lookup) override;

 private:
  double timeoutSeconds_;
};

}  // namespace vobbin::platform::gtk
