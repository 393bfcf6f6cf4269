// Cloud chat through the real HTTP layer to a loopback TLS server that plays
// the cloud service with scripted answers and keeps a log of requests. The
// client trusts the server's CA only through the self-test seam.
#include <atomic>
#include <map>
#include <mutex>
#include <regex>

#include "integration/chat_client/client_fixture.h"
#include "common/text.h"

namespace vobbin::chat {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::LoopbackServer;
using testing::ReceivedRequest;

// Drives the chat client's cloud operations over real TLS and checks both ends: the JSON given to
// the completion and the requests the server logged. SetUp prepares the fake process, the bundle
// version and the session file before a client exists. A test scripts answers by path, then run()
// creates a client if there is none, starts the operation and pumps the main queue until the
// completion fills a shared slot. Tests that need a shorter limit or must act mid-request call
// makeClient() themselves.
const std::string kToken(48, 'c');
// 1700000000.5 s: 06:13 in Shanghai.
constexpr int64_t kNowMs = 1'700'000'000'500;

std::string sessionFile(const std::string& token) { return Json{{"token", token}, {"accountId", "acct"}}.dump(); }

// The cloud service: answers by path (200 {} for the rest); a handler may
// take over a path to hold or delay its answer.
class ScriptedCloud {
 public:
  using Handler = std::function<void(Connection&)>;
  explicit ScriptedCloud(const testing::TestCertificates& certs)
      : server_([this](Connection& c, const ReceivedRequest& r) { answer(c, r); }, &certs) {}

  // Answers are keyed by the exact request target without the method, and a second script for the
  // same path replaces the first.
  void script(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = [status, body](Connection& c) { c.respond(status, {{"Content-Type", "application/json"}}, body); };
  }
  void script(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(handler);
  }
  std::string url() const { return server_.url(""); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  void answer(Connection& c, const ReceivedRequest& r) {
    // The handler is copied under the lock but run after it is released. A handler may hold its
    // answer for seconds, and keeping the lock would block script() and other requests meanwhile.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (auto it = answers_.find(r.target); it != answers_.end()) handler = it->second;
    }
    if (handler) return handler(c);
    c.respond(200, {{"Content-Type", "application/json"}}, "{}");
  }

  std::mutex mutex_;
  std::map<std::string, Handler> answers_;
  // Declared last, so it is built after the mutex and map its callback uses and destroyed before
  // them.
  LoopbackServer server_;
};

class CloudRoundTrip : public ClientRoundTrip {
 protected:
  void SetUp() override {
    ClientRoundTrip::SetUp();
    // Must stay the last argument pushed, since one test removes it with pop_back().
    process.args.push_back("--self-test");
    process.env["VOBBIN_TEST_CA_FILE"] = certs.caFile();
    process.env["VOBBIN_CLOUD_BASE_URL"] = cloud.url();
    bundle.info["CFBundleShortVersionString"] = "3.1.0";
    dir.write(kCloudSessionFileName, sessionFile(kToken));
  }
  // The CA comes through the self-test seam; the task limit may be shortened.
  EvoLinkChatClient& makeClient(double resourceTimeout = 0) {
    return ClientRoundTrip::makeClient(
        [resourceTimeout](net::SessionConfig& config) {
          // Zero keeps the client's own limit.
          if (resourceTimeout > 0) config.resourceTimeout = resourceTimeout;
        },
        [] { return kNowMs / 1000.0; });
  }
  using Start = std::function<void(EvoLinkChatClient&, EvoLinkChatClient::Completion)>;
  // Runs one operation to its completion, pumping the main queue (bounded).
  Json run(const Start& start) {
    // An existing client is kept, so profile and session state carry over from one run() to the
    // next within a test.
    if (!client) makeClient();
    // The slot is shared with the completion, so a late answer after await() has given up still
    // writes to live memory.
    auto slot = std::make_shared<std::optional<Json>>();
    start(*client, [slot](Json result) { *slot = std::move(result); });
    return await(slot);
  }
  static Start chat(std::string message, std::optional<std::string> liveActivity = std::nullopt) {
    return [=](EvoLinkChatClient& c, auto done) {
      c.sendChat({}, message, liveActivity, std::string("夜里"), false, std::nullopt, done);
    };
  }
  static Start sleepMessage(std::string message) {
    return [=](EvoLinkChatClient& c, auto done) {
      // Wake time is one hour after the fixed clock and sleep time ten minutes before it:
      // 1700003600500 and 1699999400500.
      c.sendSleepMessage(message, kNowMs + 3'600'000, kNowMs - 600'000, done);
    };
  }

  ScriptedCloud cloud{certs};
};

TEST_F(CloudRoundTrip, HeadersAndBodies) {
  cloud.script("/api/chat/reply", 200, R"({"reply":"喵～","userNickname":"小鱼"})");
  cloud.script("/api/chat/send", 202, "{}");
  std::string many;
  // 2000 characters exceed the 1400 that are sent. Each takes three bytes in UTF-8, so a cut by
  // bytes would give a different text.
  for (int i = 0; i < 2000; ++i) many += "喵";

  EXPECT_EQ(run(chat("  " + many + "\n", std::string(" 打盹 "))),
            (Json{{"ok", true}, {"reply", "喵～"}, {"userNickname", "小鱼"}}));
  Json queued = run(sleepMessage("晚安"));
  EXPECT_EQ(queued["ok"], true);
  EXPECT_EQ(queued["userNickname"], "小鱼") << "the reply's nickname reached the profile";
  Json history = run([](EvoLinkChatClient& c, auto done) { c.syncCloudHistory(true, done); });
  EXPECT_EQ(history["ok"], true);

  auto seen = cloud.requests();
  // One request for the reply, two for the sleep message (schedule, then send) and two for the
  // history sync.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.header("X-Vobbin-Version"), "3.1.0");
    // Requests without a body must carry no Content-Type at all, which the empty optional stands
    // for.
    EXPECT_EQ(r.header("Content-Type"), r.method == "POST" ? std::optional<std::string>("application/json")
                                                           : std::nullopt);
  }
  // The pattern requires version 4 in the third group and a variant digit of 8, 9, a or b in the
  // fourth, all in lower case.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

  EXPECT_EQ(seen[0].target, "/api/chat/reply");
  Json reply = parseJson(seen[0].body).value_or(Json());
  ASSERT_TRUE(reply["id"].is_string());
  EXPECT_TRUE(std::regex_match(reply["id"].get<std::string>(), uuid)) << reply["id"];
  // The id differs on each run, so it is checked by shape and removed. The rest is compared whole,
  // and an extra field would fail the test.
  reply.erase("id");
  EXPECT_EQ(reply, (Json{{"text", graphemePrefix(many, 1400)},
                         {"awaitingNickname", false},
                         {"userNickname", ""},
                         {"petState", {{"localTime", "06:13"}, {"liveActivity", "打盹"}, {"phaseLabel", "夜里"}}}}));

  EXPECT_EQ(seen[1].target, "/api/account/schedule");
  EXPECT_EQ(parseJson(seen[1].body),
            (Json{{"timezone", "Asia/Shanghai"}, {"wakeAt", kNowMs + 3'600'000}, {"sleepAt", kNowMs - 600'000}}));
  EXPECT_EQ(seen[2].target, "/api/chat/send");
  Json sent = parseJson(seen[2].body).value_or(Json());
  EXPECT_TRUE(std::regex_match(sent.value("id", ""), uuid));
  // The id handed back to the caller must be the one the server received.
  EXPECT_EQ(queued["messageId"], sent["id"]);
  EXPECT_EQ(sent["text"], "晚安");

  EXPECT_EQ(seen[3].method + " " + seen[3].target, "GET /api/account/me");
  EXPECT_EQ(seen[3].body, "");
  EXPECT_EQ(seen[4].method + " " + seen[4].target, "GET /api/chat/messages");
}

TEST_F(CloudRoundTrip, TheChainsInOrder) {
  cloud.script("/api/account/me", 200, R"({"account":{"nickname":"小鱼"}})");
  // A failed greeting must not break the chain: the second check and the message fetch still
  // follow, and the result is still ok.
  cloud.script("/api/chat/greet", 500, "oops");
  // The second message has no state, which comes out as an empty string and not queued. The
  // pending one sets both `queued` and `hasPendingSleep`.
  cloud.script("/api/chat/messages", 200, R"({"messages":[
    {"role":"user","body":"晚安","state":"pending"},
    {"role":"assistant","body":"早呀","cancelled":0}]})");
  Json woken = run([](EvoLinkChatClient& c, auto done) { c.triggerCloudWakeAndSync(done); });
  EXPECT_EQ(woken, (Json{{"ok", true},
                         {"messages",
                          {{{"role", "user"}, {"content", "晚安"}, {"queued", true}, {"state", "pending"}},
                           {{"role", "assistant"}, {"content", "早呀"}, {"queued", false}, {"state", ""}}}},
                         {"hasPendingSleep", true},
                         {"userNickname", "小鱼"},
                         {"askedNickname", true},
                         {"historyOnly", false}}));
  EXPECT_EQ(cloud.targets(), (std::vector<std::string>{"POST /api/account/schedule", "POST /api/chat/check",
                                                       "GET /api/account/me", "POST /api/chat/greet",
                                                       "POST /api/chat/check", "GET /api/chat/messages"}));
  auto seen = cloud.requests();
  // No sleep message was sent in this test, so both times go out as 0.
  EXPECT_EQ(parseJson(seen[0].body), (Json{{"timezone", "Asia/Shanghai"}, {"wakeAt", 0}, {"sleepAt", 0}}));
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[3].body, R"({"moodOnly":true})");
  EXPECT_EQ(client->loadUserProfile().nickname, "小鱼");

  Json asleep = run([](EvoLinkChatClient& c, auto done) { c.syncCloudHistory(true, done); });
  EXPECT_EQ(asleep["hasPendingSleep"], true);
  auto targets = cloud.targets();
  // The server log is cumulative: the first six entries belong to the wake chain, and the plain
  // sync adds just these two.
  EXPECT_EQ(std::vector<std::string>(targets.begin() + 6, targets.end()),
            (std::vector<std::string>{"GET /api/account/me", "GET /api/chat/messages"}));
}

TEST_F(CloudRoundTrip, A401DeletesTheSessionItRefused) {
  // The schedule call before it gets the default 200, so the refusal comes from the send itself.
  cloud.script("/api/chat/send", 401, R"({"error":"登录过期"})");
  EXPECT_EQ(run(sleepMessage("晚安")), (Json{{"ok", false}, {"code", "session_invalid"}, {"error", "登录过期"}}));
  EXPECT_FALSE(dir.read(kCloudSessionFileName)) << "the refused session file is deleted";
}

TEST_F(CloudRoundTrip, ANewerSessionSurvivesAStale401) {
  // Atomic because the test thread sets it while the server's handler is polling it.
  std::atomic<bool> release = false;
  cloud.script("/api/account/me", [&release](Connection& c) {
    // Holds the answer for up to about 5 seconds (500 pauses of 10 ms), and gives up without
    // answering if a pause reports failure.
    for (int i = 0; i < 500 && !release; ++i) {
      if (!c.pause(10ms)) return;
    }
    c.respond(401, {}, "");
  });
  makeClient();
  auto slot = std::make_shared<std::optional<Json>>();
  // Started by hand because run() would wait for the completion, and the session has to change
  // before the answer arrives.
  client->syncCloudHistory(false, [slot](Json result) { *slot = std::move(result); });
  // The request must have reached the server with the old token before the file is replaced,
  // otherwise the client could send the newer one and the 401 would not be stale.
  for (int i = 0; i < 500 && cloud.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cloud.targets(), (std::vector<std::string>{"GET /api/account/me"}));

  // Signed in again while the old request was under way.
  const std::string newer(48, 'n');
  dir.write(kCloudSessionFileName, sessionFile(newer));
  release = true;
  EXPECT_EQ(await(slot), (Json{{"ok", false}, {"code", "session_invalid"}}));
  // The caller still hears session_invalid, but the file holds a different token from the refused
  // one and must be left alone.
  EXPECT_EQ(client->loadCloudSession(), (CloudSession{newer, "acct"}));
}

TEST_F(CloudRoundTrip, ARealTimeoutIsWordedAsATimeout) {
  auto slow = [](Connection& c) {
    // Four seconds is well past the one-second limit set below, yet within the 15 seconds await()
    // allows.
    if (c.pause(4s)) c.respond(200, {}, R"({"reply":"太晚了"})");
  };
  cloud.script("/api/chat/reply", slow);
  cloud.script("/api/chat/send", slow);
  makeClient(1.0);
  EXPECT_EQ(run(chat("在吗")),
            (Json{{"ok", false}, {"userNickname", ""}, {"error", "Vobbin想得有点久超时了，稍后再试一次吧。"}}));
  // Here the schedule call is answered at once and the send times out, so the wording speaks of an
  // unsent message.
  EXPECT_EQ(run(sleepMessage("晚安")),
            (Json{{"ok", false}, {"userNickname", ""}, {"error", "网络超时，留言还没发出去，稍后再试一次吧。"}}));
}

TEST_F(CloudRoundTrip, OutsideSelfTestTheTestCAIsNotTrusted) {
  // Removes --self-test before run() creates the client. The CA path stays in the environment,
  // which shows that the variable alone does not make the client trust it.
  process.args.pop_back();
  EXPECT_EQ(run(chat("在吗")),
            (Json{{"ok", false}, {"userNickname", ""}, {"error", "连不上Vobbin云端服务，请检查网络。"}}));
  // A connection failure says nothing about the token, so unlike a 401 it must leave the session
  // in place.
  EXPECT_TRUE(client->hasCloudSession());
  EXPECT_TRUE(cloud.requests().empty()) << "the handshake already failed";
}

}  // namespace
}  // namespace vobbin::chat
