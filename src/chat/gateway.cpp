// The gateway side of the chat client: endpoints, request bodies, sending
// with the one fallback rule, and the reading of every answer.
#include "chat/gateway.h"

#include "chat/evolink_chat_client.h"
#include "common/text.h"
#include "common/url.h"
#include "platform/dispatch.h"

namespace vobbin::chat {

namespace {

constexpr const char* kCompletionsPath = "/v1/chat/completions";
constexpr double kGatewayRequestTimeout = 60;
constexpr size_t kGatewayMessageLimit = 300;

constexpr const char* kConnectText = "连不上 EvoLink，请检查网络和接口地址。";
constexpr const char* kTimeoutText = "EvoLink 请求超时，请稍后再试。";
constexpr const char* kFormatText = "收到的响应格式异常，请稍后再试。";

// Results built here carry no status field: they cover failures before any HTTP answer was read,
// whereas parseHTTPResponse adds the status to its own.
Json failure(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

Json thinkingObject(bool disabled) { return Json{{"type", disabled ? "disabled" : "enabled"}}; }

// Builds the list in sending order: system prompt, surviving history oldest first, then the new
// user text. Entries lacking a role or content, with another role, or blank after trimming are
// dropped silently.
Json messagesFor(std::string_view systemPrompt, const std::vector<ChatHistoryEntry>& history,
                 std::string_view userText, bool withReasoning) {
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", std::string(systemPrompt)}});
  // The window is cut before the filtering below, so dropped entries still use up places. With 45
  // entries first is 5, and 3 blank ones among the rest leave 37 messages. The size check keeps
  // the unsigned subtraction from wrapping on a short history.
  size_t first = history.size() > kHistoryLimit ? history.size() - kHistoryLimit : 0;
  for (size_t i = first; i < history.size(); ++i) {
    const auto& entry = history[i];
    auto role = entry.find("role");
    auto content = entry.find("content");
    if (role == entry.end() || content == entry.end()) continue;
    if (role->second != "user" && role->second != "assistant") continue;
    std::string text = trimWhitespace(content->second);
    if (text.empty()) continue;
    Json message{{"role", role->second}, {"content", graphemePrefix(text, kMessageCharacterLimit)}};
    // User entries never carry reasoning, even if the map holds some. The text goes out whole,
    // without the length limit put on the content.
    if (withReasoning && role->second == "assistant") {
      if (auto reasoning = entry.find("reasoningContent"); reasoning != entry.end()) {
        message["reasoning_content"] = reasoning->second;
      }
    }
    messages.push_back(std::move(message));
  }
  // The new text is cut to the limit but neither trimmed nor checked for being empty, unlike
  // history text.
  messages.push_back(Json{{"role", "user"}, {"content", graphemePrefix(userText, kMessageCharacterLimit)}});
  return messages;
}

Json historyBody(const std::string& model, bool thinkingDisabled, Json messages, int maxTokens) {
  return Json{{"model", model},
              {"messages", std::move(messages)},
              {"temperature", 0.7},
              {"max_tokens", maxTokens},
              {"stream", false},
              {"thinking", thinkingObject(thinkingDisabled)}};
}

// The reply text of a first choice's message.
std::string replyText(const Json& message) {
  // Content may be a plain string or a list of parts. A string wins, even an empty one; otherwise
  // the text fields of the parts are joined without a separator, and parts without text are passed
  // over. An empty return means no usable reply, which parseHTTPResponse turns into an error.
  if (auto text = readString(message, "content")) return trimWhitespace(*text);
  std::string joined;
  if (auto parts = readObjectList(message, "content")) {
    for (const auto& part : *parts) {
      if (auto text = readString(part, "text")) joined += *text;
    }
  }
  return trimWhitespace(joined);
}

// The nested form error.message is preferred; a top-level message is used when the error object or
// its text is absent.
std::optional<std::string> gatewayMessage(const Json& object) {
  if (auto error = readObject(object, "error")) {
    if (auto message = readString(*error, "message")) return message;
  }
  return readString(object, "message");
}

std::string replaceAll(std::string text, const std::string& needle, const std::string& with) {
  // An empty needle is found at every position, so the loop below would never end.
  if (needle.empty()) return text;
  size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), with);
    // Continue behind the inserted text, so a replacement that contains the needle is not replaced
    // again.
    at += with.size();
  }
  return text;
}

// The order of the tests matters: the specific codes must come before the below-500 catch-all. The
// gateway's own message is shown only for 400 and for codes in that catch-all; 401, 402, 403, 404,
// 429, redirects and server errors use fixed texts.
std::string statusText(int status, const std::optional<std::string>& message, const std::string& website) {
  std::string code = std::to_string(status);
  if (status == 401) return "EvoLink API Key 无效或已失效，请在「设置 → AI 聊天」中重新核对。";
  if (status == 402) return "EvoLink 账户余额不足，请先到 " + website + " 充值。";
  if (status == 403) return "EvoLink 拒绝访问，请检查 API Key 权限和模型可用性。";
  if (status == 404) return "找不到 EvoLink 接口或模型，请检查接口地址和模型。";
  if (status >= 300 && status <= 399) return "EvoLink 接口返回重定向，请检查接口地址。";
  if (status == 400) return message ? "请求参数有误：" + *message : "请求参数有误，请检查模型配置。";
  if (status == 429) return "发得有点快啦，稍等几秒再跟Vobbin说吧。";
  // Besides the remaining 4xx codes this takes any other code under 300, such as 204, and the 0
  // that performRequest passes when there is no response.
  if (status < 500) return message ? "请求失败（HTTP " + code + "）：" + *message : "请求失败（HTTP " + code + "）。";
  return "EvoLink 服务暂时开小差了（HTTP " + code + "），稍后再试。";
}

}  // namespace

// Reasoning is sent back exactly when thinking is on, and the same flag picks the token limit: 512
// with thinking off, 4096 with it on.
Json chatTurnRequestBody(const std::string& model, bool thinkingDisabled, std::string_view systemPrompt,
                         const std::vector<ChatHistoryEntry>& history, std::string_view userText) {
  return historyBody(model, thinkingDisabled, messagesFor(systemPrompt, history, userText, !thinkingDisabled),
                     thinkingDisabled ? 512 : 4096);
}

Json flushRequestBody(const std::string& model, bool thinkingDisabled, std::string_view systemPrompt,
                      const std::vector<ChatHistoryEntry>& history, std::string_view userText) {
  return historyBody(model, thinkingDisabled, messagesFor(systemPrompt, history, userText, false),
                     thinkingDisabled ? 900 : 4096);
}

Json connectionTestRequestBody(const std::string& model, bool thinkingDisabled) {
  return Json{{"model", model},
              {"messages", Json::array({Json{{"role", "user"}, {"content", "只回复两个字：连好"}}})},
              {"max_tokens", thinkingDisabled ? 32 : 4096},
              {"stream", false},
              {"thinking", thinkingObject(thinkingDisabled)}};
}

// A custom base URL yields at most one endpoint. Only the deployment's default gets the fallback
// as a second, so a request meant for a custom address, with its key, is never sent elsewhere.
// Addresses that do not parse are left out, so the list can be empty.
std::vector<std::string> EvoLinkChatClient::candidateURLs(const std::string& baseURL) const {
  std::vector<std::string> urls;
  std::string direct = baseURL + kCompletionsPath;
  if (parseUrl(direct)) urls.push_back(direct);
  if (baseURL == deployment_.defaultBaseURL) {
    std::string standard = deployment_.fallbackBaseURL + kCompletionsPath;
    if (parseUrl(standard)) urls.push_back(standard);
  }
  return urls;
}

// Tries the first URL and calls itself with the rest after a failed connection. The completion is
// always posted to the main queue, also for an empty list, so it never runs inside this call.
void EvoLinkChatClient::performRequest(std::vector<std::string> urls, std::string apiKey, std::string bodyData,
                                       std::string model, double startedAt, Completion completion) {
  platform::MainQueue* main = mainQueue_;
  if (urls.empty()) {
    main->post([completion] { completion(failure("无法连接 EvoLink 服务。")); });
    return;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = urls.front();
  request.timeout = kGatewayRequestTimeout;
  request.setHeader("Authorization", "Bearer " + apiKey);
  request.setHeader("Content-Type", "application/json");
  request.body = bodyData;

  // The answer handler runs on a worker and may outlive the client. It therefore works on copies
  // of the clock, website and queue pointer, and reaches the client only through the weak pointer,
  // locked on the main queue.
  std::weak_ptr<EvoLinkChatClient> weak = weak_from_this();
  auto clock = monotonicClock_;
  std::string website = deployment_.gatewayWebsite;
  session_->send(std::move(request), kAnswerBodyCap,
                 [=, urls = std::move(urls), apiKey = std::move(apiKey), bodyData = std::move(bodyData),
                  model = std::move(model)](net::BufferedResult result) mutable {
                   // An answer over the size cap is still an answer: it keeps its status and is
                   // parsed without a body. A 200 then gives the format error and a 401 still
                   // clears the cached key, where a plain transport error would report a
                   // connection problem.
                   bool oversized = result.error && result.error->code == net::urlerror::kDataLengthExceedsMaximum;
                   if (result.error && !oversized) {
                     int code = result.error->code;
                     // Only failures in which no connection was made move on to the next endpoint.
                     // After a timeout the gateway may already have worked on the request, so
                     // sending it again could generate a second answer. HTTP error statuses do not
                     // switch endpoints either.
                     bool retryable = code == net::urlerror::kCannotFindHost ||
                                      code == net::urlerror::kCannotConnectToHost;
                     if (retryable && urls.size() >= 2) {
                       // The client lives on the main thread: the next endpoint is tried from there,
                       // and never by a reference taken on this worker.
                       urls.erase(urls.begin());
                       // startedAt is handed on unchanged, so the latency finally reported
                       // includes the time lost on the failed endpoint.
                       main->post([weak, urls = std::move(urls), apiKey = std::move(apiKey),
                                   bodyData = std::move(bodyData), model = std::move(model), startedAt,
                                   completion = std::move(completion)]() mutable {
                         if (auto client = weak.lock()) {
                           client->performRequest(std::move(urls), std::move(apiKey), std::move(bodyData),
                                                  std::move(model), startedAt, std::move(completion));
                         } else {
                           // Without the client no further request can be sent, but the caller
                           // still gets its one answer.
                           completion(failure(kConnectText));
                         }
                       });
                       return;
                     }
                     std::string text = result.error->isTimeout() ? kTimeoutText : kConnectText;
                     main->post([completion, text] { completion(failure(text)); });
                     return;
                   }
                   int status = result.response ? result.response->status : 0;
                   // Seconds become whole milliseconds, cut toward zero: 1.2345 s gives 1234.
                   // startedAt must come from the same monotonic clock.
                   auto latency = static_cast<int64_t>((clock() - startedAt) * 1000);
                   std::optional<std::string> data;
                   if (!oversized) data = std::move(result.body);
                   Json parsed = parseHTTPResponse(status, data, latency, model, apiKey, website);
                   main->post([weak, status, apiKey, parsed = std::move(parsed), completion]() mutable {
                     if (status == 401) {
                       auto client = weak.lock();
                       // The cached key is dropped only if it is the one just refused. A key from
                       // another source, or one cached since the request went out, stays; the next
                       // lookup after a reset cannot reuse the refused key.
                       if (client && client->cachedKeychainKey_ == apiKey) client->cachedKeychainKey_.reset();
                     }
                     completion(std::move(parsed));
                   });
                 });
}

// Uses nothing but its arguments, which lets performRequest call it on the worker. A missing body
// and one that is not a JSON object are treated alike.
Json EvoLinkChatClient::parseHTTPResponse(int statusCode, const std::optional<std::string>& data, int64_t latencyMs,
                                          const std::string& requestedModel, const std::string& apiKey,
                                          const std::string& gatewayWebsite) {
  std::optional<Json> object = data ? parseJsonObject(*data) : std::nullopt;
  if (statusCode == 200) {
    Json formatError{{"ok", false}, {"status", 200}, {"error", kFormatText}};
    if (!object) return formatError;
    auto choices = readObjectList(*object, "choices");
    if (!choices || choices->empty()) return formatError;
    const Json& first = choices->front();
    auto message = readObject(first, "message");
    if (!message) return formatError;
    std::string reply = replyText(*message);
    if (reply.empty()) {
      // A finish reason of length means the token limit was used up before any reply text
      // appeared, so the user gets advice on shortening the question or turning thinking off.
      bool length = readString(first, "finish_reason") == "length";
      return Json{{"ok", false},
                  {"status", 200},
                  {"error", length ? "本次生成达到长度上限，未收到回复。可以缩短问题或关闭深度思考后再试。"
                                   : "Vobbin这次没说出话来，再试一次吧。"}};
    }
    Json result{{"ok", true},
                {"reply", reply},
                {"model", readString(*object, "model").value_or(requestedModel)},
                {"latencyMs", latencyMs}};
    // Optional extras: missing reasoning or token counts leave their keys out and do not fail the
    // reply.
    if (auto reasoning = readString(*message, "reasoning_content")) result["reasoningContent"] = *reasoning;
    if (auto usage = readObject(*object, "usage")) {
      Json counts = Json::object();
      for (auto [from, to] : {std::pair{"prompt_tokens", "promptTokens"},
                              std::pair{"completion_tokens", "completionTokens"},
                              std::pair{"total_tokens", "totalTokens"}}) {
        if (auto n = readInteger(*usage, from)) counts[to] = *n;
      }
      if (!counts.empty()) result["usage"] = counts;
    }
    return result;
  }
  std::optional<std::string> message = object ? gatewayMessage(*object) : std::nullopt;
  if (message) {
    // The key never reaches a text shown to the user.
    if (!apiKey.empty()) message = replaceAll(*message, apiKey, "[已隐藏]");
    // Cutting must follow the masking: a cut through the middle of the key would leave a fragment
    // that the replacement no longer matches.
    message = graphemePrefix(*message, kGatewayMessageLimit);
  }
  return Json{{"ok", false}, {"status", statusCode}, {"error", statusText(statusCode, message, gatewayWebsite)}};
}

// Tests the given values, with saved settings filling the gaps, and stores none of them. Early
// failures go through postResult so that the completion runs later on the main queue, as it does
// after a real request.
void EvoLinkChatClient::testConnection(std::optional<std::string> apiKeyOverride,
                                       std::optional<std::string> baseURLOverride,
                                       std::optional<std::string> modelOverride,
                                       std::optional<bool> thinkingDisabledOverride, Completion completion) {
  EvoLinkChatConfig config = loadConfig();
  auto entered = validatedKey(apiKeyOverride.value_or(""));
  if (!entered) return postResult(std::move(completion), failure(entered.error().description));
  std::string key = entered.value();
  // With no key entered, the test uses the key that resolveApiKey finds. A keychain failure is
  // reported with its own text, separate from a key that does not exist.
  if (key.empty()) {
    ResolvedApiKey resolved = resolveApiKey();
    switch (resolved.kind) {
      case ResolvedApiKey::Kind::Key:
        key = resolved.key;
        break;
      case ResolvedApiKey::Kind::KeychainError:
        return postResult(std::move(completion), failure(resolved.errorText));
      case ResolvedApiKey::Kind::Missing:
        return postResult(std::move(completion),
                          failure(std::string("未找到 EvoLink API Key（钥匙串「") + EvoLinkChatConfig::keychainService +
                                  "」、环境变量和本机均为空），请先填写后再测试。"));
    }
  }
  auto base = normalizeBaseURL(baseURLOverride.value_or(config.baseURL), deployment_.defaultBaseURL);
  if (!base) return postResult(std::move(completion), failure(base.error().description));
  auto model = normalizeModel(modelOverride.value_or(config.model));
  if (!model) return postResult(std::move(completion), failure(model.error().description));
  bool thinkingDisabled = thinkingDisabledOverride.value_or(config.thinkingDisabled);
  auto body = toCompactJson(connectionTestRequestBody(model.value(), thinkingDisabled));
  if (!body) return postResult(std::move(completion), failure("测试请求构造失败。"));
  // The candidates are built from the normalized address because candidateURLs compares it with
  // the default as exact text; a differing spelling would lose the fallback endpoint.
  auto urls = candidateURLs(base.value());
  if (urls.empty()) return postResult(std::move(completion), failure("接口地址无效。"));
  performRequest(std::move(urls), key, std::move(*body), model.value(), monotonicNow(), std::move(completion));
}

}  // namespace vobbin::chat
