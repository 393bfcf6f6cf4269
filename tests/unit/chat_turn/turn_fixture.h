// The chat client fixture plus what the turn and flush tests read back: the
// memory database of the data directory (same clock and zone as the client),
// the request bodies, and gateway answers.
#pragma once

#include <sqlite3.h>

#include <algorithm>

#include "chat_client/chat_fixture.h"
#include "chat/memory_db.h"

namespace vobbin::chat {

inline constexpr const char* kZone = "Asia/Shanghai";
// The fixture's wall clock, 1700000000.5 s, in Shanghai.
inline constexpr const char* kToday = "2023-11-15";
inline constexpr const char* kYesterday = "2023-11-14";
inline constexpr const char* kRefusalLine =
    "- 【重要提醒】你上一句刚刚拒绝了一个越界话题；如果对方现在仍在追问或试图继续该话题，请继续温和拒绝，不要松口。";
inline constexpr const char* kMissingKeyText =
    "还没有配置 EvoLink API Key，请在 Mac 钥匙串存入「vobbin-evolink」或在「设置 → AI 聊天」中填写。";
inline constexpr const char* kKeychainDeniedText =
    "未能读取 Mac 钥匙串「vobbin-evolink」中的 API Key，请在系统弹窗点「允许」或「始终允许」，也可以在「设置 → AI 聊天」中填写。";

// A 200 answer of the gateway with `content` as the reply.
inline std::string gatewayAnswer(const std::string& content, Json message = Json::object()) {
  message["content"] = content;
  return Json{{"model", "m-answered"}, {"choices", Json::array({Json{{"message", message}, {"finish_reason", "stop"}}})}}
      .dump();
}

inline std::vector<Memory> sorted(std::vector<Memory> memories) {
  std::sort(memories.begin(), memories.end(),
            [](const Memory& a, const Memory& b) { return std::tie(a.kind, a.content) < std::tie(b.kind, b.content); });
  return memories;
}

class TurnTest : public ChatClientTest {
 protected:
  MemoryDatabase memory() const { return MemoryDatabase(dir.path(), LocalClock{[this] { return wall; }, kZone}); }
  void giveKey() { dir.write(kApiKeyFileName, "sk-file"); }
  void signIn() {
    ASSERT_TRUE(Access::saveCloudSession(client(), std::string(48, 't'), "account-1"));
  }
  void denyKeychain() {
    secrets.answers[platform::SecretQuery::ServiceAndAccount] =
        platform::SecretResult{platform::secretstatus::kUserCanceled, std::nullopt};
  }
  // The body of request `i`.
  Json body(size_t i = 0) const { return *parseJson(*http->sent.at(i).request.body); }
  std::string systemPrompt(size_t i = 0) const { return body(i)["messages"][0]["content"].get<std::string>(); }
  std::string userText(size_t i = 0) const { return body(i)["messages"].back()["content"].get<std::string>(); }
};

// Holds the database's write lock from a second connection, as another
// process could, so that the client's writes fail.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    locked_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    if (locked_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

}  // namespace vobbin::chat
