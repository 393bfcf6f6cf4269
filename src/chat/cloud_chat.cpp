// Cloud chat: the cloud's answer to a chat turn, messages left while the pet
// sleeps, the wake-up when the night lock ends and the chat window's history.
// The cloud keeps the conversation; only nicknames reach the local profile.
#include <algorithm>
#include <cmath>
#include <memory>

#include "chat/evolink_chat_client.h"
#include "common/uuid.h"
#include "common/text.h"

namespace vobbin::chat {

namespace {

// Applied with graphemePrefix, so the cut falls between whole characters and does not split an
// emoji or an accented letter.
constexpr size_t kCloudTextCut = 1400;
// A sleep window that has already ended is taken to last another half hour.
constexpr int64_t kDefaultNapMs = 30 * 60 * 1000;
constexpr const char* kSessionInvalidText = "登录已失效，请重新激活。";

// A text member of an answer that may have no JSON object at all.
std::optional<std::string> member(const std::optional<Json>& json, std::string_view key) {
  return json ? readString(*json, key) : std::nullopt;
}

// A refused answer: the service's own code and text, else ours.
Json refusal(const std::optional<Json>& json, const std::string& fallbackError) {
  return Json{{"ok", false},
              {"code", member(json, "code").value_or("cloud_error")},
              {"error", member(json, "error").value_or(fallbackError)}};
}

// Unlike in refusal, the code here is fixed and only the text may come from the service, so
// callers can recognise a lost session whatever the answer says.
Json sessionInvalid(const std::optional<Json>& json) {
  return Json{{"ok", false}, {"code", "session_invalid"}, {"error", member(json, "error").value_or(kSessionInvalidText)}};
}

// Carries no text for the user; the code alone tells the caller that there is no session.
Json notActivated() { return Json{{"ok", false}, {"code", "not_activated"}}; }

Json transportFailure(const net::TransportError& error, const std::string& nickname, const char* timeoutText,
                      const char* otherText) {
  return Json{{"ok", false}, {"userNickname", nickname}, {"error", error.isTimeout() ? timeoutText : otherText}};
}

Json queuedMessage(const std::string& id, const std::string& nickname) {
  return Json{{"ok", true}, {"queued", true}, {"messageId", id}, {"userNickname", nickname}};
}

// Absent or blank values add no key, so the service gets no empty strings for them.
void addTrimmed(Json& object, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  std::string text = trimWhitespace(*value);
  if (!text.empty()) object[key] = std::move(text);
}

// A number that reads as a non-zero integer; true counts as 1.
bool isCancelled(const Json& item) {
  auto it = item.find("cancelled");
  if (it == item.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // The JSON library counts unsigned numbers as integers too, so they are tested first and read at
  // their full range.
  if (it->is_number_unsigned()) return it->get<uint64_t>() != 0;
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  // Follows truncation to an integer: 0.5 becomes 0 and is not cancelled, while 1.0 and -1.5 are.
  // Strings and null fall through to false.
  if (it->is_number_float()) return std::fabs(it->get<double>()) >= 1.0;
  return false;
}

using CloudAnswer = std::function<void(int, std::optional<Json>, std::optional<net::TransportError>)>;

// The next step of a chain: runs with the client only while it exists.
template <class Step>
CloudAnswer whileAlive(std::weak_ptr<EvoLinkChatClient> weak, Step step) {
  return [weak = std::move(weak), step = std::move(step)](int status, std::optional<Json> json,
                                                           std::optional<net::TransportError> error) {
    // The locked pointer keeps the client alive until the step returns. If the client is already
    // gone, the chain ends here and a completion held by the step is not called.
    if (auto client = weak.lock()) step(*client, status, std::move(json), std::move(error));
  };
}

}  // namespace

// Turns the service's answer into rows for the chat window. A status other than 200, an answer
// without JSON or one without a message list gives an empty result, not an error.
std::vector<Json> cloudHistoryRows(int status, const std::optional<Json>& answer) {
  if (status != 200 || !answer) return {};
  auto items = readObjectList(*answer, "messages");
  if (!items) return {};
  std::vector<Json> rows;
  for (const Json& item : *items) {
    auto role = readString(item, "role");
    auto body = readString(item, "body");
    // Entries without a role or a body are passed over one by one, so a single bad entry does not
    // cost the rest of the list.
    if (!role || !body || isCancelled(item)) continue;
    std::string state = readString(item, "state").value_or("");
    // Only the user's own messages can be queued. A user row in state "pending" gives true; an
    // assistant row in the same state gives false.
    bool queued = *role == "user" && (state == "pending" || state == "processing");
    rows.push_back(Json{{"role", *role}, {"content", *body}, {"queued", queued}, {"state", state}});
  }
  return rows;
}

// Compares before deleting, because a request may be answered after the user has signed in again.
// A late 401 for the old token must not remove the new session, so callers pass the token they
// sent and not the current one.
void EvoLinkChatClient::clearCloudSessionIfToken(const std::string& refusedToken) {
  auto current = loadCloudSession();
  if (current && current->token == refusedToken) clearCloudSession();
}

void EvoLinkChatClient::sendCloudReply(const CloudSession& session, const std::string& message,
                                       const std::optional<std::string>& liveActivity,
                                       const std::optional<std::string>& phaseLabel, bool awaitingNickname,
                                       const std::string& userNickname, Completion completion) {
  LocalClock clock = memoryDatabase().clock();
  Json petState{{"localTime", clock.timeOfDay(clock.nowMs())}};
  addTrimmed(petState, "liveActivity", liveActivity);
  addTrimmed(petState, "phaseLabel", phaseLabel);
  Json body{{"id", newLowercaseUuid()},
            {"text", graphemePrefix(message, kCloudTextCut)},
            {"awaitingNickname", awaitingNickname},
            {"userNickname", userNickname},
            {"petState", std::move(petState)}};

  std::weak_ptr<EvoLinkChatClient> weak = weak_from_this();
  // Copied because session is a reference that need not last until the answer comes; the 401
  // branch needs the token that was really sent.
  std::string token = session.token;
  // This handler is not wrapped in whileAlive. The completion runs even when the client is gone,
  // and only the steps that touch the client are skipped.
  cloudRequest("POST", "/api/chat/reply", token, body,
               [weak, token, userNickname, completion = std::move(completion)](
                   int status, std::optional<Json> json, std::optional<net::TransportError> error) {
                 if (error) {
                   completion(transportFailure(*error, userNickname, "Vobbin想得有点久超时了，稍后再试一次吧。",
                                               "连不上Vobbin云端服务，请检查网络。"));
                   return;
                 }
                 auto client = weak.lock();
                 auto reply = member(json, "reply");
                 // A 200 with a missing or blank reply is no success and falls through to the
                 // refusal below.
                 if (status == 200 && reply && !trimWhitespace(*reply).empty()) {
                   std::string name = trimWhitespace(member(json, "userNickname").value_or(""));
                   // An answer without a name keeps the one known before the request. The profile
                   // is written only when the service returns a different name, for example one it
                   // learnt from this message.
                   if (name.empty()) name = userNickname;
                   if (client && !name.empty() && name != userNickname) client->saveUserNickname(name);
                   Json result{{"ok", true}, {"reply", *reply}};
                   if (!name.empty()) result["userNickname"] = name;
                   completion(std::move(result));
                   return;
                 }
                 Json result;
                 if (status == 401) {
                   if (client) client->clearCloudSessionIfToken(token);
                   result = sessionInvalid(json);
                 } else {
                   result = refusal(json, "Vobbin暂时没回复上来（HTTP " + std::to_string(status) + "），稍后再试吧。");
                 }
                 // Set after both branches, since neither sessionInvalid nor refusal adds the
                 // nickname.
                 result["userNickname"] = userNickname;
                 completion(std::move(result));
               });
}

// Signed out, the message goes into the local queue; signed in, it goes to the cloud after the
// schedule. Both ways answer success with the same queuedMessage form, so the caller need not know
// which was taken.
void EvoLinkChatClient::sendSleepMessage(const std::string& message, int64_t wakeAtMs, int64_t sleepAtMs,
                                         Completion completion) {
  std::string text = trimWhitespace(message);
  if (text.empty()) {
    return postResult(std::move(completion), Json{{"ok", false}, {"error", "先输入想给Vobbin留的话吧。"}});
  }
  MemoryDatabase memory = memoryDatabase();
  std::string nickname = memory.loadUserProfile().nickname;
  auto session = loadCloudSession();
  if (!session) {
    EnqueueResult queued = memory.enqueueLocalSleepMessage(text);
    if (!queued.ok) {
      return postResult(std::move(completion), Json{{"ok", false}, {"error", queued.error.value_or("留言保存失败。")}});
    }
    return postResult(std::move(completion), queuedMessage(queued.id, nickname));
  }

  int64_t now = memory.clock().nowMs();
  // The wake time must lie ahead of now. With now at 1,000,000 and a wake time of 900,000, the
  // result is 1,000,000 + 1,800,000 = 2,800,000.
  int64_t wakeAt = wakeAtMs > now ? wakeAtMs : now + kDefaultNapMs;
  // The start of sleep must be positive and already past, else now is used. Together with the line
  // above this keeps sleepAt <= now < wakeAt.
  int64_t sleepAt = sleepAtMs > 0 && sleepAtMs < now ? sleepAtMs : now;
  // Made on this side and kept, because the success answer returns it as messageId without reading
  // the service's JSON.
  std::string id = newLowercaseUuid();
  Json body{{"id", id}, {"text", graphemePrefix(text, kCloudTextCut)}};
  std::weak_ptr<EvoLinkChatClient> weak = weak_from_this();
  std::string token = session->token;

  auto answer = [token, id, nickname, completion = std::move(completion)](
                    EvoLinkChatClient& client, int status, std::optional<Json> json,
                    std::optional<net::TransportError> error) {
    if (error) {
      completion(transportFailure(*error, nickname, "网络超时，留言还没发出去，稍后再试一次吧。",
                                  "当前离线，留言还没发出去，联网后重试吧。"));
    } else if (status == 200 || status == 202) {
      completion(queuedMessage(id, nickname));
    } else if (status == 401) {
      client.clearCloudSessionIfToken(token);
      completion(sessionInvalid(json));
    } else {
      completion(refusal(json, "留言保存失败（HTTP " + std::to_string(status) + "），稍后再试吧。"));
    }
  };
  // The schedule goes first so that the cloud knows when to answer.
  syncCloudSchedule(wakeAt, sleepAt, [weak, token, body = std::move(body), answer = std::move(answer)] {
    // The message is sent even if the schedule call failed, since syncCloudSchedule does not pass
    // its outcome on. The client is locked anew, as it may have gone away while that call ran.
    if (auto client = weak.lock()) client->cloudRequest("POST", "/api/chat/send", token, body, whileAlive(weak, answer));
  });
}

// Runs three steps strictly in turn: schedule, check, then a full history sync. The outcomes of
// the first two are ignored, so what the caller gets is the result of syncCloudHistory.
void EvoLinkChatClient::triggerCloudWakeAndSync(Completion completion) {
  auto session = loadCloudSession();
  if (!session) return postResult(std::move(completion), notActivated());
  std::weak_ptr<EvoLinkChatClient> weak = weak_from_this();
  std::string token = session->token;
  // Both times are sent as 0 here, in place of the sleep window that sendSleepMessage passes.
  syncCloudSchedule(0, 0, [weak, token, completion = std::move(completion)] {
    auto client = weak.lock();
    if (!client) return;
    client->cloudRequest("POST", "/api/chat/check", token, Json::object(),
                         whileAlive(weak, [completion](EvoLinkChatClient& client, int, std::optional<Json>,
                                                       std::optional<net::TransportError>) {
                           // Passing false makes the sync take its waking path, with a greet and
                           // another check before the messages are read.
                           client.syncCloudHistory(false, completion);
                         }));
  });
}

// Reads the account first, then, unless the pet sleeps or the account is history-only, sends greet
// and check, and at last reads the messages. Each step starts in the handler of the one before, so
// the list is fetched only after both have been answered or have failed.
void EvoLinkChatClient::syncCloudHistory(bool isSleeping, Completion completion) {
  auto session = loadCloudSession();
  if (!session) return postResult(std::move(completion), notActivated());
  std::weak_ptr<EvoLinkChatClient> weak = weak_from_this();
  std::string token = session->token;

  auto afterAccount = [weak, token, isSleeping, completion = std::move(completion)](
                          EvoLinkChatClient& client, int status, std::optional<Json> json,
                          std::optional<net::TransportError> error) {
    // A transport failure ends the chain before the local profile is touched.
    if (error) return completion(Json{{"ok", false}, {"error", "网络异常"}});
    if (status == 401) {
      client.clearCloudSessionIfToken(token);
      return completion(Json{{"ok", false}, {"code", "session_invalid"}});
    }
    // Any other answer, 200 or not, is read for what it has.
    auto account = json ? readObject(*json, "account") : std::nullopt;
    std::string nickname = account ? readString(*account, "nickname").value_or("") : "";
    // Without the flag, a nickname in the account counts as having been asked, as in
    // activateCloudAccount.
    bool asked = account ? readBool(*account, "askedNickname").value_or(!nickname.empty()) : false;
    bool historyOnly = account ? readBool(*account, "historyOnly").value_or(false) : false;
    MemoryDatabase memory = client.memoryDatabase();
    if (!nickname.empty()) {
      // A name from the cloud replaces the local one. Without a name only the asked mark is
      // carried over, and the profile is looked at first to spare a write on each sync.
      memory.saveUserNickname(nickname);
    } else if (asked && !memory.loadUserProfile().askedNickname) {
      memory.markAskedNickname();
    }
    // While the pet sleeps or the account is history-only, nothing is triggered on the service and
    // the messages are just read.
    if (isSleeping || historyOnly) return client.readCloudMessages(token, nickname, asked, historyOnly, completion);

    auto afterCheck = [token, nickname, asked, historyOnly, completion](EvoLinkChatClient& client, int,
                                                                        std::optional<Json>,
                                                                        std::optional<net::TransportError>) {
      client.readCloudMessages(token, nickname, asked, historyOnly, completion);
    };
    // The outcomes of greet and check are both ignored: an error in either still leads on to
    // reading the messages. Each nested handler needs its own whileAlive, as the client can go
    // away between any two requests.
    client.cloudRequest("POST", "/api/chat/greet", token, Json{{"moodOnly", true}},
                        whileAlive(weak, [weak, token, afterCheck](EvoLinkChatClient& client, int, std::optional<Json>,
                                                                   std::optional<net::TransportError>) {
                          client.cloudRequest("POST", "/api/chat/check", token, Json::object(),
                                              whileAlive(weak, afterCheck));
                        }));
  };
  cloudRequest("GET", "/api/account/me", token, std::nullopt, whileAlive(weak, std::move(afterAccount)));
}

void EvoLinkChatClient::readCloudMessages(const std::string& token, const std::string& accountNickname,
                                          bool askedNickname, bool historyOnly, Completion completion) {
  auto answer = [accountNickname, askedNickname, historyOnly, completion = std::move(completion)](
                    EvoLinkChatClient& client, int status, std::optional<Json> json,
                    std::optional<net::TransportError> error) {
    // A failed read still answers, with an empty list.
    std::vector<Json> rows = error ? std::vector<Json>{} : cloudHistoryRows(status, json);
    // Must be worked out before rows is moved into the result below. A single queued row is enough
    // to make it true.
    bool pending = std::any_of(rows.begin(), rows.end(), [](const Json& row) { return row["queued"] == true; });
    // The account's nickname wins; the local profile is read only when the cloud has none, so a
    // name known only on this machine still shows.
    std::string nickname = accountNickname.empty() ? client.loadUserProfile().nickname : accountNickname;
    completion(Json{{"ok", true},
                    {"messages", std::move(rows)},
                    {"hasPendingSleep", pending},
                    {"userNickname", nickname},
                    {"askedNickname", askedNickname},
                    {"historyOnly", historyOnly}});
  };
  // The handler holds the client weakly, so a slow read does not keep it alive.
  cloudRequest("GET", "/api/chat/messages", token, std::nullopt, whileAlive(weak_from_this(), std::move(answer)));
}

}  // namespace vobbin::chat
