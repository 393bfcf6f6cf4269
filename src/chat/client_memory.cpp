// The chat client's link to the local memory (profile and nickname). The
// memory library is optional while the tree is assembled; without it the
// profile reads as empty and nicknames are not stored.
#include "chat/evolink_chat_client.h"

#if VOBBIN_CHAT_HAS_MEMORY
#include "chat/memory_db.h"
#endif

namespace vobbin::chat {

#if VOBBIN_CHAT_HAS_MEMORY

namespace {

MemoryDatabase memoryFor(const std::string& directory, const std::function<double()>& wallClock) {
  return MemoryDatabase(directory, LocalClock{wallClock, {}});
}

}  // namespace

EvoLinkChatClient::ProfileInfo EvoLinkChatClient::loadProfile() const {
  UserProfile profile = memoryFor(directory_, wallClock_).loadUserProfile();
  return ProfileInfo{profile.nickname, profile.askedNickname};
}

void EvoLinkChatClient::saveUserNickname(const std::string& nickname) {
  memoryFor(directory_, wallClock_).saveUserNickname(nickname);
}

#else

EvoLinkChatClient::ProfileInfo EvoLinkChatClient::loadProfile() const { return {}; }

void EvoLinkChatClient::saveUserNickname(const std::string&) {}

#endif

}  // namespace vobbin::chat
