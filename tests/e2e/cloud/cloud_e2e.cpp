// The cloud chat end to end: the built bundle signed in (a session file in
// its data folder) with the cloud service at a loopback TLS stand-in. The
// pet page's own rhythm is kept awake by the companion file; the night lock
// comes from the statuses the self-test scripts post.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "chat/memory_db.h"
#include "common/json.h"
#include "e2e/pages/pages_rig.h"

namespace vobbin::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kToken(48, 'C');

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writePrivate(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return ::chmod(path.c_str(), 0600) == 0;
}

Json bodyOf(const Received& r) {
  auto body = parseJson(r.body);
  return body ? *body : Json();
}

bool isLowerUuid4(const Json& id) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return id.is_string() && std::regex_match(id.get<std::string>(), uuid);
}

// What the stand-in plays: the account, one earlier history item, the
// reply and the accepted message; every other call answers an empty object.
std::pair<int, std::string> cloudService(const Received& r) {
  if (r.path == "/api/account/me") {
    return {200, R"({"account":{"id":"e2e-account","nickname":"Cloudy","askedNickname":true}})"};
  }
  if (r.path == "/api/chat/messages") {
    return {200, R"({"messages":[{"role":"assistant","body":"earlier words from the cloud","state":"done"}]})"};
  }
  if (r.path == "/api/chat/reply") return {200, R"({"reply":"Meow from the cloud, 喵","userNickname":"Cloudy"})"};
  if (r.path == "/api/chat/send") return {202, R"({"ok":true})"};
  return {200, "{}"};
}

// The calls of the chat chains ("METHOD path"), in the order received;
// presence and update checks are left out.
std::vector<std::string> chatCalls(const std::vector<Received>& log) {
  std::vector<std::string> calls;
  for (const auto& r : log) {
    if (r.path.rfind("/api/chat/", 0) == 0 || r.path == "/api/account/me" || r.path == "/api/account/schedule") {
      calls.push_back(r.method + " " + r.path);
    }
  }
  return calls;
}

std::vector<Received> callsTo(const std::vector<Received>& log, const std::string& path) {
  std::vector<Received> out;
  for (const auto& r : log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

class CloudEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ready()) << "certificates, stand-ins or openbox";
    rig.cloud().setAnswer(cloudService);
    Json session = {{"schemaVersion", 1},
                    {"token", kToken},
                    {"accountId", "e2e-account"},
                    {"apiBaseUrl", rig.cloud().baseUrl()},
                    {"updatedAt", 0}};
    ASSERT_TRUE(writePrivate(rig.dataDir() + "/cloud-session.json", session.dump(2)));
    // The harness runs at about noon local time: the page's own night is far.
    Json companion = {{"schemaVersion", 1},
                      {"config", {{"name", "Vobbin"}, {"sleepAt", "03:00"}, {"wakeAt", "04:00"}, {"scale", 1}}},
                      {"life", {{"visits", 1}}}};
    ASSERT_TRUE(writePrivate(rig.dataDir() + "/companion.json", companion.dump()));
    // Known by another name here, so that the chat page asks for none.
    MemoryDatabase(rig.dataDir()).saveUserNickname("Tester");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- application stderr ---\n" << rig.standardError() << "\n";
  }

  // Every chat call carries the session and the version; a POST says JSON.
  void expectCloudFrame(const std::vector<Received>& log) {
    for (const auto& r : log) {
      if (chatCalls({r}).empty()) continue;
      SCOPED_TRACE(r.method + " " + r.path);
      EXPECT_EQ(r.authorization, std::optional<std::string>("Bearer " + kToken));
      EXPECT_EQ(r.header("X-Vobbin-Version"), std::optional<std::string>(VOBBIN_VERSION));
      if (r.method == "GET") {
        EXPECT_EQ(r.body, "");
      } else {
        EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
      }
    }
  }

  // The text the chat page shows, copied from it through the clipboard.
  // Focus goes from the message field to the send button and back.
  std::string chatPageText() { return rig.pageText(chatWin, {"Tab", "ctrl+a", "ctrl+c", "shift+Tab"}); }
  bool chatPageShows(const std::string& words) {
    return PagesRig::waitUntil([&] { return chatPageText().find(words) != std::string::npos; }, 10s);
  }
  bool cloudGot(const std::string& path) {
    return PagesRig::waitUntil([&] { return !callsTo(rig.cloud().received(), path).empty(); }, 15s);
  }

  PagesRig rig{VOBBIN_APP};
  std::string chatWin;
};

TEST_F(CloudEndToEnd, TheEndOfTheNightLockWakesTheCloudAndReadsItsHistory) {
  ASSERT_TRUE(rig.launch(readText(VOBBIN_NIGHT_LOCK_SCRIPT)));
  auto output = rig.finish(40s);
  ASSERT_TRUE(output);
  auto night = parseJson(*output);
  ASSERT_TRUE(night && night->is_object()) << *output;

  auto log = rig.cloud().received();
  EXPECT_EQ(chatCalls(log), (std::vector<std::string>{"POST /api/account/schedule", "POST /api/account/schedule",
                                                       "POST /api/chat/check", "GET /api/account/me",
                                                       "POST /api/chat/greet", "POST /api/chat/check",
                                                       "GET /api/chat/messages"}));
  expectCloudFrame(log);
  auto schedules = callsTo(log, "/api/account/schedule");
  ASSERT_EQ(schedules.size(), 2u);
  Json begun = bodyOf(schedules[0]);
  EXPECT_EQ(begun["wakeAt"], (*night)["sleepWakeAt"]);
  EXPECT_EQ(begun["sleepAt"], (*night)["sleepSinceAt"]);
  EXPECT_TRUE(begun["timezone"].is_string() && !begun["timezone"].get<std::string>().empty()) << begun.dump();
  Json ended = bodyOf(schedules[1]);
  EXPECT_EQ(ended["wakeAt"], 0);
  EXPECT_EQ(ended["sleepAt"], 0);
  for (const auto& check : callsTo(log, "/api/chat/check")) EXPECT_EQ(bodyOf(check), Json::object());
  auto greets = callsTo(log, "/api/chat/greet");
  ASSERT_EQ(greets.size(), 1u);
  EXPECT_EQ(bodyOf(greets[0]), Json::parse(R"({"moodOnly":true})"));
}

TEST_F(CloudEndToEnd, TypedMessagesGoToTheCloudAwakeAndAsleep) {
  ASSERT_TRUE(rig.launch(readText(VOBBIN_CHAT_TURNS_SCRIPT)));
  auto chatWindow = rig.waitForWindow("^和Vobbin聊天$", 30s);
  ASSERT_TRUE(chatWindow);
  chatWin = *chatWindow;
  // The opened page read the cloud history.
  ASSERT_TRUE(cloudGot("/api/chat/messages"));
  ASSERT_TRUE(chatPageShows("earlier words from the cloud"));

  // Awake: a chat turn answered by the cloud.
  ASSERT_TRUE(rig.activate(chatWin));
  ASSERT_TRUE(rig.type("hello cloud"));
  ASSERT_TRUE(rig.key({"Return"}));
  ASSERT_TRUE(cloudGot("/api/chat/reply"));
  ASSERT_TRUE(chatPageShows("Meow from the cloud, 喵"));
  Json turn = bodyOf(callsTo(rig.cloud().received(), "/api/chat/reply").at(0));
  EXPECT_TRUE(isLowerUuid4(turn["id"])) << turn.dump();
  EXPECT_EQ(turn["text"], "hello cloud");
  EXPECT_EQ(turn["awaitingNickname"], false);
  EXPECT_EQ(turn["userNickname"], "Cloudy") << "the account's nickname replaced the local one";
  EXPECT_EQ(turn["petState"]["liveActivity"], "typing in the e2e test");
  EXPECT_TRUE(std::regex_match(turn["petState"].value("localTime", ""), std::regex("([01][0-9]|2[0-3]):[0-5][0-9]")))
      << turn.dump();
  EXPECT_EQ(turn.size(), 5u) << "no history and no reminder context: " << turn.dump();

  // The script's status begins the night lock: the schedule goes out.
  ASSERT_TRUE(cloudGot("/api/account/schedule"));
  Json night = bodyOf(callsTo(rig.cloud().received(), "/api/account/schedule").at(0));
  ASSERT_TRUE(night["wakeAt"].is_number_integer() && night["sleepAt"].is_number_integer()) << night.dump();
  EXPECT_GT(night["wakeAt"].get<int64_t>(), night["sleepAt"].get<int64_t>());
  EXPECT_GT(night["sleepAt"].get<int64_t>(), 0);

  // Asleep: the typed message is left with the cloud after the schedule.
  ASSERT_TRUE(rig.activate(chatWin));
  ASSERT_TRUE(rig.type("good night cloud"));
  ASSERT_TRUE(rig.key({"Return"}));
  ASSERT_TRUE(cloudGot("/api/chat/send"));
  ASSERT_TRUE(chatPageShows("醒来后会回复你的留言"));
  auto log = rig.cloud().received();
  auto calls = chatCalls(log);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"POST /api/account/schedule", "POST /api/chat/send"}));
  auto schedules = callsTo(log, "/api/account/schedule");
  ASSERT_EQ(schedules.size(), 2u) << "the night lock's and the message's";
  Json window = bodyOf(schedules[1]);
  EXPECT_EQ(window["wakeAt"], night["wakeAt"]) << "the window of the status, both still valid";
  EXPECT_EQ(window["sleepAt"], night["sleepAt"]);
  Json left = bodyOf(callsTo(log, "/api/chat/send").at(0));
  EXPECT_TRUE(isLowerUuid4(left["id"])) << left.dump();
  EXPECT_NE(left["id"], turn["id"]);
  EXPECT_EQ(left["text"], "good night cloud");
  EXPECT_EQ(left.size(), 2u) << left.dump();
  expectCloudFrame(log);
}

}  // namespace
}  // namespace vobbin::e2e
