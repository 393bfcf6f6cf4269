// Cloud chat through a fake HTTP session, a fixed clock and zone and the
// hand-pumped main queue: the cloud reply, messages left while the pet
// sleeps, the wake-up and the history chains.
#include <filesystem>
#include <map>
#include <regex>

#include "chat_turn/turn_fixture.h"
#include "support/repeat.h"

namespace vobbin::chat {
namespace {

using test::repeat;

// drive() and several tests compare the Authorization header with this token, so it must equal the
// one signIn() stores.
const std::string kToken(48, 't');
// The fixture's clock, 1700000000.5 s: 06:13 in Shanghai.
constexpr int64_t kNowMs = 1'700'000'000'500;
// Expected when a 401 brings no error text of its own; if it does, the service's text is shown
// instead.
constexpr const char* kSessionInvalid = "登录已失效，请重新激活。";

using Answer = std::function<void(FakeHttpSession&, size_t)>;
// An Answer is called later with the session and the index of the request to answer, so status and
// body are captured by copy.
Answer reply(int status, std::string body) {
  return [status, body](FakeHttpSession& h, size_t i) { h.respond(i, status, body); };
}
Answer failure(int code) {
  return [code](FakeHttpSession& h, size_t i) { h.fail(i, code); };
}

// The 4 is the UUID version and the 8, 9, a or b its variant. regex_match must cover the whole
// text, so extra characters or capital letters fail.
bool isLowercaseUuid4(const std::string& text) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, pattern);
}

// Wraps each client operation so that start() can check that it does not complete inside the call.
// Tests then answer requests by index, or let drive() answer a whole chain and compare its log
// with the expected order.
class CloudChatTest : public TurnTest {
 public:
  // Tests begin signed in; those about the signed-out state clear the session themselves.
  void SetUp() override { signIn(); }
  // The base address is cut off by its length and not compared, so the result is a path only if
  // the request went to the built-in cloud address.
  std::string pathOf(size_t i) const {
    return http->sent.at(i).request.url.substr(EvoLinkDeployment::builtIn().cloudBaseURL.size());
  }
  // Starts an operation; its completion must not run inside the call.
  Capture start(const std::function<void(EvoLinkChatClient::Completion)>& operation) {
    Capture capture;
    operation(capture.completion());
    EXPECT_EQ(capture.count(), 0u) << "completed from within the call";
    return capture;
  }
  Capture chat(const std::string& message, bool awaitingNickname = false,
               std::optional<std::string> liveActivity = std::nullopt,
               std::optional<std::string> phaseLabel = std::nullopt) {
    return start([&](auto done) {
      client().sendChat({}, message, liveActivity, phaseLabel, awaitingNickname, std::nullopt, done);
    });
  }
  // By default the pet fell asleep an hour ago and wakes in an hour. Both times are valid around
  // the fixed clock, so the client has no reason to replace them.
  Capture sleepMessage(const std::string& message, int64_t wakeAtMs = kNowMs + 3'600'000,
                       int64_t sleepAtMs = kNowMs - 3'600'000) {
    return start([&](auto done) { client().sendSleepMessage(message, wakeAtMs, sleepAtMs, done); });
  }
  Capture history(bool isSleeping) {
    return start([&](auto done) { client().syncCloudHistory(isSleeping, done); });
  }
  Capture wake() {
    return start([&](auto done) { client().triggerCloudWakeAndSync(done); });
  }
  // Answers each request as it comes (by path; others get 200 {}), pumping
  // the main queue between. Returns "METHOD path body" in request order.
  std::vector<std::string> drive(const std::map<std::string, Answer>& answers = {}) {
    std::vector<std::string> log;
    main.runUntilIdle();
    // Answering a request can add the next one, so the size is read again on each pass. The limit
    // of 20 ends the loop if a chain keeps asking.
    for (size_t i = 0; i < http->sent.size() && i < 20; ++i) {
      // A copy, because the answer below may append to the sent list and move its elements.
      const net::HttpRequest request = http->sent[i].request;
      std::string path = pathOf(i);
      EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken) << path;
      // A request without a body ends after its path, which is how the GET lines in the expected
      // logs look.
      log.push_back(request.method + " " + path + (request.body ? " " + *request.body : ""));
      auto it = answers.find(path);
      if (it != answers.end()) {
        it->second(*http, i);
      } else {
        http->respond(i, 200, "{}");
      }
      main.runUntilIdle();
    }
    return log;
  }
  // Forgets what the memory holds, between rows of a table.
  void forgetProfile() {
    // Removing a file that does not exist is no error, so this also works before anything has been
    // stored.
    for (const char* name : {kMemoryDatabaseName, kUserProfileName}) std::filesystem::remove(dir.file(name));
  }
};

// These constants are written exactly as drive() logs a request: method, path and, if present, the
// raw body.
const std::string kMe = "GET /api/account/me";
const std::string kGreet = R"(POST /api/chat/greet {"moodOnly":true})";
const std::string kCheck = "POST /api/chat/check {}";
const std::string kMessages = "GET /api/chat/messages";

// ---- The cloud reply ----

TEST_F(CloudChatTest, ReplyRequestCarriesTheCutTextAndThePetState) {
  // The text is cut by characters, not by code points or bytes: 1,400 characters here are 2,800
  // code points. A cut after 1,400 code points would leave just 700 characters.
  std::string longText = repeat("e\xCC\x81", 2000);  // 2,000 characters of two code points each
  Capture capture = chat("  " + longText + "\n", true, std::string(" 在窗台晒太阳 \n"), std::string(" \t "));
  ASSERT_EQ(http->sent.size(), 1u);
  const auto& request = http->sent[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(pathOf(0), "/api/chat/reply");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
  Json sent = body();
  // The id differs on each run, so its form is checked first and it is then removed to let the
  // rest be compared as a whole. An unknown nickname is sent as an empty string, while the blank
  // phase label is left out of petState.
  ASSERT_TRUE(sent["id"].is_string());
  EXPECT_TRUE(isLowercaseUuid4(sent["id"].get<std::string>())) << sent["id"];
  sent.erase("id");
  EXPECT_EQ(sent, (Json{{"text", repeat("e\xCC\x81", 1400)},
                        {"awaitingNickname", true},
                        {"userNickname", ""},
                        {"petState", {{"localTime", "06:13"}, {"liveActivity", "在窗台晒太阳"}}}}));

  // Now the live activity is missing and the phase label present. The first request is still
  // unanswered, so this one has index 1, and it must carry an id of its own.
  Capture second = chat("在吗", false, std::nullopt, std::string("午后"));
  ASSERT_EQ(http->sent.size(), 2u);
  EXPECT_EQ(body(1)["petState"], (Json{{"localTime", "06:13"}, {"phaseLabel", "午后"}}));
  EXPECT_NE(body(1)["id"], body(0)["id"]);
}

TEST_F(CloudChatTest, ReplyAnswers) {
  const std::string serverError = "Vobbin暂时没回复上来（HTTP 500），稍后再试吧。";
  // A non-blank text nickname from the service is trimmed, reported and stored; otherwise the
  // local one stands. Failures report the nickname even when it is empty, successes leave it out.
  // A timeout or lost connection has no code, whereas an unusable answer falls back to cloud_error
  // unless the service names a code as text. Status 200 alone is not enough: the reply must be
  // non-blank text.
  struct Row {
    const char* name;
    std::string known;  // the local nickname before the turn
    Answer answer;
    Json expected;
    std::string storedAfter;
    bool sessionKept = true;
  } rows[] = {
      {"timeout", "阿福", failure(net::urlerror::kTimedOut),
       {{"ok", false}, {"userNickname", "阿福"}, {"error", "Vobbin想得有点久超时了，稍后再试一次吧。"}}, "阿福"},
      {"offline", "", failure(net::urlerror::kNotConnectedToInternet),
       {{"ok", false}, {"userNickname", ""}, {"error", "连不上Vobbin云端服务，请检查网络。"}}, ""},
      {"usable reply, kept as received", "", reply(200, R"({"reply":" 在呢～ "})"),
       {{"ok", true}, {"reply", " 在呢～ "}}, ""},
      {"reply with the known nickname", "阿福", reply(200, R"({"reply":"在呢"})"),
       {{"ok", true}, {"reply", "在呢"}, {"userNickname", "阿福"}}, "阿福"},
      {"new service nickname", "阿福", reply(200, R"({"reply":"在呢","userNickname":" 小鱼 "})"),
       {{"ok", true}, {"reply", "在呢"}, {"userNickname", "小鱼"}}, "小鱼"},
      {"equal service nickname", "阿福", reply(200, R"({"reply":"在呢","userNickname":"阿福"})"),
       {{"ok", true}, {"reply", "在呢"}, {"userNickname", "阿福"}}, "阿福"},
      {"empty service nickname", "阿福", reply(200, R"({"reply":"在呢","userNickname":"  "})"),
       {{"ok", true}, {"reply", "在呢"}, {"userNickname", "阿福"}}, "阿福"},
      {"nickname of the wrong type", "", reply(200, R"({"reply":"在呢","userNickname":7})"),
       {{"ok", true}, {"reply", "在呢"}}, ""},
      {"blank reply", "阿福", reply(200, R"({"reply":" \n "})"),
       {{"ok", false}, {"code", "cloud_error"}, {"userNickname", "阿福"},
        {"error", "Vobbin暂时没回复上来（HTTP 200），稍后再试吧。"}}, "阿福"},
      {"reply not text", "", reply(200, R"({"reply":["在呢"]})"),
       {{"ok", false}, {"code", "cloud_error"}, {"userNickname", ""},
        {"error", "Vobbin暂时没回复上来（HTTP 200），稍后再试吧。"}}, ""},
      {"200 that is not an object", "", reply(200, R"(["在呢"])"),
       {{"ok", false}, {"code", "cloud_error"}, {"userNickname", ""},
        {"error", "Vobbin暂时没回复上来（HTTP 200），稍后再试吧。"}}, ""},
      {"401", "阿福", reply(401, ""),
       {{"ok", false}, {"code", "session_invalid"}, {"userNickname", "阿福"}, {"error", kSessionInvalid}}, "阿福",
       false},
      {"401 with the service's text", "", reply(401, R"({"error":"账号已停用"})"),
       {{"ok", false}, {"code", "session_invalid"}, {"userNickname", ""}, {"error", "账号已停用"}}, "", false},
      {"500 with code and error", "", reply(500, R"({"code":"update_required","error":"请先升级Vobbin"})"),
       {{"ok", false}, {"code", "update_required"}, {"userNickname", ""}, {"error", "请先升级Vobbin"}}, ""},
      {"500 without them", "", reply(500, R"({"code":5,"error":null})"),
       {{"ok", false}, {"code", "cloud_error"}, {"userNickname", ""}, {"error", serverError}}, ""},
      {"3xx is a status like any other", "", reply(302, ""),
       {{"ok", false}, {"code", "cloud_error"}, {"userNickname", ""},
        {"error", "Vobbin暂时没回复上来（HTTP 302），稍后再试吧。"}}, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing makes this row's request index 0 again.
    http->sent.clear();
    forgetProfile();
    // A 401 row ends the session, so each row signs in anew. The known nickname is saved after
    // forgetProfile(), which would otherwise delete it.
    signIn();
    if (!row.known.empty()) memory().saveUserNickname(row.known);
    Capture capture = chat("你好");
    ASSERT_EQ(http->sent.size(), 1u);
    row.answer(*http, 0);
    // The answer has arrived but the main queue has not run, so the completion must still be
    // waiting.
    EXPECT_EQ(capture.count(), 0u);
    main.runUntilIdle();
    EXPECT_EQ(capture.only(), row.expected);
    EXPECT_EQ(memory().loadUserProfile().nickname, row.storedAfter);
    EXPECT_EQ(client().hasCloudSession(), row.sessionKept);
  }
}

// A single reply still reaches its caller without the client, including the service's nickname.
// The chained operations behave differently and call no completion once the client is gone.
TEST_F(CloudChatTest, ReplyStillCompletesWhenTheClientIsGone) {
  Capture capture = chat("你好");
  resetClient();
  http->respond(0, 200, R"({"reply":"在呢","userNickname":"小鱼"})");
  main.runUntilIdle();
  EXPECT_EQ(capture.only(), (Json{{"ok", true}, {"reply", "在呢"}, {"userNickname", "小鱼"}}));
}

// ---- Messages left while the pet sleeps ----

TEST_F(CloudChatTest, SleepMessageSignedOutGoesToTheLocalQueue) {
  client().clearCloudSession();
  memory().saveUserNickname("阿福");

  // Blank text is refused before the queue is touched.
  Capture blank = sleepMessage(" \n\t ");
  main.runUntilIdle();
  EXPECT_EQ(blank.only(), (Json{{"ok", false}, {"error", "先输入想给Vobbin留的话吧。"}}));
  EXPECT_TRUE(memory().loadLocalSleepQueue().empty());

  Capture queued = sleepMessage("  晚安 \n");
  main.runUntilIdle();
  auto queue = memory().loadLocalSleepQueue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].content, "晚安");
  // The messageId is the id of the queued entry, so the caller can tell which one is its own.
  EXPECT_EQ(queued.only(),
            (Json{{"ok", true}, {"queued", true}, {"messageId", queue[0].id}, {"userNickname", "阿福"}}));

  // Starts at 1 because 晚安 already takes one place. The loop fills the queue exactly to its limit,
  // and the next message must be refused.
  for (int i = 1; i < kSleepQueueLimit; ++i) ASSERT_TRUE(memory().enqueueLocalSleepMessage("m").ok);
  Capture full = sleepMessage("还有一句");
  main.runUntilIdle();
  EXPECT_EQ(full.only(), (Json{{"ok", false}, {"error", kSleepQueueFullText}}));

  // Frees one place so that the failure below comes from the locked database and not from the full
  // queue.
  memory().clearLocalSleepQueue({queue[0].id});
  WriteLock lock(memory().databasePath());
  // Without a lock really held the message would be stored and the failure not exercised.
  ASSERT_TRUE(lock.locked());
  Capture unstored = sleepMessage("存不下");
  main.runUntilIdle();
  EXPECT_EQ(unstored.only(), (Json{{"ok", false}, {"error", "留言保存失败。"}}));
  EXPECT_TRUE(http->sent.empty()) << "signed out nothing goes to the cloud";
}

TEST_F(CloudChatTest, SleepMessageSetsTheScheduleFirst) {
  // Thirty minutes in milliseconds, the distance from now of the wake time used when the given one
  // is not in the future.
  constexpr int64_t kNap = 1'800'000;
  // A wake time is kept only if it lies after now: kNowMs + 1 stays, while kNowMs itself becomes
  // kNowMs + 1,800,000. A sleep time is kept if it is positive and not after now; 0, -5 and kNowMs
  // + 1 each become kNowMs.
  struct Row {
    const char* name;
    int64_t wakeAtMs, sleepAtMs;
    int64_t wakeAt, sleepAt;
  } rows[] = {
      {"window around now", kNowMs + 7'200'000, kNowMs - 3'600'000, kNowMs + 7'200'000, kNowMs - 3'600'000},
      {"wake in the past", kNowMs - 1, kNowMs - 3'600'000, kNowMs + kNap, kNowMs - 3'600'000},
      {"wake now, sleep 0", kNowMs, 0, kNowMs + kNap, kNowMs},
      {"wake 0, sleep in the future", 0, kNowMs + 1, kNowMs + kNap, kNowMs},
      {"sleep exactly now", kNowMs + 1, kNowMs, kNowMs + 1, kNowMs},
      {"sleep negative", kNowMs + 1, -5, kNowMs + 1, kNowMs},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http->sent.clear();
    Capture capture = sleepMessage("晚安", row.wakeAtMs, row.sleepAtMs);
    ASSERT_EQ(http->sent.size(), 1u) << "the message waits for the schedule's answer";
    EXPECT_EQ(pathOf(0), "/api/account/schedule");
    EXPECT_EQ(body(0), (Json{{"timezone", "Asia/Shanghai"}, {"wakeAt", row.wakeAt}, {"sleepAt", row.sleepAt}}));
    http->fail(0, net::urlerror::kTimedOut);  // a failed schedule does not stop the message
    main.runUntilIdle();
    ASSERT_EQ(http->sent.size(), 2u);
    EXPECT_EQ(pathOf(1), "/api/chat/send");
    EXPECT_EQ(http->sent[1].request.header("Authorization"), "Bearer " + kToken);
    Json sent = body(1);
    EXPECT_EQ(sent["text"], "晚安");
    EXPECT_TRUE(isLowercaseUuid4(sent.value("id", "")));
    // The message carries just its text and id; the times went out with the schedule.
    EXPECT_EQ(sent.size(), 2u);
  }
}

TEST_F(CloudChatTest, SleepMessageAnswers) {
  // Status 200 or 202 means queued, whatever the body says, even an empty one. The nickname is
  // reported on success and on transport failures but not when the service refuses.
  struct Row {
    const char* name;
    Answer answer;
    Json expected;  // "messageId" is added from the request when queued
    bool sessionKept = true;
  } rows[] = {
      {"200", reply(200, ""), {{"ok", true}, {"queued", true}, {"userNickname", "阿福"}}},
      {"202", reply(202, R"({"ok":true})"), {{"ok", true}, {"queued", true}, {"userNickname", "阿福"}}},
      {"401", reply(401, "[]"), {{"ok", false}, {"code", "session_invalid"}, {"error", kSessionInvalid}}, false},
      {"401 with text", reply(401, R"({"error":"请重新激活"})"),
       {{"ok", false}, {"code", "session_invalid"}, {"error", "请重新激活"}}, false},
      {"refusal with code", reply(429, R"({"code":"too_many","error":"留言太多啦"})"),
       {{"ok", false}, {"code", "too_many"}, {"error", "留言太多啦"}}},
      {"other status", reply(404, "not found"),
       {{"ok", false}, {"code", "cloud_error"}, {"error", "留言保存失败（HTTP 404），稍后再试吧。"}}},
      {"timeout", failure(net::urlerror::kTimedOut),
       {{"ok", false}, {"userNickname", "阿福"}, {"error", "网络超时，留言还没发出去，稍后再试一次吧。"}}},
      {"offline", failure(net::urlerror::kCannotConnectToHost),
       {{"ok", false}, {"userNickname", "阿福"}, {"error", "当前离线，留言还没发出去，联网后重试吧。"}}},
  };
  memory().saveUserNickname("阿福");
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    http->sent.clear();
    signIn();
    // The blanks are removed before the cut to 1,400 characters; cutting first would spend two
    // places on the leading spaces.
    Capture capture = sleepMessage("  " + repeat("梦", 2000) + " ");
    // The schedule request gets the default 200 with an empty object, and just the send is
    // answered by the row.
    std::vector<std::string> log = drive({{"/api/chat/send", row.answer}});
    ASSERT_EQ(log.size(), 2u);
    Json sent = body(1);
    EXPECT_EQ(sent["text"], repeat("梦", 1400));
    Json expected = row.expected;
    // The client makes the id itself, so the expected messageId can only be read from the request
    // that went out.
    if (expected.contains("queued")) expected["messageId"] = sent["id"];
    EXPECT_EQ(capture.only(), expected);
    EXPECT_EQ(client().hasCloudSession(), row.sessionKept);
  }
}

// ---- Wake-up and history chains ----

const char* kItems = R"({"messages":[
  {"role":"user","body":"晚安","state":"processing"},
  {"role":"assistant","body":"睡吧","state":"pending"},
  {"role":"user","body":"撤回了","cancelled":1}]})";

TEST_F(CloudChatTest, ChainsRunTheirRequestsInOrder) {
  // The log compares raw body text, so the keys must stand in this alphabetical order. Waking
  // clears the schedule by sending both times as 0.
  const std::string kSchedule0 = R"(POST /api/account/schedule {"sleepAt":0,"timezone":"Asia/Shanghai","wakeAt":0})";
  // The cancelled third item is left out. A user's message still in processing counts as queued
  // and makes hasPendingSleep true; the assistant's pending one does not.
  const Json kRows = Json::array({{{"role", "user"}, {"content", "晚安"}, {"queued", true}, {"state", "processing"}},
                                  {{"role", "assistant"}, {"content", "睡吧"}, {"queued", false}, {"state", "pending"}}});
  // Asleep and history-only accounts skip greet and check. Waking sends the schedule and a check
  // and then runs the whole awake chain, so check appears twice. A 500 from the account request
  // does not stop the chain, but a transport failure or a 401 ends it. A nickname without
  // askedNickname counts as asked; an explicit false is passed on.
  struct Row {
    const char* name;
    std::function<Capture(CloudChatTest&)> start;
    Answer me;
    std::vector<std::string> requests;
    Json expected;
  } rows[] = {
      {"asleep", [](CloudChatTest& t) { return t.history(true); },
       reply(200, R"({"account":{"nickname":"小鱼"}})"), {kMe, kMessages},
       {{"ok", true}, {"messages", kRows}, {"hasPendingSleep", true}, {"userNickname", "小鱼"},
        {"askedNickname", true}, {"historyOnly", false}}},
      {"awake", [](CloudChatTest& t) { return t.history(false); },
       reply(200, R"({"account":{"nickname":"小鱼","askedNickname":false}})"), {kMe, kGreet, kCheck, kMessages},
       {{"ok", true}, {"messages", kRows}, {"hasPendingSleep", true}, {"userNickname", "小鱼"},
        {"askedNickname", false}, {"historyOnly", false}}},
      {"history only", [](CloudChatTest& t) { return t.history(false); },
       reply(200, R"({"account":{"historyOnly":true}})"), {kMe, kMessages},
       {{"ok", true}, {"messages", kRows}, {"hasPendingSleep", true}, {"userNickname", ""},
        {"askedNickname", false}, {"historyOnly", true}}},
      {"me answering 500 goes on", [](CloudChatTest& t) { return t.history(false); },
       reply(500, R"({"error":"busy"})"), {kMe, kGreet, kCheck, kMessages},
       {{"ok", true}, {"messages", kRows}, {"hasPendingSleep", true}, {"userNickname", ""},
        {"askedNickname", false}, {"historyOnly", false}}},
      {"wake", [](CloudChatTest& t) { return t.wake(); }, reply(200, "{}"),
       {kSchedule0, kCheck, kMe, kGreet, kCheck, kMessages},
       {{"ok", true}, {"messages", kRows}, {"hasPendingSleep", true}, {"userNickname", ""},
        {"askedNickname", false}, {"historyOnly", false}}},
      {"me offline", [](CloudChatTest& t) { return t.history(false); }, failure(net::urlerror::kTimedOut), {kMe},
       {{"ok", false}, {"error", "网络异常"}}},
      {"me 401", [](CloudChatTest& t) { return t.wake(); }, reply(401, R"({"error":"x"})"),
       {kSchedule0, kCheck, kMe}, {{"ok", false}, {"code", "session_invalid"}}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    http->sent.clear();
    // The first row stores 小鱼, which would otherwise show up in later rows that expect no
    // nickname.
    forgetProfile();
    signIn();
    Capture capture = row.start(*this);
    // Greet, check and schedule failures are ignored.
    EXPECT_EQ(drive({{"/api/account/me", row.me},
                     {"/api/chat/greet", failure(net::urlerror::kTimedOut)},
                     {"/api/account/schedule", reply(503, "")},
                     {"/api/chat/messages", reply(200, kItems)}}),
              row.requests);
    EXPECT_EQ(capture.only(), row.expected);
  }
  EXPECT_FALSE(client().hasCloudSession()) << "the 401 of me ended the session";
}

// Without a session both chains end before their first request, yet their completions still go
// through the main queue, as start() checks.
TEST_F(CloudChatTest, SignedOutChainsAnswerNotActivated) {
  client().clearCloudSession();
  Capture fromHistory = history(false);
  Capture fromWake = wake();
  main.runUntilIdle();
  EXPECT_EQ(fromHistory.only(), (Json{{"ok", false}, {"code", "not_activated"}}));
  EXPECT_EQ(fromWake.only(), (Json{{"ok", false}, {"code", "not_activated"}}));
  EXPECT_TRUE(http->sent.empty());
}

TEST_F(CloudChatTest, FailedMessagesReadAnswersAnEmptyList) {
  // Only a 200 with a well-formed list is used, and one element that is not an object discards the
  // whole list. The operation still reports ok, because the account part of the chain succeeded.
  struct Row {
    const char* name;
    Answer messages;
  } rows[] = {
      {"transport error", failure(net::urlerror::kNetworkConnectionLost)},
      {"not 200", reply(201, kItems)},
      {"no object", reply(200, "[]")},
      {"an element that is no object", reply(200, R"({"messages":[{"role":"user","body":"a"},"b"]})")},
  };
  memory().saveUserNickname("阿福");
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    http->sent.clear();
    Capture capture = history(true);
    drive({{"/api/chat/messages", row.messages}});
    EXPECT_EQ(capture.only(), (Json{{"ok", true}, {"messages", Json::array()}, {"hasPendingSleep", false},
                                    {"userNickname", "阿福"}, {"askedNickname", false}, {"historyOnly", false}}));
  }
}

TEST(CloudHistoryRows, ItemsBecomeRowsOrAreLeftOut) {
  // Role and body must both be text, but an empty body is kept. True or a number that is non-zero
  // once its fraction is dropped cancels an item: 1.5 and -2 do, 0.5 does not, and neither does
  // the text "1".
  Json items = Json::array({
      Json::object(),
      {{"body", "no role"}},
      {{"role", "user"}},
      {{"role", "user"}, {"body", 3}},
      {{"role", 1}, {"body", "role not text"}},
      {{"role", "user"}, {"body", "c1"}, {"cancelled", 1}},
      {{"role", "user"}, {"body", "ctrue"}, {"cancelled", true}},
      {{"role", "user"}, {"body", "c-2"}, {"cancelled", -2}},
      {{"role", "user"}, {"body", "c1.5"}, {"cancelled", 1.5}},
      {{"role", "user"}, {"body", "c0"}, {"cancelled", 0}, {"state", "pending"}},
      {{"role", "user"}, {"body", "cfalse"}, {"cancelled", false}, {"state", "done"}},
      {{"role", "user"}, {"body", "c\"1\""}, {"cancelled", "1"}, {"state", 7}},
      {{"role", "user"}, {"body", "c0.5"}, {"cancelled", 0.5}},
      {{"role", "assistant"}, {"body", "<b>不是标记</b>"}, {"state", "processing"}},
      {{"role", "system"}, {"body", ""}, {"state", "pending"}},
  });
  // A row has these four keys even when the item had no usable state, which then becomes empty
  // text. Queued needs both the user's role and a state of pending or processing.
  auto row = [](const char* role, const char* content, bool queued, const char* state) {
    return Json{{"role", role}, {"content", content}, {"queued", queued}, {"state", state}};
  };
  std::vector<Json> expected{row("user", "c0", true, "pending"),
                             row("user", "cfalse", false, "done"),
                             row("user", "c\"1\"", false, ""),
                             row("user", "c0.5", false, ""),
                             row("assistant", "<b>不是标记</b>", false, "processing"),
                             row("system", "", false, "pending")};
  EXPECT_EQ(cloudHistoryRows(200, Json{{"messages", items}}), expected);
  // An object in place of the list, a missing list, an unreadable body and a status other than 200
  // each give no rows.
  EXPECT_TRUE(cloudHistoryRows(200, Json{{"messages", Json::object()}}).empty());
  EXPECT_TRUE(cloudHistoryRows(200, Json{{"items", items}}).empty());
  EXPECT_TRUE(cloudHistoryRows(200, std::nullopt).empty());
  EXPECT_TRUE(cloudHistoryRows(500, Json{{"messages", items}}).empty());
}

TEST_F(CloudChatTest, TheAccountReachesTheLocalProfile) {
  // The stored profile and the answer can differ: in the first row the service's false is answered
  // as it is, while storing the nickname marks the local profile as asked. Members of the wrong
  // type count as missing, so a number 1 does not mean asked.
  struct Row {
    const char* name;
    std::string localNickname;
    std::string me;
    UserProfile after;
    std::string answeredNickname;
    bool answeredAsked;
  } rows[] = {
      {"nickname stored", "阿福", R"({"account":{"nickname":"小鱼","askedNickname":false}})", {"小鱼", true}, "小鱼",
       false},
      {"asked flag marked", "", R"({"account":{"askedNickname":true}})", {"", true}, "", true},
      {"local nickname kept", "阿福", R"({"account":{"nickname":"","askedNickname":true}})", {"阿福", true}, "阿福",
       true},
      {"no account object", "", R"({"account":"小鱼"})", {"", false}, "", false},
      {"members of the wrong type", "", R"({"account":{"nickname":5,"askedNickname":1,"historyOnly":"yes"}})",
       {"", false}, "", false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    http->sent.clear();
    forgetProfile();
    if (!row.localNickname.empty()) memory().saveUserNickname(row.localNickname);
    // The sleeping variant keeps the chain short: after the account only the messages are read,
    // and the default empty answer gives none.
    Capture capture = history(true);
    drive({{"/api/account/me", reply(200, row.me)}});
    EXPECT_EQ(memory().loadUserProfile(), row.after);
    EXPECT_EQ(capture.only()["userNickname"], row.answeredNickname);
    EXPECT_EQ(capture.only()["askedNickname"], row.answeredAsked);
  }
}

TEST_F(CloudChatTest, AClientGoneMidChainCallsNoCompletion) {
  // The steps are the number of requests in the chain: schedule and send for a sleep message, four
  // for an awake history, six for a wake-up.
  struct Row {
    const char* name;
    std::function<Capture(CloudChatTest&)> start;
    size_t steps;
  } rows[] = {
      {"sleep message", [](CloudChatTest& t) { return t.sleepMessage("晚安"); }, 2},
      {"history awake", [](CloudChatTest& t) { return t.history(false); }, 4},
      {"wake", [](CloudChatTest& t) { return t.wake(); }, 6},
  };
  for (auto& row : rows) {
    // The client goes away once before each answer of the chain. There is no signIn() between
    // rounds, so the stored session has to outlive the client object.
    for (size_t gone = 0; gone < row.steps; ++gone) {
      SCOPED_TRACE(std::string(row.name) + ", gone before answer " + std::to_string(gone));
      http->sent.clear();
      Capture capture = row.start(*this);
      for (size_t i = 0; i < gone; ++i) {
        ASSERT_EQ(http->sent.size(), i + 1);
        http->respond(i, 200, "{}");
        main.runUntilIdle();
      }
      resetClient();
      // One request more than was answered is under way. Its answer comes after the client is gone
      // and must neither send the next request nor complete.
      ASSERT_EQ(http->sent.size(), gone + 1);
      http->respond(gone, 200, "{}");
      main.runUntilIdle();
      EXPECT_EQ(http->sent.size(), gone + 1) << "no request after the client went away";
      EXPECT_EQ(capture.count(), 0u);
    }
  }
}

// A sign-in made while a request was under way is not undone by that
// request's late 401.
TEST_F(CloudChatTest, A401DeletesOnlyTheSessionItWasRefused) {
  const std::string newer(48, 'n');
  struct Row {
    const char* name;
    std::function<Capture(CloudChatTest&)> start;
    // Earlier requests are answered 200 first. For the sleep message that is the schedule, so the
    // 401 meets the send at index 1.
    size_t refused;  // the request answered 401
    Json expected;
  } rows[] = {
      {"reply", [](CloudChatTest& t) { return t.chat("你好"); }, 0,
       {{"ok", false}, {"code", "session_invalid"}, {"userNickname", ""}, {"error", kSessionInvalid}}},
      {"sleep message", [](CloudChatTest& t) { return t.sleepMessage("晚安"); }, 1,
       {{"ok", false}, {"code", "session_invalid"}, {"error", kSessionInvalid}}},
      {"account", [](CloudChatTest& t) { return t.history(true); }, 0, {{"ok", false}, {"code", "session_invalid"}}},
  };
  for (auto& row : rows) {
    for (bool signedInAgain : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (signedInAgain ? ", signed in again" : ""));
      http->sent.clear();
      signIn();
      Capture capture = row.start(*this);
      for (size_t i = 0; i < row.refused; ++i) {
        http->respond(i, 200, "{}");
        main.runUntilIdle();
      }
      ASSERT_EQ(http->sent.size(), row.refused + 1);
      // The new session is saved while the old token's request is still open, so the 401 below
      // belongs to a session that is no longer the stored one.
      if (signedInAgain) {
        ASSERT_TRUE(Access::saveCloudSession(client(), newer, "account-2"));
      }
      http->respond(row.refused, 401, "");
      main.runUntilIdle();
      // The caller is told session_invalid either way; only the stored session differs. It is
      // removed if it is the refused one and kept if a newer sign-in has replaced it.
      EXPECT_EQ(capture.only(), row.expected);
      EXPECT_EQ(client().loadCloudSession(),
                signedInAgain ? std::optional(CloudSession{newer, "account-2"}) : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vobbin::chat
