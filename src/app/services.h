// What the host needs of the services it makes on first use. Each is an
// interface: the composition root beside main.cpp makes the real ones (chat
// client, frame-pack store, updater), the host's tests their stand-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/platform.h"

namespace vobbin {

// The nickname the chat client knows and whether the pet asked for it.
struct ChatProfile {
  std::string nickname;
  bool askedNickname = false;
};

class ChatService {
 public:
  // Receives a result dictionary on the main queue, once, never from within
  // the call that started the operation.
  using Completion = std::function<void(Json result)>;
  virtual ~ChatService() = default;
  virtual bool hasCloudSession() = 0;
  // The token of the stored cloud session, if any.
  virtual std::optional<std::string> cloudSessionToken() = 0;
  // `finished` runs on the main queue once the report is answered or has
  // failed (also when none could be sent), never from within the call.
  virtual void reportCloudPresence(const std::string& day, int64_t seconds, std::function<void()> finished) = 0;
  virtual void syncCloudSchedule(int64_t wakeAtMs, int64_t sleepAtMs) = 0;
  // The client's status snapshot for the pages (never the key).
  virtual Json statusDictionary() = 0;
  // The cloud history for the chat window; the completion runs once, later,
  // on the main queue.
  virtual void syncCloudHistory(bool isSleeping, Completion completion) = 0;
  // The chat page's opening list from the local history.
  virtual std::vector<Json> prepareLocalOpenChatHistory(bool isSleeping, int64_t nowMs) = 0;
  virtual ChatProfile loadUserProfile() = 0;

  // ---- What the settings and chat pages' messages call ----
  // A chat-page history entry: `role`, `content` and, when the page had it,
  // `reasoningContent`.
  using HistoryEntry = std::map<std::string, std::string>;

  // Payload keys apiKey, baseUrl, model, thinkingDisabled, systemPrompt. A
  // failure's description is the text the page shows.
  virtual Status saveConfig(const Json& payload) = 0;
  virtual Status clearApiKey() = 0;
  // Tries the gateway with the values given (none: the saved ones); saves nothing.
  virtual void testConnection(std::optional<std::string> apiKey, std::optional<std::string> baseUrl,
                              std::optional<std::string> model, std::optional<bool> thinkingDisabled,
                              Completion completion) = 0;
  virtual void activateCloudAccount(const std::string& inviteCode, Completion completion) = 0;
  // One chat turn while the pet is awake: the cloud with a session, else the gateway.
  virtual void sendChat(std::vector<HistoryEntry> history, std::string message,
                        std::optional<std::string> liveActivity, std::optional<std::string> phaseLabel,
                        bool awaitingNickname, std::optional<std::string> reminderContext,
                        Completion completion) = 0;
  // A message left while the pet sleeps: the cloud with a session, else the local queue.
  virtual void sendSleepMessage(const std::string& message, int64_t wakeAtMs, int64_t sleepAtMs,
                                Completion completion) = 0;
  virtual void clearLocalChatHistory() = 0;
  virtual void clearCloudHistory() = 0;
  virtual void appendLocalChatTurn(const std::string& userMessage, const std::string& assistantReply) = 0;
  virtual void markAskedNickname() = 0;
  virtual void markCloudAskedNickname() = 0;
  // The night lock ended, signed in: the cloud answers what was left
  // overnight; the result dictionary comes once, later, on the main queue.
  virtual void triggerCloudWakeAndSync(std::function<void(Json result)> completion) = 0;
  // The night lock ended, signed out: the gateway answers the local queue;
  // true once it was answered, stored and emptied. Once, later, on the main queue.
  virtual void flushLocalSleepQueue(std::optional<std::string> liveActivity, std::optional<std::string> phaseLabel,
                                    std::function<void(bool answered)> completion) = 0;
};

class AssetService {
 public:
  virtual ~AssetService() = default;
  virtual bool hasAllBundledFrames() = 0;
  virtual std::string detectedFrameExtension() = 0;
  // Thread-safe; runs on a background queue at launch.
  virtual void seedFromBundleIfNeeded() = 0;
  virtual std::shared_ptr<platform::URLSchemeHandler> makeSchemeHandler() = 0;
};

// What the host asks of the self-updater.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // `token` is the cloud session's, none without a session.
  virtual void check(const std::optional<std::string>& token, bool manual) = 0;
  // The update state payload the settings page shows.
  virtual Json statePayload() = 0;
  virtual void startInstall(const std::optional<std::string>& token) = 0;
  virtual void openDownloadInBrowser() = 0;
  // A mandatory update is on offer and not yet installed.
  virtual bool isMandatoryPending() = 0;
};

// What the updater tells the host, on the main thread; each callback holds
// its receiver weakly.
struct UpdateCallbacks {
  bool devMode = false;
  std::function<void(const Json& payload)> onStateChange;
  std::function<void()> onMandatoryRequired;
  std::function<void()> onRequestTerminate;
};

// How the host makes its lazy services.
struct HostServices {
  std::function<std::unique_ptr<ChatService>(platform::Platform&, const std::string& directory)> makeChat;
  std::function<std::shared_ptr<AssetService>(platform::Platform&, const std::string& directory)> makeAssets;
  // `directory` is the data directory, as for the two above.
  std::function<std::unique_ptr<UpdateService>(platform::Platform&, const std::string& directory,
                                               UpdateCallbacks callbacks)>
      makeUpdater;
};

}  // namespace vobbin
