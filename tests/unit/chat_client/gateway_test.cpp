// The gateway client: answers, endpoints, the one retry rule, the connection test.
#include "chat/gateway.h"
#include "chat_client/chat_fixture.h"
#include "common/text.h"

namespace vobbin::chat {
namespace {

using platform::SecretQuery;
using platform::SecretResult;

// Fixes the latency at 42, the requested model and the base URL, so a case varies only in status,
// body and key. These values come back in the results: 42 as latencyMs, "asked-model" when the
// answer names no model, and the base URL in the text for status 402.
Json parse(int status, std::optional<std::string> body, const std::string& key = "sk-key") {
  return EvoLinkChatClient::parseHTTPResponse(status, body, 42, "asked-model", key, "https://gw.example");
}

// Whole objects are compared, so a field that should be absent fails the test just as a wrong
// value does. The first answer has an empty reasoning_content and keeps it as an empty
// reasoningContent; the second has none and gets no such field.
TEST(GatewayAnswers, SuccessfulAnswersCarryReplyModelLatencyReasoningAndUsage) {
  Json full = parse(200, R"({"model":"answered","choices":[{"message":{"content":"  hi there \n",
      "reasoning_content":""},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,
      "total_tokens":7}})");
  EXPECT_EQ(full, (Json{{"ok", true},
                        {"reply", "hi there"},
                        {"model", "answered"},
                        {"latencyMs", 42},
                        {"reasoningContent", ""},
                        {"usage", {{"promptTokens", 3}, {"completionTokens", 4}, {"totalTokens", 7}}}}));

  // Text parts are joined with nothing between them and a part without text adds nothing, so "Hel"
  // and "lo" give "Hello". None of the usage values is a JSON integer (1.5, "9", true), so each is
  // dropped, and with no count left the usage object is dropped too.
  Json parts = parse(200, R"({"choices":[{"message":{"content":[{"text":"Hel"},{"type":"image"},{"text":"lo"}]}}],
      "usage":{"prompt_tokens":1.5,"total_tokens":"9","completion_tokens":true}})");
  EXPECT_EQ(parts, (Json{{"ok", true}, {"reply", "Hello"}, {"model", "asked-model"}, {"latencyMs", 42}}));

  // A single usable count is enough for a usage object, which then holds that count alone, without
  // zeros for the others.
  Json someUsage = parse(200, R"({"choices":[{"message":{"content":"x"}}],"usage":{"completion_tokens":2}})");
  EXPECT_EQ(someUsage["usage"], (Json{{"completionTokens", 2}}));
}

// A 200 without a usable reply is still a failure, and it keeps status 200. If no message object
// can be reached, the text is the format error. If the message is there but its reply is blank or
// not text, finish_reason decides: "length" gives the length text, anything else the silent one.
// Blankness is judged after trimming and joining, so a lone " " part counts as empty.
TEST(GatewayAnswers, UnusableTwoHundredAnswers) {
  const std::string format = "收到的响应格式异常，请稍后再试。";
  const std::string length = "本次生成达到长度上限，未收到回复。可以缩短问题或关闭深度思考后再试。";
  const std::string silent = "Vobbin这次没说出话来，再试一次吧。";
  struct Row {
    std::optional<std::string> body;
    std::string text;
  } rows[] = {
      {std::nullopt, format},
      {"not json", format},
      {"[1]", format},
      {"{}", format},
      {R"({"choices":[]})", format},
      {R"({"choices":[1]})", format},
      {R"({"choices":[{"finish_reason":"stop"}]})", format},
      {R"({"choices":[{"message":"text"}]})", format},
      {R"({"choices":[{"message":{"content":"  \n"},"finish_reason":"length"}]})", length},
      {R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})", silent},
      {R"({"choices":[{"message":{"content":42}}]})", silent},
      {R"({"choices":[{"message":{"content":[{"text":" "}]},"finish_reason":"length"}]})", length},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse(200, row.body), (Json{{"ok", false}, {"status", 200}, {"error", row.text}}))
        << row.body.value_or("<none>");
  }
}

// For 401 to 404, 429, redirects and 5xx the server's own message is ignored, which is why those
// rows carry one and expect none of it. Status 400 and the remaining codes append it when it can
// be read. Only 200 is taken as an answer: 201 lands in the general failure text, and so does 0.
TEST(GatewayAnswers, EveryStatusRowHasItsText) {
  const std::string withMessage = R"({"error":{"message":"the detail"}})";
  // An empty initializer in the body column means no body at all, which must give the same text as
  // a body without a readable message. The message is looked for in error.message first and then
  // at the top level; a non-string such as 5 is passed over, so "fallback" is used.
  struct Row {
    int status;
    std::optional<std::string> body;
    std::string text;
  } rows[] = {
      {401, withMessage, "EvoLink API Key 无效或已失效，请在「设置 → AI 聊天」中重新核对。"},
      {402, withMessage, "EvoLink 账户余额不足，请先到 https://gw.example 充值。"},
      {403, withMessage, "EvoLink 拒绝访问，请检查 API Key 权限和模型可用性。"},
      {404, withMessage, "找不到 EvoLink 接口或模型，请检查接口地址和模型。"},
      {301, withMessage, "EvoLink 接口返回重定向，请检查接口地址。"},
      {302, {}, "EvoLink 接口返回重定向，请检查接口地址。"},
      {399, {}, "EvoLink 接口返回重定向，请检查接口地址。"},
      {400, withMessage, "请求参数有误：the detail"},
      {400, R"({"message":"top level"})", "请求参数有误：top level"},
      {400, R"({"error":{"message":5},"message":"fallback"})", "请求参数有误：fallback"},
      {400, R"({"error":"flat"})", "请求参数有误，请检查模型配置。"},
      {400, {}, "请求参数有误，请检查模型配置。"},
      {429, withMessage, "发得有点快啦，稍等几秒再跟Vobbin说吧。"},
      {201, withMessage, "请求失败（HTTP 201）：the detail"},
      {201, {}, "请求失败（HTTP 201）。"},
      {0, {}, "请求失败（HTTP 0）。"},
      {418, "teapot", "请求失败（HTTP 418）。"},
      {499, withMessage, "请求失败（HTTP 499）：the detail"},
      {500, withMessage, "EvoLink 服务暂时开小差了（HTTP 500），稍后再试。"},
      {503, {}, "EvoLink 服务暂时开小差了（HTTP 503），稍后再试。"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse(row.status, row.body), (Json{{"ok", false}, {"status", row.status}, {"error", row.text}}))
        << row.status;
  }
}

// The order shows in the length. After hiding, the text before the run of m's is 20 graphemes, so
// 280 m's fit into the 300. Cutting first would keep 96 characters of text and keys plus 204 m's,
// and hiding would then shrink that to 224. Cutting first could also split a key at the border,
// and the remaining piece would no longer match the key to be hidden.
TEST(GatewayAnswers, TheKeyIsHiddenBeforeTheMessageIsCut) {
  std::string key = "sk-" + std::string(40, 'z');
  std::string message = "bad " + key + " and " + key + " " + std::string(400, 'm');
  Json result = parse(400, Json{{"error", {{"message", message}}}}.dump(), key);
  std::string text = result["error"];
  EXPECT_EQ(text.find(key), std::string::npos);
  std::string expected = "bad [已隐藏] and [已隐藏] " + std::string(400, 'm');
  EXPECT_EQ(text, "请求参数有误：" + graphemePrefix(expected, 300));
  // The limit of 300 applies to the server's message alone; the fixed Chinese prefix comes on top
  // of it.
  EXPECT_EQ(graphemeCount(text), graphemeCount("请求参数有误：") + 300);
  // An empty key hides nothing.
  EXPECT_EQ(parse(400, R"({"message":"a b"})", "")["error"], "请求参数有误：a b");
}

// The order matters, because performRequest tries the list from front to back: the default base
// comes first and the fallback second. A custom base gives exactly one URL, so a request meant for
// it has no other host to move on to. A base that cannot be parsed gives an empty list, not an
// error.
TEST_F(ChatClientTest, CandidateURLsAddTheStandardEndpointOnlyForTheDefaultBase) {
  const auto& d = client().deployment();
  EXPECT_EQ(Access::candidateURLs(client(), d.defaultBaseURL),
            (std::vector<std::string>{d.defaultBaseURL + "/v1/chat/completions",
                                      d.fallbackBaseURL + "/v1/chat/completions"}));
  EXPECT_EQ(Access::candidateURLs(client(), "https://gw.example/api"),
            std::vector<std::string>{"https://gw.example/api/v1/chat/completions"});
  EXPECT_TRUE(Access::candidateURLs(client(), "no url").empty());
}

// Calls performRequest directly with chosen URLs, so the retry rule is tested apart from the
// choice of endpoints. The start time handed over is the fixture's clock at the moment of send();
// a test makes latency by advancing monotonic between send() and the response.
class PerformRequestTest : public ChatClientTest {
 protected:
  void send(std::vector<std::string> urls, const std::string& key = "sk-key") {
    Access::performRequest(client(), std::move(urls), key, "{\"b\":1}", "asked-model", monotonic,
                           capture.completion());
  }
  // Gathers the results of every send() since it was last replaced. Tests that run several cases
  // assign a fresh Capture, because only() and count() would otherwise see earlier results too.
  Capture capture;
  const std::vector<std::string> two{"https://direct.example/v1/chat/completions",
                                     "https://standard.example/v1/chat/completions"};
};

// A response alone delivers nothing: the result waits until the main queue runs, hence the count
// of 0 before runUntilIdle(). The latency is cut, not rounded, to whole milliseconds: 1.2345 s is
// 1234.5 ms and gives 1234.
TEST_F(PerformRequestTest, SendsTheRequestAndDeliversOnTheMainQueueOnly) {
  send(two);
  ASSERT_EQ(http->sent.size(), 1u);
  const auto& request = http->sent[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, two[0]);
  EXPECT_EQ(request.timeout, 60);
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, "{\"b\":1}");
  // The size limit travels with the request to the transport, which reports a larger body as a
  // transport error of its own kind.
  EXPECT_EQ(http->sent[0].cap, kAnswerBodyCap);
  EXPECT_EQ(sessionConfig.requestTimeout, 30);
  EXPECT_EQ(sessionConfig.resourceTimeout, 45);

  monotonic += 1.2345;
  http->respond(0, 200, R"({"choices":[{"message":{"content":"ok"}}]})");
  EXPECT_EQ(capture.count(), 0u);
  main.runUntilIdle();
  EXPECT_EQ(capture.only()["reply"], "ok");
  EXPECT_EQ(capture.only()["latencyMs"], 1234);
}

// Moving on needs two things: a failure to find or reach the host, and a further URL in the list.
// After a timeout or a lost connection the server may already have received the request, so
// sending it again could run the same turn twice.
TEST_F(PerformRequestTest, OnlyHostAndConnectFailuresMoveToTheNextEndpoint) {
  struct Row {
    std::vector<int> failures;  // transport failures, one per attempt, then a 200
    // How many entries of two are passed; 1 leaves no endpoint to move on to.
    size_t urls;
    size_t attempts;
    std::string error;  // "" when the 200 arrives
  } rows[] = {
      {{net::urlerror::kCannotFindHost}, 2, 2, ""},
      {{net::urlerror::kCannotConnectToHost}, 2, 2, ""},
      {{net::urlerror::kCannotFindHost, net::urlerror::kCannotFindHost}, 2, 2, "连不上 EvoLink，请检查网络和接口地址。"},
      {{net::urlerror::kTimedOut}, 2, 1, "EvoLink 请求超时，请稍后再试。"},
      {{net::urlerror::kNetworkConnectionLost}, 2, 1, "连不上 EvoLink，请检查网络和接口地址。"},
      {{net::urlerror::kSecureConnectionFailed}, 2, 1, "连不上 EvoLink，请检查网络和接口地址。"},
      {{net::urlerror::kCannotFindHost}, 1, 1, "连不上 EvoLink，请检查网络和接口地址。"},
  };
  for (const auto& row : rows) {
    http->sent.clear();
    capture = Capture{};
    double started = monotonic;
    send(std::vector<std::string>(two.begin(), two.begin() + static_cast<long>(row.urls)));
    // The second bound ends the loop if an expected retry was not sent, so fail() is not given an
    // index without a request; the check of attempts below then reports the row.
    for (size_t i = 0; i < row.failures.size() && i < http->sent.size(); ++i) {
      monotonic += 0.5;
      http->fail(i, row.failures[i]);
      EXPECT_EQ(http->sent.size(), i + 1) << "the next endpoint is tried from the main queue, not the worker";
      main.runUntilIdle();
    }
    EXPECT_EQ(http->sent.size(), row.attempts);
    if (row.error.empty()) {
      EXPECT_EQ(http->sent.back().request.url, two[1]);
      EXPECT_EQ(http->sent.back().request.header("Authorization"), "Bearer sk-key");
      EXPECT_EQ(http->sent.back().request.body, "{\"b\":1}");
      monotonic += 0.25;
      http->respond(http->sent.size() - 1, 200, R"({"choices":[{"message":{"content":"ok"}}]})");
    }
    main.runUntilIdle();
    ASSERT_EQ(capture.count(), 1u);
    if (row.error.empty()) {
      // Latency runs from the first attempt, not from the one that succeeded: one failure after
      // 0.5 s and an answer 0.25 s later give 750 ms.
      EXPECT_EQ(capture.only()["latencyMs"], static_cast<int64_t>((monotonic - started) * 1000));
    } else {
      // A transport failure has no HTTP status, so the result must not contain a status field.
      EXPECT_EQ(capture.only(), (Json{{"ok", false}, {"error", row.error}}));
    }
  }
}

// A 500 is an answer from a reachable server, so the second URL stays unused. The main queue runs
// only after both sends have finished, and a retry of either would show up as a third request. The
// oversized case has both a response and an error; the size error must not be reported as a
// connection failure, and the 200 is kept.
TEST_F(PerformRequestTest, HttpErrorsAreNeverRetriedAndOversizedAnswersAreFormatErrors) {
  send(two);
  http->respond(0, 500, "{}");
  net::BufferedResult oversized;
  oversized.response = net::HttpResponse{200, two[0], {}, -1};
  oversized.error = net::TransportError::make(net::urlerror::kDataLengthExceedsMaximum);
  send(two);
  http->finish(1, oversized);
  main.runUntilIdle();
  EXPECT_EQ(http->sent.size(), 2u);
  ASSERT_EQ(capture.count(), 2u);
  EXPECT_EQ((*capture.results)[0]["status"], 500);
  EXPECT_EQ((*capture.results)[1], (Json{{"ok", false}, {"status", 200}, {"error", "收到的响应格式异常，请稍后再试。"}}));
}

// resolveApiKey fills the cache first, since otherwise there would be nothing to forget. The 401
// for "sk-file" says nothing about the cached "sk-kc" and must leave it alone. The 401 for "sk-kc"
// clears it, but only once the main queue runs.
TEST_F(PerformRequestTest, A401ForgetsTheCachedKeychainKeyOnlyWhenThatKeyWasSent) {
  secrets.answers[SecretQuery::ServiceAndAccount] = SecretResult{0, "sk-kc"};
  ASSERT_EQ(Access::resolveApiKey(client()).key, "sk-kc");
  send(two, "sk-file");
  http->respond(0, 401, "{}");
  main.runUntilIdle();
  EXPECT_EQ(Access::cachedKey(client()), "sk-kc");
  send(two, "sk-kc");
  http->respond(1, 401, "{}");
  EXPECT_EQ(Access::cachedKey(client()), "sk-kc") << "touched on the main queue only";
  main.runUntilIdle();
  EXPECT_FALSE(Access::cachedKey(client()));
}

// The completion must run exactly once even when nothing can be sent or the client is gone. An
// empty list completes through the main queue like any other result, with a text of its own.
TEST_F(PerformRequestTest, EmptyListAndAVanishedClientStillComplete) {
  send({});
  EXPECT_EQ(capture.count(), 0u);
  main.runUntilIdle();
  EXPECT_EQ(capture.only(), (Json{{"ok", false}, {"error", "无法连接 EvoLink 服务。"}}));

  capture = Capture{};
  send(two);
  resetClient();
  EXPECT_EQ(http->invalidations, 1);
  http->fail(0, net::urlerror::kCannotFindHost);  // no retry without the client
  main.runUntilIdle();
  EXPECT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(capture.only(), (Json{{"ok", false}, {"error", "连不上 EvoLink，请检查网络和接口地址。"}}));

  // Gone between the failure on the worker and the retry on the main queue.
  capture = Capture{};
  http->sent.clear();
  send(two);
  // The failure has only queued the retry at this point. Destroying the client before the queue
  // runs means the queued step finds no client, so it sends nothing and delivers the connection
  // error instead.
  http->fail(0, net::urlerror::kCannotFindHost);
  resetClient();
  main.runUntilIdle();
  EXPECT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(capture.only(), (Json{{"ok", false}, {"error", "连不上 EvoLink，请检查网络和接口地址。"}}));
}

// Arguments left out fall back to the saved configuration: the first call sends the saved key to
// the default base, the second uses the saved model. Given arguments win for this call only. The
// entered key is trimmed, and a base that already ends in /v1 does not get a second one.
TEST_F(ChatClientTest, ConnectionTestSendsTheTestBodyToTheCandidates) {
  ASSERT_TRUE(client().saveConfig(Json{{"model", "custom-model"}, {"apiKey", "sk-file"}}).ok());
  Capture capture;
  client().testConnection(std::nullopt, std::nullopt, std::string(""), false, capture.completion());
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].request.url, client().deployment().defaultBaseURL + "/v1/chat/completions");
  EXPECT_EQ(http->sent[0].request.header("Authorization"), "Bearer sk-file");
  Json body = *parseJson(*http->sent[0].request.body);
  // Comparing the whole body also shows that the test sends no system message and no temperature.
  // With thinking enabled the limit is 4096 tokens; the second call turns it off and gets by with
  // 32.
  EXPECT_EQ(body, (Json{{"model", "deepseek-v4.1-flash-1017"},
                        {"messages", Json::array({{{"role", "user"}, {"content", "只回复两个字：连好"}}})},
                        {"max_tokens", 4096},
                        {"stream", false},
                        {"thinking", {{"type", "enabled"}}}}));

  client().testConnection(std::string(" sk-entered "), std::string("https://gw.example/v1"), std::nullopt,
                          std::nullopt, capture.completion());
  ASSERT_EQ(http->sent.size(), 2u);
  EXPECT_EQ(http->sent[1].request.url, "https://gw.example/v1/chat/completions");
  EXPECT_EQ(http->sent[1].request.header("Authorization"), "Bearer sk-entered");
  Json second = *parseJson(*http->sent[1].request.body);
  EXPECT_EQ(second["model"], "custom-model");
  EXPECT_EQ(second["max_tokens"], 32);
  EXPECT_EQ(second["thinking"]["type"], "disabled");
  EXPECT_EQ(dir.read("evolink-key.txt"), "sk-file") << "nothing is saved";
}

// Callers get these errors the same way as network results, through the main queue and never from
// inside testConnection. A canceled keychain prompt has a text different from that of a key found
// nowhere. The rows for base and model pass a well-formed key, so that the key check does not
// answer first.
TEST_F(ChatClientTest, ConnectionTestFailuresBeforeSendingAreAsynchronous) {
  const std::string missing =
      "未找到 EvoLink API Key（钥匙串「vobbin-evolink」、环境变量和本机均为空），请先填写后再测试。";
  struct Row {
    std::optional<std::string> key, base, model;
    std::optional<SecretResult> keychain;
    std::string text;
  } rows[] = {
      {std::string("sk bad"), {}, {}, {}, "API Key 格式不正确。"},
      {{}, {}, {}, {}, missing},
      {{}, {}, {}, SecretResult{platform::secretstatus::kUserCanceled, {}},
       "未能读取 Mac 钥匙串「vobbin-evolink」中的 API Key，请在系统弹窗点「允许」或「始终允许」，也可以在「设置 → AI 聊天」中填写。"},
      {std::string("sk-ok"), std::string("http://gw.example"), {}, {},
       "接口地址须使用 https://，且不能包含账号、密码、查询参数或片段。"},
      {std::string("sk-ok"), {}, std::string("a@b"), {}, "模型名称格式不正确。"},
  };
  for (const auto& row : rows) {
    // Cleared for each row, so a keychain answer set for one row cannot decide the next.
    secrets.answers.clear();
    if (row.keychain) secrets.answers[SecretQuery::ServiceAndAccount] = *row.keychain;
    Capture capture;
    client().testConnection(row.key, row.base, row.model, std::nullopt, capture.completion());
    EXPECT_EQ(capture.count(), 0u);
    main.runUntilIdle();
    EXPECT_EQ(capture.only(), (Json{{"ok", false}, {"error", row.text}}));
  }
  EXPECT_TRUE(http->sent.empty());
}

// The last 40 entries are taken first and unusable ones skipped afterwards. Of the 50 entries the
// window starts at index 10, which is "u9"; skipping first would have started it at "u7". That
// leaves u9 to u44 (36 messages), the answer and the long user text, framed by the system and the
// new user message: 40 in all.
TEST(GatewayBodies, ChatTurnAndFlushBuildTheirMessages) {
  std::vector<ChatHistoryEntry> history;
  history.push_back({{"role", "user"}, {"content", "dropped: older than the last 40"}});
  for (int i = 0; i < 45; ++i) history.push_back({{"role", "user"}, {"content", "u" + std::to_string(i)}});
  history.push_back({{"role", "system"}, {"content", "skipped role"}});
  history.push_back({{"role", "assistant"}, {"content", "  \n"}});
  history.push_back({{"role", "assistant"}, {"content", "  answer  "}, {"reasoningContent", "why"}});
  history.push_back({{"role", "user"}, {"content", std::string(4100, 'x')}});

  Json thinking = chatTurnRequestBody("m", false, "system text", history, std::string(4500, 'y'));
  const Json& messages = thinking["messages"];
  // 40 history items considered, 2 of them skipped, plus system and user.
  ASSERT_EQ(messages.size(), 40u);
  EXPECT_EQ(messages[0], (Json{{"role", "system"}, {"content", "system text"}}));
  EXPECT_EQ(messages[1]["content"], "u9");
  EXPECT_EQ(messages[37], (Json{{"role", "assistant"}, {"content", "answer"}, {"reasoning_content", "why"}}));
  EXPECT_EQ(messages[38]["content"], std::string(4000, 'x'));
  EXPECT_EQ(messages[39], (Json{{"role", "user"}, {"content", std::string(4000, 'y')}}));
  EXPECT_EQ(thinking["max_tokens"], 4096);
  EXPECT_EQ(thinking["temperature"], 0.7);
  EXPECT_EQ(thinking["stream"], false);
  EXPECT_EQ(thinking["thinking"], (Json{{"type", "enabled"}}));

  // With true as the second argument thinking is off: the token limit falls to 512 and the stored
  // reasoning is no longer sent along.
  Json noThinking = chatTurnRequestBody("m", true, "s", history, "hi");
  EXPECT_EQ(noThinking["max_tokens"], 512);
  EXPECT_FALSE(noThinking["messages"][37].contains("reasoning_content"));

  // A flush leaves the stored reasoning out even with thinking on, unlike a chat turn. Its limit
  // without thinking is 900 instead of 512.
  Json flush = flushRequestBody("m", false, "s", history, "hi");
  EXPECT_EQ(flush["max_tokens"], 4096);
  EXPECT_FALSE(flush["messages"][37].contains("reasoning_content"));
  EXPECT_EQ(flushRequestBody("m", true, "s", {}, "hi")["max_tokens"], 900);
  EXPECT_EQ(flushRequestBody("m", true, "s", {}, "hi")["messages"].size(), 2u);
}

}  // namespace
}  // namespace vobbin::chat
