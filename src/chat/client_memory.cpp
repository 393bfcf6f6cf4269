// The chat client's link to the local memory: the database in the data
// directory, read with the client's clock and zone, and the operations the
// host calls on it.
#include "chat/evolink_chat_client.h"

namespace vobbin::chat {

MemoryDatabase EvoLinkChatClient::memoryDatabase() const {
  return MemoryDatabase(directory_, LocalClock{wallClock_, timeZone_});
}

void EvoLinkChatClient::saveUserNickname(const std::string& nickname) { memoryDatabase().saveUserNickname(nickname); }

UserProfile EvoLinkChatClient::loadUserProfile() const { return memoryDatabase().loadUserProfile(); }

std::vector<Json> EvoLinkChatClient::prepareLocalOpenChatHistory(bool isSleeping, std::optional<int64_t> nowMs) const {
  MemoryDatabase memory = memoryDatabase();
  return memory.prepareLocalOpenChatHistory(isSleeping, nowMs.value_or(memory.clock().nowMs()));
}

bool EvoLinkChatClient::appendLocalChatTurn(const std::string& userMessage, const std::string& assistantReply,
                                            const std::optional<std::string>& reasoningContent) const {
  std::optional<std::string_view> reasoning;
  if (reasoningContent) reasoning = *reasoningContent;
  return memoryDatabase().appendLocalChatTurn(userMessage, assistantReply, reasoning);
}

void EvoLinkChatClient::clearLocalChatHistory() const { memoryDatabase().clearLocalChatHistory(); }

void EvoLinkChatClient::markAskedNickname() const { memoryDatabase().markAskedNickname(); }

EnqueueResult EvoLinkChatClient::enqueueLocalSleepMessage(const std::string& text) const {
  return memoryDatabase().enqueueLocalSleepMessage(text);
}

}  // namespace vobbin::chat
