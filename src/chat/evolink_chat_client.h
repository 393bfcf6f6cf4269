// The chat client: settings and key (chat_config.cpp, api_key.cpp), the
// gateway (gateway.cpp), the cloud account (cloud_account.cpp), the cloud
// chat (cloud_chat.cpp), the link to the local memory (client_memory.cpp),
// the chat turn (chat_turn.cpp) and the overnight flush (overnight_flush.cpp).
//
// Made with std::make_shared: requests hold the client weakly. Called on the
// main thread. Every asynchronous completion runs exactly once, on the main
// queue, never from within the call that started it; only the multi-step
// cloud chains drop theirs once the client is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_config.h"
#include "chat/gateway.h"
#include "chat/memory_db.h"
#include "common/error.h"
#include "common/json.h"
#include "net/http_session.h"

namespace vobbin::platform {
class Bundle;
class MainQueue;
class ProcessInfo;
class SecretStore;
}  // namespace vobbin::platform

namespace vobbin::chat {

inline constexpr const char* kChatConfigFileName = "chat-config.json";
inline constexpr const char* kApiKeyFileName = "evolink-key.txt";
inline constexpr const char* kCloudSessionFileName = "cloud-session.json";
inline constexpr size_t kChatConfigFileCap = 65536;
inline constexpr size_t kCloudSessionFileCap = 16384;
// Gateway and cloud answers are read up to this size; a longer one counts as
// an answer without a usable body.
inline constexpr size_t kAnswerBodyCap = 4u << 20;

// What the platform gives the client.
struct EvoLinkChatServices {
  platform::MainQueue& mainQueue;
  const platform::ProcessInfo& process;
  const platform::Bundle& bundle;
  platform::SecretStore& secrets;
  net::HttpSessionFactory sessionFactory;
  // Seconds since 1970; callable from any thread. Empty: the system clock.
  std::function<double()> wallClock;
  // Monotonic seconds for latencies; callable from any thread. Empty: uptime.
  std::function<double()> monotonicClock;
  // IANA zone sent to the cloud; empty: the process's zone.
  std::string timeZone;
};

// The cloud session read from cloud-session.json.
struct CloudSession {
  std::string token;
  std::string accountId;
  bool operator==(const CloudSession&) const = default;
};

// A server-sent token goes into a header: exactly 48 characters, none of
// them white space or a control character.
bool isAcceptableCloudToken(std::string_view token);

// The chat window's rows of a /api/chat/messages answer: {role, content,
// queued, state} per usable item, in the order received. Anything but a 200
// with a list of objects (one element of another kind spoils the list) gives
// no rows; items without text role and body, or cancelled, are left out.
std::vector<Json> cloudHistoryRows(int status, const std::optional<Json>& answer);

// Where the key in use comes from.
struct ResolvedApiKey {
  enum class Kind { Key, KeychainError, Missing };
  Kind kind = Kind::Missing;
  std::string key;        // Kind::Key
  std::string source;     // "local", "env" or "keychain"
  std::string errorText;  // Kind::KeychainError
  static ResolvedApiKey found(std::string key, std::string source) { return {Kind::Key, std::move(key), std::move(source), {}}; }
  static ResolvedApiKey keychainError(std::string text) { return {Kind::KeychainError, {}, {}, std::move(text)}; }
  static ResolvedApiKey missing() { return {}; }
};

class EvoLinkChatClient : public std::enable_shared_from_this<EvoLinkChatClient> {
 public:
  using Completion = std::function<void(Json result)>;

  EvoLinkChatClient(std::string directory, EvoLinkChatServices services);
  ~EvoLinkChatClient();
  EvoLinkChatClient(const EvoLinkChatClient&) = delete;
  EvoLinkChatClient& operator=(const EvoLinkChatClient&) = delete;

  const std::string& directory() const { return directory_; }
  const EvoLinkDeployment& deployment() const { return deployment_; }

  // Settings and key.
  EvoLinkChatConfig loadConfig() const;
  // Payload keys apiKey, baseUrl, model, thinkingDisabled, systemPrompt.
  Result<EvoLinkChatConfig> saveConfig(const Json& payload);
  Status clearApiKey();
  // The twelve-key snapshot for the settings and chat pages; never the key.
  Json statusDictionary();

  // Gateway.
  void testConnection(std::optional<std::string> apiKeyOverride, std::optional<std::string> baseURLOverride,
                      std::optional<std::string> modelOverride, std::optional<bool> thinkingDisabledOverride,
                      Completion completion);
  // Pure: one gateway answer to the result dictionary.
  static Json parseHTTPResponse(int statusCode, const std::optional<std::string>& data, int64_t latencyMs,
                                const std::string& requestedModel, const std::string& apiKey,
                                const std::string& gatewayWebsite = EvoLinkDeployment::builtIn().gatewayWebsite);

  // Cloud account.
  std::optional<CloudSession> loadCloudSession() const;
  bool hasCloudSession() const { return loadCloudSession().has_value(); }
  void clearCloudSession();
  void activateCloudAccount(const std::string& inviteCode, Completion completion);
  void syncCloudSchedule(int64_t wakeAtMs, int64_t sleepAtMs, std::function<void()> completion = {});
  // `completion` runs once the report is answered or has failed (also when none is sent).
  void reportCloudPresence(const std::string& day, int64_t seconds, std::function<void()> completion = {});
  void markCloudAskedNickname();
  void clearCloudHistory();

  // Cloud chat. Multi-step chains hold the client weakly: once it is gone
  // they stop without calling their completion.
  //
  // A message left while the pet sleeps: into the local sleep queue when
  // signed out; signed in, the sleep window goes to the cloud schedule, then
  // the message to the cloud. Times in milliseconds since 1970.
  void sendSleepMessage(const std::string& message, int64_t wakeAtMs, int64_t sleepAtMs, Completion completion);
  // The night lock ended: clears the cloud schedule, asks the cloud to check
  // its queue, then answers as syncCloudHistory(false).
  void triggerCloudWakeAndSync(Completion completion);
  // The chat window's cloud history: the account (its nickname reaches the
  // local profile), greet and check unless asleep or history-only, then the
  // messages.
  void syncCloudHistory(bool isSleeping, Completion completion);

  // Chat turn: the pet's answer to one message typed while it is awake. With
  // a cloud session the cloud answers; otherwise the gateway, with a system
  // prompt from the local memory, and the turn is stored. `history` is the
  // chat page's recent history, oldest first (only its last 40 are used).
  void sendChat(std::vector<ChatHistoryEntry> history, std::string message, std::optional<std::string> liveActivity,
                std::optional<std::string> phaseLabel, bool awaitingNickname,
                std::optional<std::string> reminderContext, Completion completion);
  // Overnight flush: answers every locally queued message with one gateway
  // request, stores the exchange as history and empties those messages.
  // True only when all of that happened; false keeps the queue (also with a
  // cloud session, an empty queue, no usable key, or a flush still running).
  void flushLocalSleepQueue(std::optional<std::string> liveActivity, std::optional<std::string> phaseLabel,
                            std::function<void(bool)> completion);

  // Local memory operations the host calls directly (synchronous).
  UserProfile loadUserProfile() const;
  // The chat page's opening list; `nowMs` defaults to the client's clock.
  std::vector<Json> prepareLocalOpenChatHistory(bool isSleeping, std::optional<int64_t> nowMs = std::nullopt) const;
  bool appendLocalChatTurn(const std::string& userMessage, const std::string& assistantReply,
                           const std::optional<std::string>& reasoningContent = std::nullopt) const;
  void clearLocalChatHistory() const;
  void markAskedNickname() const;
  EnqueueResult enqueueLocalSleepMessage(const std::string& text) const;

 private:
  friend class EvoLinkChatClientTestAccess;
  using CloudCompletion =
      std::function<void(int status, std::optional<Json> json, std::optional<net::TransportError> error)>;
  std::string path(const char* name) const;
  double wallNow() const;
  double monotonicNow() const;
  std::string currentTimeZone() const;
  void postResult(Completion completion, Json result) const;

  // Key sources (api_key.cpp).
  ResolvedApiKey resolveApiKey();
  Status saveApiKey(const std::string& key);
  std::string storedKey() const;
  std::string environmentKey() const;
  bool keychainDisabled() const;
  std::pair<std::optional<std::string>, int32_t> copyKeychainItem(bool returnData) const;
  std::string keySourceWithoutSecret() const;

  // Gateway (gateway.cpp).
  std::vector<std::string> candidateURLs(const std::string& baseURL) const;
  void performRequest(std::vector<std::string> urls, std::string apiKey, std::string bodyData, std::string model,
                      double startedAt, Completion completion);

  // Cloud (cloud_account.cpp).
  bool saveCloudSession(const std::string& token, const std::string& accountId);
  void cloudRequest(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                    const std::optional<Json>& body, CloudCompletion completion);
  // After a 401: a session stored since the refused request went out is kept.
  void clearCloudSessionIfToken(const std::string& refusedToken);
  // Started with --self-test.
  bool isSelfTestRun() const;

  // Local memory (client_memory.cpp).
  MemoryDatabase memoryDatabase() const;
  void saveUserNickname(const std::string& nickname);

  // Chat turn (chat_turn.cpp): the gateway way and the answer handler.
  void sendGatewayChat(std::vector<ChatHistoryEntry> history, const std::string& message,
                       const std::optional<std::string>& liveActivity, const std::optional<std::string>& phaseLabel,
                       const std::string& nickname, const std::optional<std::string>& reminderContext,
                       Completion completion);
  // The last assistant item of the history holds a refusal.
  static bool previousTurnRefused(const std::vector<ChatHistoryEntry>& history);

  // Cloud chat (cloud_chat.cpp). The cloud way of a chat turn; the completion
  // runs also when the client is gone by the time the answer arrives.
  void sendCloudReply(const CloudSession& session, const std::string& message,
                      const std::optional<std::string>& liveActivity, const std::optional<std::string>& phaseLabel,
                      bool awaitingNickname, const std::string& userNickname, Completion completion);
  // The last step of the history chain: the messages and the answer.
  void readCloudMessages(const std::string& token, const std::string& accountNickname, bool askedNickname,
                         bool historyOnly, Completion completion);

  std::string directory_;
  platform::MainQueue* mainQueue_;
  const platform::ProcessInfo* process_;
  const platform::Bundle* bundle_;
  platform::SecretStore* secrets_;
  std::function<double()> wallClock_;
  std::function<double()> monotonicClock_;
  std::string timeZone_;
  EvoLinkDeployment deployment_;
  std::shared_ptr<net::HttpSession> session_;
  std::optional<std::string> cachedKeychainKey_;
  // One overnight flush at a time: a second one would answer and store the
  // same queued messages twice.
  bool flushInFlight_ = false;
};

}  // namespace vobbin::chat
