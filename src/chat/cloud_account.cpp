// The cloud account: the stored session, the one request frame of every
// cloud call, the invite-code sign-in and the small account calls.
#include <unistd.h>

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "chat/evolink_chat_client.h"
#include "common/files.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/url.h"
#include "platform/application.h"
#include "platform/dispatch.h"

namespace vobbin::chat {

namespace {

// Counted in graphemes by isAcceptableCloudToken, not in bytes.
constexpr size_t kCloudTokenLength = 48;
constexpr double kCloudRequestTimeout = 35;
constexpr int64_t kPresenceSecondsCap = 90000;

// Refuses control characters, among them the CR and LF that would end a header line. The cast
// matters: where char is signed, a byte such as 0xC3 would be negative and count as below 0x20.
// Empty text passes, so the caller tests for that itself.
bool isSafeHeaderText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Guards both directions: saveCloudSession refuses to write a token that fails here, and
// loadCloudSession refuses to use one. UTF-8 validity is tested first so that the grapheme count
// and the loop work on well-formed text.
bool isAcceptableCloudToken(std::string_view token) {
  if (!isValidUtf8(token) || graphemeCount(token) != kCloudTokenLength) return false;
  int32_t i = 0;
  auto length = static_cast<int32_t>(token.size());
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past one whole code point and yields a negative value for an ill-formed
    // sequence. It is what ends the loop, so i must not be advanced anywhere else.
    U8_NEXT(token.data(), i, length, c);
    if (c < 0 || u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR) return false;
  }
  return true;
}

// A missing file, text that is no JSON object and an unacceptable token all come out as nullopt,
// which the callers treat as signed out. The file is read on every call, so a sign-in or sign-out
// counts from the next call on.
std::optional<CloudSession> EvoLinkChatClient::loadCloudSession() const {
  auto text = readFileCapped(path(kCloudSessionFileName), kCloudSessionFileCap);
  if (!text) return std::nullopt;
  auto object = parseJsonObject(*text);
  if (!object) return std::nullopt;
  auto token = readString(*object, "token");
  if (!token || !isAcceptableCloudToken(*token)) return std::nullopt;
  // Only the token is required; a session without an account id still loads, with an empty id.
  return CloudSession{*token, readString(*object, "accountId").value_or("")};
}

bool EvoLinkChatClient::saveCloudSession(const std::string& token, const std::string& accountId) {
  // Checked before the disk is touched, so an unacceptable token does not replace a session that
  // is already stored.
  if (!isAcceptableCloudToken(token)) return false;
  (void)createDirectories(directory_);
  Json document{{"schemaVersion", 1},
                {"token", token},
                {"accountId", accountId},
                {"apiBaseUrl", deployment_.cloudBaseURL},
                {"updatedAt", millisecondsFromSeconds(wallNow())}};
  auto text = toPrettyJson(document);
  if (!text) return false;
  return writePrivateFileAtomic(path(kCloudSessionFileName), *text).ok();
}

// The result of unlink is ignored: when there is no file, the client is already signed out.
void EvoLinkChatClient::clearCloudSession() { ::unlink(path(kCloudSessionFileName).c_str()); }

// The completion is posted to the main queue in one of two forms. A transport failure gives status
// 0, no JSON and the error; any HTTP answer gives its status and no error, with JSON only if the
// body was an object. Callers therefore test the error first and must allow for a 200 without
// JSON.
void EvoLinkChatClient::cloudRequest(const std::string& method, const std::string& requestPath,
                                     const std::optional<std::string>& token, const std::optional<Json>& body,
                                     CloudCompletion completion) {
  // Copied out so that the answer handler needs no this; the client may be gone by then. The queue
  // itself must outlive the request.
  platform::MainQueue* main = mainQueue_;
  net::HttpRequest request;
  request.method = method;
  request.url = deployment_.cloudBaseURL + requestPath;
  if (!parseUrl(request.url)) {
    // A malformed address is reported as a transport error through the queue, so callers need no
    // separate path for it.
    main->post([completion] { completion(0, std::nullopt, net::TransportError::make(net::urlerror::kBadURL)); });
    return;
  }
  request.timeout = kCloudRequestTimeout;
  if (auto version = bundle_->infoValue("CFBundleShortVersionString"); version && version->is_string()) {
    std::string text = version->get<std::string>();
    // The version is optional, and the header is left out when the text is empty or holds control
    // characters.
    if (!text.empty() && isSafeHeaderText(text)) request.setHeader("X-Vobbin-Version", text);
  }
  if (token && !token->empty()) request.setHeader("Authorization", "Bearer " + *token);
  if (body) {
    if (auto text = toCompactJson(*body)) {
      request.setHeader("Content-Type", "application/json");
      request.body = std::move(*text);
    }
  }
  session_->send(std::move(request), kAnswerBodyCap, [main, completion](net::BufferedResult result) {
    // An answer beyond kAnswerBodyCap is not treated as a transport failure. Its status still
    // reaches the caller, but without JSON, so sendCloudReply, for one, reports an oversized 200
    // as a refusal.
    bool oversized = result.error && result.error->code == net::urlerror::kDataLengthExceedsMaximum;
    if (result.error && !oversized) {
      main->post([completion, error = *result.error] { completion(0, std::nullopt, error); });
      return;
    }
    int status = result.response ? result.response->status : 0;
    std::optional<Json> json;
    if (!oversized && !result.body.empty()) json = parseJsonObject(result.body);
    main->post([completion, status, json = std::move(json)] { completion(status, json, std::nullopt); });
  });
}

void EvoLinkChatClient::activateCloudAccount(const std::string& inviteCode, Completion completion) {
  std::string code = trimWhitespace(inviteCode);
  if (code.empty()) return postResult(std::move(completion), Json{{"ok", false}, {"error", "请先输入邀请码。"}});
  Json body{{"code", code}, {"agreement", EvoLinkChatConfig::cloudAgreement}, {"timezone", currentTimeZone()}};
  std::weak_ptr<EvoLinkChatClient> weak = weak_from_this();
  cloudRequest("POST", "/api/account/activate", std::nullopt, body,
               [weak, completion](int status, std::optional<Json> json, std::optional<net::TransportError> error) {
                 if (error) {
                   completion(Json{{"ok", false},
                                   {"error", error->isTimeout() ? "连接云端超时，请稍后再试。"
                                                                : "连不上Vobbin云端服务，请检查网络。"}});
                   return;
                 }
                 std::optional<std::string> token = json ? readString(*json, "token") : std::nullopt;
                 // The status alone is not enough: a 200 without an acceptable token falls through
                 // to the failure at the end.
                 if ((status == 200 || status == 201) && token && isAcceptableCloudToken(*token)) {
                   auto account = readObject(*json, "account");
                   std::string accountId = account ? readString(*account, "id").value_or("") : "";
                   std::string nickname = account ? readString(*account, "nickname").value_or("") : "";
                   // When the service leaves the flag out, a known nickname counts as already
                   // asked. So the nickname "Mo" without a flag gives true, and an empty one gives
                   // false.
                   bool asked = account ? readBool(*account, "askedNickname").value_or(!nickname.empty()) : false;
                   auto client = weak.lock();
                   if (!client || !client->saveCloudSession(*token, accountId)) {
                     // Without a stored session the sign-in did not happen.
                     completion(Json{{"ok", false},
                                     {"code", "activate_failed"},
                                     {"error", "激活成功但登录信息未能保存，请检查磁盘空间或权限后重试。"}});
                     return;
                   }
                   // The name reaches the local profile only once the session is stored, so a
                   // failed sign-in leaves the profile alone.
                   if (!nickname.empty()) client->saveUserNickname(nickname);
                   completion(Json{{"ok", true},
                                   {"cloudActivated", true},
                                   {"userNickname", nickname},
                                   {"askedNickname", asked}});
                   return;
                 }
                 auto codeText = json ? readString(*json, "code") : std::nullopt;
                 auto errorText = json ? readString(*json, "error") : std::nullopt;
                 completion(Json{{"ok", false},
                                 {"code", codeText.value_or("activate_failed")},
                                 {"error", errorText.value_or("邀请码激活失败（HTTP " + std::to_string(status) + "）。")}});
               });
}

// The completion runs whatever happens, whether signed out, failed or refused. The chains in
// sendSleepMessage and triggerCloudWakeAndSync rely on this to reach their next step.
void EvoLinkChatClient::syncCloudSchedule(int64_t wakeAtMs, int64_t sleepAtMs, std::function<void()> completion) {
  auto session = loadCloudSession();
  if (!session) {
    if (completion) mainQueue_->post(std::move(completion));
    return;
  }
  Json body{{"timezone", currentTimeZone()},
            {"wakeAt", std::max<int64_t>(wakeAtMs, 0)},
            {"sleepAt", std::max<int64_t>(sleepAtMs, 0)}};
  cloudRequest("POST", "/api/account/schedule", session->token, body,
               [completion](int, std::optional<Json>, std::optional<net::TransportError>) {
                 if (completion) completion();
               });
}

void EvoLinkChatClient::reportCloudPresence(const std::string& day, int64_t seconds,
                                            std::function<void()> completion) {
  // A negative duration is handled like a missing session: nothing is sent and the completion
  // still runs.
  auto session = seconds < 0 ? std::nullopt : loadCloudSession();
  if (!session) {
    if (completion) mainQueue_->post(std::move(completion));
    return;
  }
  // Long durations are cut, so 100000 is reported as 90000.
  Json body{{"day", day}, {"seconds", std::min(seconds, kPresenceSecondsCap)}};
  cloudRequest("POST", "/api/account/presence", session->token, body,
               [completion](int, std::optional<Json>, std::optional<net::TransportError>) {
                 if (completion) completion();
               });
}

// Sent without waiting: the outcome is dropped, and signed out nothing happens.
void EvoLinkChatClient::markCloudAskedNickname() {
  auto session = loadCloudSession();
  if (!session) return;
  cloudRequest("POST", "/api/account/profile", session->token, Json{{"askedNickname", true}},
               [](int, std::optional<Json>, std::optional<net::TransportError>) {});
}

void EvoLinkChatClient::clearCloudHistory() {
  auto session = loadCloudSession();
  if (!session) return;
  cloudRequest("DELETE", "/api/chat/history", session->token, std::nullopt,
               [](int, std::optional<Json>, std::optional<net::TransportError>) {});
}

}  // namespace vobbin::chat
