// A secret store that answers scripted statuses and records the lookups.
#pragma once

#include <map>
#include <vector>

#include "platform/secret_store.h"

namespace vobbin::platform::fake {

class FakeSecretStore final : public SecretStore {
 public:
  SecretResult copyGenericPassword(const SecretLookup& lookup) override {
    lookups.push_back(lookup);
    auto it = answers.find(lookup.by);
    if (it == answers.end()) return SecretResult{secretstatus::kItemNotFound, std::nullopt};
    SecretResult result = it->second;
    if (!lookup.returnData || result.status != secretstatus::kSuccess) result.data.reset();
    return result;
  }

  // Lookups made with data asked for.
  size_t dataLookups() const {
    size_t n = 0;
    for (const auto& l : lookups) n += l.returnData ? 1 : 0;
    return n;
  }

  // The answer per kind of lookup; kinds without one answer "not found".
  std::map<SecretQuery, SecretResult> answers;
  std::vector<SecretLookup> lookups;
};

}  // namespace vobbin::platform::fake
