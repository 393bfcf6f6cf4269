// The cloud account: the session file, the request frame, sign-in and the account calls.
#include <sys/stat.h>

#include "chat_client/chat_fixture.h"
#include "support/repeat.h"

namespace vobbin::chat {
namespace {

using test::repeat;

// Exactly the accepted length, so adding or dropping one character makes it invalid.
const std::string kToken(48, 'T');

// With nullopt the "accountId" key is left out altogether, which is a different case from an empty
// string.
std::string sessionFile(const std::string& token, std::optional<std::string> accountId = "acct") {
  Json doc{{"schemaVersion", 1}, {"token", token}};
  if (accountId) doc["accountId"] = *accountId;
  return doc.dump(2);
}

// The length is counted in characters as a reader sees them, not in bytes: 48 times "令" is 144
// bytes and passes. The rows with 47 letters and one odd character have the right length or more
// bytes than needed, so what they test is the kind of character: spaces, controls and broken UTF-8
// are refused.
TEST(CloudToken, OnlyFortyEightPrintableCharactersPass) {
  struct Row {
    std::string token;
    bool ok;
  } rows[] = {
      {kToken, true},
      {repeat("令", 48), true},
      {repeat("e\xCC\x81", 48), true},  // 48 characters of two code points each
      {std::string(47, 'T'), false},
      {std::string(49, 'T'), false},
      {std::string(47, 'T') + " ", false},
      {std::string(47, 'T') + "\t", false},
      {std::string(47, 'T') + "\r", false},
      {std::string(47, 'T') + "\n", false},
      {std::string(47, 'T') + "\x7f", false},
      {std::string(47, 'T') + "\xE3\x80\x80", false},  // ideographic space
      {std::string(47, 'T') + "\xC2\x85", false},      // next line (a control)
      {std::string(47, 'T') + "\xff", false},
  };
  for (const auto& row : rows) EXPECT_EQ(isAcceptableCloudToken(row.token), row.ok) << row.token;
}

// Only the token is required in the file. A missing account id is read as an empty one, and
// anything unusable reads as no session.
TEST_F(ChatClientTest, SessionFileIsReadWithItsCapAndTokenRule) {
  EXPECT_FALSE(client().loadCloudSession());
  dir.write("cloud-session.json", sessionFile(kToken));
  EXPECT_EQ(client().loadCloudSession(), (CloudSession{kToken, "acct"}));
  EXPECT_TRUE(client().hasCloudSession());
  dir.write("cloud-session.json", sessionFile(kToken, std::nullopt));
  EXPECT_EQ(client().loadCloudSession(), (CloudSession{kToken, ""}));

  std::string head = R"({"token":")" + kToken + R"(","pad":")";
  std::string tail = "\"}";
  // The padding brings the file to exactly 16384 bytes, which is still read. The next write is one
  // byte longer and is refused, although its JSON and token are just as good.
  dir.write("cloud-session.json", head + std::string(16384 - head.size() - tail.size(), 'p') + tail);
  EXPECT_TRUE(client().loadCloudSession());
  dir.write("cloud-session.json", head + std::string(16385 - head.size() - tail.size(), 'p') + tail);
  EXPECT_FALSE(client().loadCloudSession());

  // In order: a token one short, 48 characters ending in a space, a token that is a number, JSON
  // that is not an object, and JSON that breaks off.
  for (const std::string& bad : {sessionFile(std::string(47, 'T')), sessionFile(std::string(47, 'T') + " "),
                                 std::string(R"({"token":48})"), std::string("[]"), std::string("{")}) {
    dir.write("cloud-session.json", bad);
    EXPECT_FALSE(client().loadCloudSession()) << bad;
    EXPECT_TRUE(dir.read("cloud-session.json")) << "an invalid file is left in place";
  }
}

TEST_F(ChatClientTest, SessionIsSavedPrivatelyAndOnlyWithAnAcceptableToken) {
  ASSERT_TRUE(Access::saveCloudSession(client(), kToken, "acct-1"));
  auto text = dir.read("cloud-session.json");
  ASSERT_TRUE(text);
  Json expected{{"schemaVersion", 1},
                {"token", kToken},
                {"accountId", "acct-1"},
                {"apiBaseUrl", client().deployment().cloudBaseURL},
                {"updatedAt", int64_t{1'700'000'000'500}}};
  // Comparing the whole text also catches an extra key or a changed indent.
  EXPECT_EQ(*text, expected.dump(2));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("cloud-session.json").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write, since the file holds the
  // token in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This has 48 characters, so only the newline can be the reason for refusal. The refused save
  // must leave the earlier session as it was.
  EXPECT_FALSE(Access::saveCloudSession(client(), std::string(47, 'x') + "\n", "acct-2"));
  EXPECT_EQ(client().loadCloudSession(), (CloudSession{kToken, "acct-1"}));
  client().clearCloudSession();
  EXPECT_FALSE(client().hasCloudSession());
  client().clearCloudSession();  // nothing to delete: no error
}

// Covers what goes into each cloud request and what must stay out: a version that is empty, not a
// string or holds line breaks gives no version header, and the request is still sent.
TEST_F(ChatClientTest, CloudRequestFrame) {
  struct Row {
    // nullopt leaves the key out of the bundle, unlike an empty or numeric value. The row with CR
    // and LF matters because such a value would end its header line and begin another.
    std::optional<Json> version;
    std::optional<std::string> token;
    std::optional<Json> body;
    std::optional<std::string> expectedVersion;
  } rows[] = {
      {Json("2.4.9"), kToken, Json{{"a", 1}}, "2.4.9"},
      {Json(""), std::string(""), std::nullopt, std::nullopt},
      {Json(3), std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, kToken, std::nullopt, std::nullopt},
      {Json("1.0\r\nX-Injected: 1"), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    // Makes index 0 this row's request. The bundle is emptied next, so no version carries over
    // from the row before.
    http->sent.clear();
    bundle.info = Json::object();
    if (row.version) bundle.info["CFBundleShortVersionString"] = *row.version;
    Access::cloudRequest(client(), "POST", "/api/x", row.token, row.body,
                         [](int, std::optional<Json>, std::optional<net::TransportError>) {});
    ASSERT_EQ(http->sent.size(), 1u);
    const auto& request = http->sent[0].request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, client().deployment().cloudBaseURL + "/api/x");
    EXPECT_EQ(request.timeout, 35);
    EXPECT_EQ(request.header("X-Vobbin-Version"), row.expectedVersion);
    // An empty token counts as none, so no "Bearer " without a value is sent. The only non-empty
    // token in the rows is kToken, which is why the expected header can name it.
    bool withToken = row.token && !row.token->empty();
    EXPECT_EQ(request.header("Authorization"), withToken ? std::optional("Bearer " + kToken) : std::nullopt);
    EXPECT_EQ(request.header("Content-Type").has_value(), row.body.has_value());
    EXPECT_EQ(request.body, row.body ? std::optional(row.body->dump()) : std::nullopt);
  }
}

// Covers the four kinds of answer: a status without a body, a JSON object, JSON of another type,
// and a transport failure. None may reach the caller before the main queue runs.
TEST_F(ChatClientTest, CloudRequestAnswersArriveOnTheMainQueue) {
  struct Seen {
    // Starts at a value that cannot be mistaken for the 0 reported after a transport failure.
    int status = -1;
    std::optional<Json> json;
    std::optional<net::TransportError> error;
  };
  // Each request gets its own copy of `record`, and the shared pointer makes them all write to one
  // list.
  auto seen = std::make_shared<std::vector<Seen>>();
  auto record = [seen](int s, std::optional<Json> j, std::optional<net::TransportError> e) {
    seen->push_back({s, std::move(j), std::move(e)});
  };
  for (int i = 0; i < 4; ++i) Access::cloudRequest(client(), "GET", "/api/account/me", kToken, std::nullopt, record);
  http->respond(0, 302, "");
  http->respond(1, 200, R"({"ok":true})");
  http->respond(2, 200, "[1]");
  http->fail(3, net::urlerror::kTimedOut);
  EXPECT_TRUE(seen->empty());
  main.runUntilIdle();
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_EQ((*seen)[0].status, 302);
  EXPECT_FALSE((*seen)[0].json);
  EXPECT_EQ((*seen)[1].json, (Json{{"ok", true}}));
  EXPECT_EQ((*seen)[2].status, 200);
  // An array is valid JSON but not the object a caller expects, so it arrives as no JSON, with the
  // status unchanged.
  EXPECT_FALSE((*seen)[2].json);
  EXPECT_EQ((*seen)[3].status, 0);
  ASSERT_TRUE((*seen)[3].error);
  EXPECT_TRUE((*seen)[3].error->isTimeout());
}

class ActivateTest : public ChatClientTest {
 protected:
  // Runs one sign-in from start to result. The answer is given after the call, when the request is
  // already in `sent`; pass nullptr when no request is expected.
  Json activate(const std::string& code, std::function<void()> answer) {
    Capture capture;
    client().activateCloudAccount(code, capture.completion());
    if (answer) answer();
    // Holds for a blank code too: that refusal is known at once, but it must still wait for the
    // queue.
    EXPECT_EQ(capture.count(), 0u);
    main.runUntilIdle();
    return capture.only();
  }
};

TEST_F(ActivateTest, BlankCodeSendsNothing) {
  EXPECT_EQ(activate(" \n\t ", nullptr), (Json{{"ok", false}, {"error", "请先输入邀请码。"}}));
  EXPECT_TRUE(http->sent.empty());
}

// A 201 is accepted as well as a 200. The code is trimmed before sending, and without an account
// in the answer the nickname and account id are stored as empty.
TEST_F(ActivateTest, AcceptedSignInStoresTheSession) {
  Json result = activate("  INVITE-1 ", [&] { http->respond(0, 201, Json{{"token", kToken}}.dump()); });
  EXPECT_EQ(result, (Json{{"ok", true}, {"cloudActivated", true}, {"userNickname", ""}, {"askedNickname", false}}));
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].request.url, client().deployment().cloudBaseURL + "/api/account/activate");
  // There is no token to send before the sign-in has succeeded.
  EXPECT_FALSE(http->sent[0].request.header("Authorization"));
  EXPECT_EQ(*parseJson(*http->sent[0].request.body),
            (Json{{"code", "INVITE-1"}, {"agreement", "vobbin-beta-2026-11-20-v1"}, {"timezone", "Asia/Shanghai"}}));
  EXPECT_EQ(client().loadCloudSession(), (CloudSession{kToken, ""}));

  Json withAccount = activate("c", [&] {
    // Index 1, because `sent` still holds the request of the first sign-in.
    http->respond(1, 200, Json{{"token", kToken}, {"account", {{"id", "a-7"}, {"nickname", "小明"}}}}.dump());
  });
  EXPECT_EQ(withAccount["userNickname"], "小明");
  // The answer has no such field here; the nickname it brings is enough for the question to count
  // as asked.
  EXPECT_EQ(withAccount["askedNickname"], true);
  EXPECT_EQ(client().loadCloudSession()->accountId, "a-7");
}

// A 200 with an unacceptable token is a refusal too, and names HTTP 200 in its text. The server's
// own code and text are passed on when there are some. Transport failures give a text but no
// "code".
TEST_F(ActivateTest, RefusalsAndFailures) {
  struct Row {
    std::function<void(FakeHttpSession&)> answer;
    Json expected;
  } rows[] = {
      {[](FakeHttpSession& h) { h.respond(0, 200, Json{{"token", std::string(40, 't')}}.dump()); },
       {{"ok", false}, {"code", "activate_failed"}, {"error", "邀请码激活失败（HTTP 200）。"}}},
      {[](FakeHttpSession& h) { h.respond(0, 200, Json{{"token", std::string(47, 't') + "\n"}}.dump()); },
       {{"ok", false}, {"code", "activate_failed"}, {"error", "邀请码激活失败（HTTP 200）。"}}},
      {[](FakeHttpSession& h) { h.respond(0, 403, R"({"code":"code_used","error":"邀请码已被使用"})"); },
       {{"ok", false}, {"code", "code_used"}, {"error", "邀请码已被使用"}}},
      {[](FakeHttpSession& h) { h.respond(0, 302, "moved"); },
       {{"ok", false}, {"code", "activate_failed"}, {"error", "邀请码激活失败（HTTP 302）。"}}},
      {[](FakeHttpSession& h) { h.fail(0, net::urlerror::kTimedOut); },
       {{"ok", false}, {"error", "连接云端超时，请稍后再试。"}}},
      {[](FakeHttpSession& h) { h.fail(0, net::urlerror::kCannotFindHost); },
       {{"ok", false}, {"error", "连不上Vobbin云端服务，请检查网络。"}}},
  };
  for (auto& row : rows) {
    // Each answer addresses request 0, so the earlier rows' requests have to go.
    http->sent.clear();
    EXPECT_EQ(activate("code", [&] { row.answer(*http); }), row.expected);
    EXPECT_FALSE(client().hasCloudSession());
  }
}

TEST_F(ActivateTest, ASessionThatCannotBeSavedIsNoSignIn) {
  // A plain file takes the place of the data folder, so nothing can be written below this path.
  std::string blocked = dir.file("blocked");
  dir.write("blocked", "a file where the data folder should be");
  EvoLinkChatServices services{main, process, bundle, secrets, [this](const net::SessionConfig&) { return http; },
                               [] { return 1.0; }, [] { return 1.0; }, "UTC"};
  auto blockedClient = std::make_shared<EvoLinkChatClient>(blocked, services);
  Capture capture;
  blockedClient->activateCloudAccount("code", capture.completion());
  http->respond(0, 200, Json{{"token", kToken}}.dump());
  main.runUntilIdle();
  // The answer was a 200 with a good token, yet the sign-in fails, because the session could not
  // be stored for later calls.
  EXPECT_EQ(capture.only()["ok"], false);
  EXPECT_EQ(capture.only()["code"], "activate_failed");
  EXPECT_FALSE(blockedClient->hasCloudSession());
}

// First without a session, then with one. Completions must run in both cases, so a caller waiting
// on them is not left hanging.
TEST_F(ChatClientTest, AccountCallsNeedASessionAndSendTheirBodies) {
  bool done = false;
  int reported = 0;
  client().syncCloudSchedule(5, 6, [&] { done = true; });
  client().reportCloudPresence("2026-01-02", 10, [&] { ++reported; });
  client().markCloudAskedNickname();
  client().clearCloudHistory();
  EXPECT_TRUE(http->sent.empty());
  EXPECT_FALSE(done);
  EXPECT_EQ(reported, 0) << "never from within the call";
  main.runUntilIdle();
  EXPECT_TRUE(done) << "the schedule completion runs without a session too";
  EXPECT_EQ(reported, 1) << "so does the presence report's";

  ASSERT_TRUE(Access::saveCloudSession(client(), kToken, "a"));
  done = false;
  reported = 0;
  // Negative times are raised to 0 before sending, and the 100000 seconds below are cut to 90000.
  client().syncCloudSchedule(-5, 0, [&] { done = true; });
  client().reportCloudPresence("2026-01-02", 100000, [&] { ++reported; });
  // Adds 10 where the other adds 1, so the total tells which has run: 10 now, 11 once the first is
  // answered, and 12 if that one ran twice.
  client().reportCloudPresence("2026-01-02", -1, [&] { reported += 10; });
  main.runUntilIdle();
  EXPECT_EQ(reported, 10) << "a negative count sends nothing and completes";
  client().markCloudAskedNickname();
  client().clearCloudHistory();
  struct Expected {
    std::string method, path;
    std::optional<Json> body;
  } expected[] = {
      {"POST", "/api/account/schedule", Json{{"timezone", "Asia/Shanghai"}, {"wakeAt", 0}, {"sleepAt", 0}}},
      {"POST", "/api/account/presence", Json{{"day", "2026-01-02"}, {"seconds", 90000}}},
      {"POST", "/api/account/profile", Json{{"askedNickname", true}}},
      {"DELETE", "/api/chat/history", std::nullopt},
  };
  // Five calls but four requests, as the negative count sends none. The order of sending gives the
  // indexes used below.
  ASSERT_EQ(http->sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& request = http->sent[i].request;
    EXPECT_EQ(request.method, expected[i].method);
    EXPECT_EQ(request.url, client().deployment().cloudBaseURL + expected[i].path);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
    // Compared as parsed JSON, so key order and spacing in the body do not matter.
    EXPECT_EQ(request.body ? parseJson(*request.body) : std::nullopt, expected[i].body) << expected[i].path;
  }
  // Request 0 is the schedule and 1 the presence report. A lost connection and a 503 both have to
  // end in a completion.
  http->fail(0, net::urlerror::kNetworkConnectionLost);
  http->respond(1, 503, "");
  main.runUntilIdle();
  EXPECT_TRUE(done) << "the schedule completion runs after any answer";
  EXPECT_EQ(reported, 11) << "the presence completion runs once, after its answer";
}

// Both conditions are needed: the self-test argument and a variable that is not empty. In a normal
// run the variable alone must change nothing.
TEST_F(ChatClientTest, OnlyASelfTestRunTrustsTheTestCA) {
  struct Row {
    bool selfTest;
    std::optional<std::string> caFile;
    std::string expected;
  } rows[] = {
      {true, "/tmp/test-ca.pem", "/tmp/test-ca.pem"},
      {false, "/tmp/test-ca.pem", ""},
      {true, "", ""},
      {true, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    process.args = {"/opt/Vobbin.app/Contents/MacOS/Vobbin"};
    if (row.selfTest) process.args.push_back("--self-test");
    process.env.erase("VOBBIN_TEST_CA_FILE");
    if (row.caFile) process.env["VOBBIN_TEST_CA_FILE"] = *row.caFile;
    // Cleared so that a path left by the row before cannot pass for this one's.
    sessionConfig = {};
    // The client is dropped at once, so the session must have been opened while it was being made
    // for the settings to be there.
    makeClient();
    EXPECT_EQ(sessionConfig.extraCAFile, row.expected) << row.selfTest << " " << row.caFile.value_or("-");
  }
}

}  // namespace
}  // namespace vobbin::chat
