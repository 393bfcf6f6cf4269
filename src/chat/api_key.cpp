// The gateway key: the key file, EVOLINK_API_KEY and the secret store, in
// that order, with the secret-store key cached for the process.
#include <cerrno>
#include <unistd.h>

#include <algorithm>

#include "chat/evolink_chat_client.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/application.h"
#include "platform/secret_store.h"

namespace vobbin::chat {

namespace {

constexpr size_t kKeyFileCap = 4096;
// All searches of one lookup together: the lookup runs on the main thread.
constexpr double kKeychainLookupBudget = 2.0;

std::string serviceText() { return EvoLinkChatConfig::keychainService; }

}  // namespace

// Gives "" for an unreadable file, for bytes that are not UTF-8 and for a malformed key alike, so
// a bad key file lets the lookup move on to the environment. validatedKey trims, so a line break
// at the end of the file does no harm.
std::string EvoLinkChatClient::storedKey() const {
  auto bytes = readFileCapped(path(kApiKeyFileName), kKeyFileCap);
  if (!bytes || !isValidUtf8(*bytes)) return {};
  auto key = validatedKey(*bytes);
  return key ? key.value() : std::string();
}

std::string EvoLinkChatClient::environmentKey() const {
  auto value = process_->environment("EVOLINK_API_KEY");
  if (!value) return {};
  auto key = validatedKey(*value);
  return key ? key.value() : std::string();
}

// Only the exact value "1" switches the secret store off; "true" or "yes" has no effect.
bool EvoLinkChatClient::keychainDisabled() const {
  return process_->environment("EVOLINK_DISABLE_KEYCHAIN") == "1" || isSelfTestRun();
}

// Searches from narrow to broad: service with the user's account, service alone, then label. Only
// "not found" leads to the next search. A refusal or another failure ends the loop, so the caller
// sees that status and not a later "not found".
std::pair<std::optional<std::string>, int32_t> EvoLinkChatClient::copyKeychainItem(bool returnData) const {
  using platform::SecretLookup;
  using platform::SecretQuery;
  const SecretLookup lookups[] = {
      {SecretQuery::ServiceAndAccount, serviceText(), process_->userName(), {}, returnData},
      {SecretQuery::Service, serviceText(), {}, {}, returnData},
      {SecretQuery::Label, {}, {}, serviceText(), returnData},
  };
  // The searches share one deadline. If the first takes 1.5 seconds, the second may use about 0.5.
  double deadline = monotonicNow() + kKeychainLookupBudget;
  for (platform::SecretLookup lookup : lookups) {
    lookup.timeoutSeconds = deadline - monotonicNow();
    // Out of time: as a search the store cut off itself.
    if (lookup.timeoutSeconds <= 0) return {std::nullopt, platform::secretstatus::kNotAvailable};
    platform::SecretResult result = secrets_->copyGenericPassword(lookup);
    if (result.status == platform::secretstatus::kItemNotFound) continue;
    // Data is handed out only together with a success status.
    if (result.status != platform::secretstatus::kSuccess) result.data.reset();
    return {std::move(result.data), result.status};
  }
  return {std::nullopt, platform::secretstatus::kItemNotFound};
}

// The file and the environment are read anew on each call, so a key that appears there wins over a
// cached one at once.
ResolvedApiKey EvoLinkChatClient::resolveApiKey() {
  if (std::string key = storedKey(); !key.empty()) return ResolvedApiKey::found(key, "local");
  if (std::string key = environmentKey(); !key.empty()) return ResolvedApiKey::found(key, "env");
  if (keychainDisabled()) return ResolvedApiKey::missing();
  // While the cache is filled the secret store is not asked, so a change to the item there goes
  // unseen until saveApiKey or clearApiKey empties the cache.
  if (cachedKeychainKey_ && !cachedKeychainKey_->empty()) return ResolvedApiKey::found(*cachedKeychainKey_, "keychain");

  auto [value, status] = copyKeychainItem(true);
  switch (status) {
    case platform::secretstatus::kSuccess: {
      if (value && isValidUtf8(*value)) {
        auto key = validatedKey(*value);
        if (key && !key.value().empty()) {
          // Only a key that passed validation is cached. After a failure the next call searches
          // the store again.
          cachedKeychainKey_ = key.value();
          return ResolvedApiKey::found(key.value(), "keychain");
        }
      }
      return ResolvedApiKey::keychainError("Mac 钥匙串「" + serviceText() + "」中的 API Key 为空或格式不正确，请检查后再试。");
    }
    case platform::secretstatus::kInteractionNotAllowed:
    case platform::secretstatus::kAuthFailed:
    case platform::secretstatus::kUserCanceled:
      return ResolvedApiKey::keychainError("未能读取 Mac 钥匙串「" + serviceText() +
                                           "」中的 API Key，请在系统弹窗点「允许」或「始终允许」，也可以在「设置 → AI 聊天」中填写。");
    case platform::secretstatus::kItemNotFound:
      return ResolvedApiKey::missing();
    default:
      return ResolvedApiKey::keychainError("读取 Mac 钥匙串「" + serviceText() + "」失败（错误码 " +
                                           std::to_string(status) + "），也可以在「设置 → AI 聊天」中填写。");
  }
}

// Follows the order of resolveApiKey but asks the store without requesting the secret. An item
// with an empty or malformed key therefore still gives "keychain" here, while resolveApiKey
// reports an error for it.
std::string EvoLinkChatClient::keySourceWithoutSecret() const {
  if (!storedKey().empty()) return "local";
  if (!environmentKey().empty()) return "env";
  if (keychainDisabled()) return "none";
  if (cachedKeychainKey_ && !cachedKeychainKey_->empty()) return "keychain";
  switch (copyKeychainItem(false).second) {
    case platform::secretstatus::kSuccess:
    // The item is there but locked or refused: a key source the chat will
    // report it cannot read, not a missing key.
    case platform::secretstatus::kInteractionNotAllowed:
    case platform::secretstatus::kAuthFailed:
    case platform::secretstatus::kUserCanceled:
      return "keychain";
    default:
      return "none";
  }
}

// Text that is empty after trimming clears the key. An invalid key returns its error before
// anything is written, so the stored key stays.
Status EvoLinkChatClient::saveApiKey(const std::string& text) {
  auto key = validatedKey(text);
  if (!key) return key.error();
  if (key.value().empty()) return clearApiKey();
  if (Status made = createDirectories(directory_); !made) return made;
  if (Status written = writePrivateFileAtomic(path(kApiKeyFileName), key.value()); !written) return written;
  // Reached only after the file is written; a failed write leaves the cache as it was.
  cachedKeychainKey_.reset();
  return {};
}

// Removes the key file only. A key in the environment or the secret store remains, and the next
// lookup can still find it.
Status EvoLinkChatClient::clearApiKey() {
  // A file that is already gone counts as cleared, so calling this twice succeeds.
  if (::unlink(path(kApiKeyFileName).c_str()) != 0 && errno != ENOENT) {
    return Error::posix(errno, kApiKeyFileName);
  }
  cachedKeychainKey_.reset();
  return {};
}

}  // namespace vobbin::chat
