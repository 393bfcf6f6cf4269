// One chat turn: learn the nickname, then answer through the cloud (signed
// in) or through the gateway with a system prompt built from the local
// memory, strip the reminder directives from the answer and store the turn.
#include <memory>

#include "chat/evolink_chat_client.h"
#include "chat/gateway.h"
#include "chat/reminder_directives.h"
#include "chat/system_prompt.h"
#include "chat/text_rules.h"
#include "common/text.h"

namespace vobbin::chat {

namespace {

// Failures carry the nickname as well, so a name learnt from this very message still reaches the
// caller when no answer comes.
Json failureWithNickname(std::string text, const std::string& nickname) {
  return Json{{"ok", false}, {"error", std::move(text)}, {"userNickname", nickname}};
}

// Moves the directives of a successful answer into the result.
void takeReminderDirectives(Json& result) {
  // A result without a text reply is left exactly as it was.
  auto raw = readString(result, "reply");
  if (!raw) return;
  ReminderDirectives directives = extractReminderDirectives(*raw);
  // An answer of nothing but directives is shown as it came.
  if (!directives.reply.empty()) result["reply"] = directives.reply;
  // Each key is set only when its directive was found, so a missing key tells the caller that the
  // answer carried no such directive.
  if (directives.title) result["reminderTitle"] = *directives.title;
  if (directives.bubble) result["reminderBubble"] = *directives.bubble;
  if (directives.laterLabel) result["reminderLaterLabel"] = *directives.laterLabel;
  if (directives.doneLabel) result["reminderDoneLabel"] = *directives.doneLabel;
  if (directives.cmd) result["reminderCmd"] = *directives.cmd;
}

}  // namespace

// Walks from the newest entry backwards, passing over entries with no role or another role, and
// lets the first assistant entry decide. With the order refusal, user, normal answer, user the
// result is false, because the older refusal is not reached.
bool EvoLinkChatClient::previousTurnRefused(const std::vector<ChatHistoryEntry>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    auto role = it->find("role");
    if (role == it->end() || role->second != "assistant") continue;
    auto content = it->find("content");
    // An assistant entry without content ends the search too and counts as not refused.
    return content != it->end() && isRefusalReply(content->second);
  }
  return false;
}

void EvoLinkChatClient::sendChat(std::vector<ChatHistoryEntry> history, std::string message,
                                 std::optional<std::string> liveActivity, std::optional<std::string> phaseLabel,
                                 bool awaitingNickname, std::optional<std::string> reminderContext,
                                 Completion completion) {
  // Everything after this works on the trimmed text, so a message of spaces alone is turned down
  // like an empty one.
  std::string text = trimWhitespace(message);
  if (text.empty()) {
    return postResult(std::move(completion), Json{{"ok", false}, {"error", "先输入想跟Vobbin说的话吧。"}});
  }

  // The nickname is learnt on both ways, and also when the request fails.
  MemoryDatabase memory = memoryDatabase();
  std::string nickname = memory.loadUserProfile().nickname;
  // The profile is written only when the name differs from the stored one. The nickname is then
  // taken from the profile that the save returns, so the rest of the turn uses that value and not
  // the raw find.
  if (auto found = extractNickname(text, awaitingNickname); found && *found != nickname) {
    nickname = memory.saveUserNickname(*found).nickname;
  }

  // A readable session decides the way for the whole turn. The caller's history and the reminder
  // context go only to the gateway.
  if (auto session = loadCloudSession()) {
    return sendCloudReply(*session, text, liveActivity, phaseLabel, awaitingNickname, nickname,
                          std::move(completion));
  }
  sendGatewayChat(std::move(history), text, liveActivity, phaseLabel, nickname, reminderContext,
                  std::move(completion));
}

void EvoLinkChatClient::sendGatewayChat(std::vector<ChatHistoryEntry> history, const std::string& message,
                                        const std::optional<std::string>& liveActivity,
                                        const std::optional<std::string>& phaseLabel, const std::string& nickname,
                                        const std::optional<std::string>& reminderContext, Completion completion) {
  // The key is settled before anything is learnt, so a turn that stops here leaves the memories
  // and the mood untouched; only the nickname has been saved by sendChat.
  ResolvedApiKey key = resolveApiKey();
  if (key.kind == ResolvedApiKey::Kind::Missing) {
    Json result = failureWithNickname(std::string("还没有配置 EvoLink API Key，请在 Mac 钥匙串存入「") +
                                          EvoLinkChatConfig::keychainService + "」或在「设置 → AI 聊天」中填写。",
                                      nickname);
    result["code"] = "missing_key";
    return postResult(std::move(completion), std::move(result));
  }
  if (key.kind == ResolvedApiKey::Kind::KeychainError) {
    Json result = failureWithNickname(key.errorText, nickname);
    result["code"] = "keychain_error";
    return postResult(std::move(completion), std::move(result));
  }

  // What the message teaches is stored before the request, so a failed
  // request keeps it; the prompt then sees it.
  MemoryDatabase memory = memoryDatabase();
  TurnFacts facts{extractLocalMemories(message), isMoodResolutionReply(message), extractLocalTempMood(message)};
  // An empty history from the caller means the stored one is wanted. The flag has to be taken now,
  // because history is filled in below.
  bool useStoredHistory = history.empty();
  TurnContext context = memory.learnFromTurn(facts, useStoredHistory);
  if (useStoredHistory) {
    history = std::move(context.history);
  } else if (history.size() > kHistoryLimit) {
    // Drops the oldest entries and keeps the last kHistoryLimit. The size test above keeps the
    // subtraction from end() inside the vector. If the limit were 20, a history of 25 would lose
    // its first 5 entries.
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
  }

  EvoLinkChatConfig config = loadConfig();
  // Built only after the history is settled, since previousTurnRefused must judge the same entries
  // that are sent. The memories and the pending mood are moved out of context, which must not be
  // read for them afterwards.
  SystemPromptInputs inputs{config.systemPrompt,
                            liveActivity,
                            phaseLabel,
                            nickname,
                            std::move(context.memories),
                            std::move(context.pendingMood),
                            previousTurnRefused(history),
                            reminderContext};
  // The prompt gets the clock of the memory database, so both reckon time with the same clock and
  // zone.
  std::string systemPrompt = buildSystemPrompt(inputs, memory.clock());
  auto body = toCompactJson(chatTurnRequestBody(config.model, config.thinkingDisabled, systemPrompt, history, message));
  if (!body) return postResult(std::move(completion), failureWithNickname("消息编码失败，请重试。", nickname));
  auto urls = candidateURLs(config.baseURL);
  if (urls.empty()) {
    return postResult(std::move(completion), failureWithNickname("EvoLink 接口地址无效，请检查设置。", nickname));
  }

  // The request holds the client weakly. If the client is gone when the answer comes, the turn is
  // not stored, but the completion still runs.
  std::weak_ptr<EvoLinkChatClient> weak = weak_from_this();
  performRequest(std::move(urls), key.key, std::move(*body), config.model, monotonicNow(),
                 [weak, message, nickname, completion = std::move(completion)](Json result) {
                   if (readBool(result, "ok") == true && readString(result, "reply")) {
                     // The directives come out before the turn is stored, so later prompts built
                     // from the history see the reply in the form the user saw. A failed request
                     // stores no turn.
                     takeReminderDirectives(result);
                     if (auto client = weak.lock()) {
                       client->memoryDatabase().appendLocalChatTurn(message, result["reply"].get<std::string>(),
                                                                    readString(result, "reasoningContent"));
                     }
                   }
                   if (!nickname.empty()) result["userNickname"] = nickname;
                   completion(std::move(result));
                 });
}

}  // namespace vobbin::chat
