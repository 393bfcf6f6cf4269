// Read-only access to one generic-password item of the user's secret store
// (the Secret Service on Linux desktops). Nothing is ever written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vobbin::platform {

// Statuses of a lookup; any other value is a failure of its own.
namespace secretstatus {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kItemNotFound = -25300;
inline constexpr int32_t kInteractionNotAllowed = -25308;  // locked, and we never prompt
inline constexpr int32_t kAuthFailed = -25293;
inline constexpr int32_t kUserCanceled = -128;
inline constexpr int32_t kNotAvailable = -25291;  // no secret store reachable (the "other" case)
}  // namespace secretstatus

enum class SecretQuery {
  ServiceAndAccount,  // attributes service and account
  Service,            // attribute service, any account
  Label,              // the item's label
};

struct SecretLookup {
  SecretQuery by = SecretQuery::ServiceAndAccount;
  std::string service;
  std::string account;
  std::string label;
  bool returnData = false;  // the secret itself, or only whether the item exists
  double timeoutSeconds = 0;  // at most this long (0: the store's own limit)
};

struct SecretResult {
  int32_t status = secretstatus::kItemNotFound;
  // The secret's bytes; only with status kSuccess and returnData.
  std::optional<std::string> data;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Finds at most one item. Returns quickly (a short timeout) and never
  // shows a prompt.
  virtual SecretResult copyGenericPassword(const SecretLookup& lookup) = 0;
};

}  // namespace vobbin::platform
