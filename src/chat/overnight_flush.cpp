// The overnight flush: when the night lock ends, the messages left in the
// local sleep queue are answered with one gateway request and stored as
// ordinary history. Silent towards the user: the result is a Boolean.
#include <memory>

#include "chat/evolink_chat_client.h"
#include "chat/gateway.h"
#include "chat/system_prompt.h"
#include "chat/text_rules.h"
#include "common/text.h"
#include "platform/dispatch.h"

namespace vobbin::chat {

namespace {

// One message as it was left; several in one numbered frame.
std::string combinedSleepText(const std::vector<QueuedMessage>& queue) {
  if (queue.size() == 1) return queue.front().content;
  std::string text = "以下是对方在你睡觉期间发来的 " + std::to_string(queue.size()) +
                     " 条留言，请你按顺序用 1. 2. 3. 逐条简短自然地合并回复：\n";
  for (size_t i = 0; i < queue.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(i + 1) + ". " + queue[i].content;
  }
  return text;
}

}  // namespace

void EvoLinkChatClient::flushLocalSleepQueue(std::optional<std::string> liveActivity,
                                             std::optional<std::string> phaseLabel,
                                             std::function<void(bool)> completion) {
  auto refuse = [this, &completion] { mainQueue_->post([completion = std::move(completion)] { completion(false); }); };
  if (flushInFlight_ || loadCloudSession()) return refuse();
  MemoryDatabase memory = memoryDatabase();
  std::vector<QueuedMessage> queue = memory.loadLocalSleepQueue();
  if (queue.empty()) return refuse();
  ResolvedApiKey key = resolveApiKey();
  if (key.kind != ResolvedApiKey::Kind::Key) return refuse();

  // Learn from each message as a chat turn would; kept even when the flush fails.
  std::string nickname = memory.loadUserProfile().nickname;
  for (const QueuedMessage& message : queue) {
    if (auto found = extractNickname(message.content, nickname.empty()); found && *found != nickname) {
      nickname = memory.saveUserNickname(*found).nickname;
    }
    memory.saveLocalMemories(extractLocalMemories(message.content));
    if (auto mood = extractLocalTempMood(message.content)) memory.saveLocalTempMood(*mood);
  }

  std::vector<Memory> memories = memory.loadUserMemories(40);
  std::optional<PendingMood> pendingMood = memory.loadPendingLocalMood();
  std::vector<ChatHistoryEntry> history = memory.loadLocalChatHistory(kHistoryLimit);

  EvoLinkChatConfig config = loadConfig();
  SystemPromptInputs inputs{config.systemPrompt,
                            std::move(liveActivity),
                            std::move(phaseLabel),
                            nickname,
                            std::move(memories),
                            std::move(pendingMood),
                            previousTurnRefused(history),
                            std::nullopt};
  std::string systemPrompt = buildSystemPrompt(inputs, memory.clock());
  auto body = toCompactJson(
      flushRequestBody(config.model, config.thinkingDisabled, systemPrompt, history, combinedSleepText(queue)));
  if (!body) return refuse();
  auto urls = candidateURLs(config.baseURL);
  if (urls.empty()) return refuse();

  flushInFlight_ = true;
  std::weak_ptr<EvoLinkChatClient> weak = weak_from_this();
  performRequest(std::move(urls), key.key, std::move(*body), config.model, monotonicNow(),
                 [weak, queue = std::move(queue), completion = std::move(completion)](Json result) {
                   auto client = weak.lock();
                   if (!client) return completion(false);
                   client->flushInFlight_ = false;
                   auto reply = readBool(result, "ok") == true ? readString(result, "reply") : std::nullopt;
                   // The messages answered here, and only those, leave the queue.
                   completion(reply && client->memoryDatabase().storeFlushedBatch(queue, *reply));
                 });
}

}  // namespace vobbin::chat
