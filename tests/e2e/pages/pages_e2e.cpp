// The settings and chat pages end to end: the built bundle under Xvfb and
// openbox with real WebKitGTK, driven with xdotool, against loopback TLS
// stand-ins of the gateway and the cloud service. What is typed is ASCII:
// xdotool types other characters through a keymap it changes on the fly,
// which drops some of them on a busy machine.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "chat/memory_db.h"
#include "common/files.h"
#include "common/json.h"
#include "e2e/pages/pages_rig.h"

namespace vobbin::e2e {
namespace {

using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class PagesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ready()) << "certificates, stand-ins or openbox"; }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- application stderr ---\n" << rig.standardError() << "\n";
  }
  // The settings page's tab by its place (Alt+1 … Alt+6), then a control by its access key.
  void settingsKeys(const std::vector<std::string>& keys) {
    ASSERT_TRUE(rig.activate(settingsWin));
    ASSERT_TRUE(rig.key(keys));
  }
  bool fileHolds(const std::string& path, const std::string& text) {
    return PagesRig::waitUntil([&] { return readText(path).find(text) != std::string::npos; }, 8s);
  }
  // A file dialog of that title appears; the path is typed into it.
  void chooseInDialog(const std::string& title, const std::string& path, bool save) {
    auto dialog = rig.waitForWindow("^" + title + "$", 10s);
    ASSERT_TRUE(dialog) << title;
    ASSERT_TRUE(rig.activate(*dialog));
    // The save dialog's name field holds the proposed name, selected; the
    // open dialog takes a typed location after Ctrl+L.
    ASSERT_TRUE(rig.key({save ? "ctrl+a" : "ctrl+l"}));
    ASSERT_TRUE(rig.type(path));
    // A completion the entry offers may take the first Return.
    std::this_thread::sleep_for(400ms);
    auto closed = [&] { return !rig.waitForWindow("^" + title + "$", 0s); };
    for (int press = 0; press < 3 && !closed(); ++press) {
      ASSERT_TRUE(rig.key({"Return"}));
      PagesRig::waitUntil(closed, 3s);
    }
    ASSERT_TRUE(closed()) << title;
  }

  PagesRig rig{VOBBIN_APP};
  std::string settingsWin;
  std::string chatWin;
};

TEST_F(PagesEndToEnd, SettingsAndChatWindowsWorkOnTheirPages) {
  ASSERT_TRUE(rig.launch(readText(VOBBIN_RECORD_SCRIPT)));
  auto settingsWindow = rig.waitForWindow("^Vobbin$", 30s);
  auto chatWindow = rig.waitForWindow("^和Vobbin聊天$", 30s);
  ASSERT_TRUE(settingsWindow && chatWindow);
  settingsWin = *settingsWindow;
  chatWin = *chatWindow;

  // AI chat settings (developer mode): the gateway stand-in and a key.
  // Repeated until the file is written: the page may still be loading.
  const std::string gatewayUrl = rig.gateway().baseUrl();
  const std::string chatConfig = joinPath(rig.dataDir(), "chat-config.json");
  const std::string keyFile = joinPath(rig.dataDir(), "evolink-key.txt");
  // The key is written after the settings file, each synced: wait for both.
  auto keySaved = [&] { return PagesRig::waitUntil([&] { return fileExists(keyFile); }, 8s); };
  bool saved = false;
  for (int attempt = 0; attempt < 4 && !saved; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+5", "alt+u", "ctrl+a"}));
    ASSERT_TRUE(rig.type(gatewayUrl));
    ASSERT_TRUE(rig.key({"alt+k"}));
    ASSERT_TRUE(rig.type("sk-e2e-0123456789"));
    ASSERT_TRUE(rig.key({"Return"}));
    saved = fileHolds(chatConfig, gatewayUrl) && keySaved();
  }
  ASSERT_TRUE(saved) << readText(chatConfig);
  auto config = parseJson(readText(chatConfig));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["baseUrl"], gatewayUrl);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(readText(keyFile), "sk-e2e-0123456789");

  // Previews on the pet: an action, a bubble, the scale, a reminder.
  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+6", "alt+p", "alt+b", "ctrl+a"}));
  ASSERT_TRUE(rig.type("e2e hello"));
  ASSERT_TRUE(rig.key({"Return"}));
  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+2", "alt+z", "Right"}));

  // A reminder typed in, previewed and saved.
  const std::string reminders = joinPath(rig.dataDir(), "reminders.json");
  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+3", "alt+n"}));
  ASSERT_TRUE(rig.type("water"));
  ASSERT_TRUE(rig.key({"Tab"}));
  ASSERT_TRUE(rig.type("15:30"));
  ASSERT_TRUE(rig.key({"Tab"}));
  ASSERT_TRUE(rig.type("time to drink"));
  ASSERT_TRUE(rig.key({"Tab", "space", "alt+s"}));
  ASSERT_TRUE(fileHolds(reminders, "time to drink")) << readText(reminders);
  auto savedReminders = parseJson(readText(reminders));
  ASSERT_TRUE(savedReminders);
  ASSERT_EQ((*savedReminders)["items"].size(), 1u);
  EXPECT_EQ((*savedReminders)["items"][0]["title"], "water");
  EXPECT_EQ((*savedReminders)["items"][0]["time"], "15:30");

  // Export through the real dialog, then import the file back.
  const std::string exported = rig.work("exported.json");
  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+2", "alt+e"}));
  ASSERT_NO_FATAL_FAILURE(chooseInDialog("导出配置", exported, true));
  ASSERT_TRUE(PagesRig::waitUntil([&] { return fileExists(exported); }, 8s));
  const std::string exportedText = readText(exported);
  auto document = parseJson(exportedText);
  ASSERT_TRUE(document && document->is_object());
  EXPECT_EQ(exportedText, document->dump(2)) << "pretty-printed with sorted keys";
  EXPECT_EQ((*document)["schemaVersion"], 1);
  EXPECT_TRUE((*document)["config"].is_object());
  EXPECT_TRUE((*document)["dialogue"].is_object());
  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+o"}));
  ASSERT_NO_FATAL_FAILURE(chooseInDialog("导入配置", exported, false));

  // A typed message reaches the gateway with the page's live activity.
  ASSERT_TRUE(rig.activate(chatWin));
  ASSERT_TRUE(rig.type("hello Vobbin"));
  ASSERT_TRUE(rig.key({"Return"}));
  ASSERT_TRUE(PagesRig::waitUntil([&] { return rig.gateway().count() >= 1; }, 15s));
  auto turn = rig.gateway().received().at(0);
  EXPECT_EQ(turn.path, "/v1/chat/completions");
  EXPECT_EQ(turn.authorization, std::optional<std::string>("Bearer sk-e2e-0123456789"));
  auto request = parseJson(turn.body);
  ASSERT_TRUE(request);
  const Json& messages = (*request)["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_NE(messages[0]["content"].get<std::string>().find("正在端到端测试里敲键盘"), std::string::npos)
      << "the live activity the pet page gave";
  EXPECT_EQ(messages.back()["content"], "hello Vobbin");
  MemoryDatabase memory(rig.dataDir());
  ASSERT_TRUE(PagesRig::waitUntil([&] { return memory.loadLocalChatHistory().size() >= 2; }, 8s));
  auto history = memory.loadLocalChatHistory();
  EXPECT_EQ(history[history.size() - 2].at("content"), "hello Vobbin");
  EXPECT_EQ(history.back().at("content"), "喵，我在呢！");

  // At night the message is left in the queue for the morning.
  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+6", "alt+b", "ctrl+a"}));
  ASSERT_TRUE(rig.type("e2e:night"));
  ASSERT_TRUE(rig.key({"Return"}));
  std::this_thread::sleep_for(2500ms);  // the next tick reports the night
  ASSERT_TRUE(rig.activate(chatWin));
  ASSERT_TRUE(rig.type("good night, see you"));
  ASSERT_TRUE(rig.key({"Return"}));
  ASSERT_TRUE(PagesRig::waitUntil([&] { return !memory.loadLocalSleepQueue().empty(); }, 8s));
  EXPECT_EQ(memory.loadLocalSleepQueue().at(0).content, "good night, see you");
  EXPECT_EQ(rig.gateway().count(), 1u) << "nothing went to the gateway at night";

  // An invite code signs in and leaves a private session file.
  const std::string session = joinPath(rig.dataDir(), "cloud-session.json");
  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+1", "alt+i"}));
  ASSERT_TRUE(rig.type("E2E-INVITE"));
  ASSERT_TRUE(rig.key({"Return"}));
  ASSERT_TRUE(PagesRig::waitUntil([&] { return fileExists(session); }, 10s));
  EXPECT_EQ(modeOf(session), 0600u);
  auto activations = rig.cloud().received();
  ASSERT_FALSE(activations.empty());
  EXPECT_EQ(activations[0].path, "/api/account/activate");
  auto activation = parseJson(activations[0].body);
  ASSERT_TRUE(activation);
  EXPECT_EQ((*activation)["code"], "E2E-INVITE");

  // The recording ends; what reached the pet page.
  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+6", "alt+b", "ctrl+a"}));
  ASSERT_TRUE(rig.type("e2e:done"));
  ASSERT_TRUE(rig.key({"Return"}));
  auto output = rig.finish(30s);
  ASSERT_TRUE(output);
  auto got = parseJson(*output);
  ASSERT_TRUE(got) << *output;
  EXPECT_EQ((*got)["ended"], true);
  EXPECT_EQ((*got)["nightLocked"], true);
  EXPECT_GE((*got)["getStatus"].size(), 1u) << "the settings page booted";
  EXPECT_EQ((*got)["previewAction"], Json::parse(R"([{"action":"sleep","type":"previewAction"}])"));
  EXPECT_EQ((*got)["debug"][0], Json::parse(R"({"bubble":"e2e hello","type":"debug"})"));
  bool scaled = false;
  for (const auto& m : (*got)["previewScale"]) scaled |= m.value("scale", 0.0) > 1.0;
  EXPECT_TRUE(scaled) << (*got)["previewScale"].dump();
  ASSERT_EQ((*got)["reminderPreview"].size(), 1u);
  EXPECT_EQ((*got)["reminderPreview"][0]["item"]["bubble"], "time to drink");
  Json imported;
  for (const auto& m : (*got)["applySettings"]) {
    if (m["payload"].contains("schemaVersion")) imported = m["payload"];
  }
  EXPECT_EQ(imported, *document) << "the pet page gets the imported object whole";
}

TEST_F(PagesEndToEnd, AReminderProposedInAReplyIsAcceptedFromItsCard) {
  rig.gateway().setAnswer([](const Received&) {
    return std::make_pair(200, gatewayAnswer("好呀，到时候提醒你！[[REMINDER_TITLE:喝水]][[REMINDER_BUBBLE:该喝水啦]]"
                                             "[[REMINDER_BTNS:稍后|好的]][[REMINDER_CMD:{\"time\":\"15:30\"}]]"));
  });
  ASSERT_TRUE(rig.launch(readText(VOBBIN_RECORD_SCRIPT),
                         {{"EVOLINK_API_KEY", "sk-e2e-0123456789"}, {"VOBBIN_GATEWAY_BASE_URL", rig.gateway().baseUrl()}}));
  auto settingsWindow = rig.waitForWindow("^Vobbin$", 30s);
  auto chatWindow = rig.waitForWindow("^和Vobbin聊天$", 30s);
  ASSERT_TRUE(settingsWindow && chatWindow);
  settingsWin = *settingsWindow;
  chatWin = *chatWindow;

  std::this_thread::sleep_for(2s);  // the chat page boots
  ASSERT_TRUE(rig.activate(chatWin));
  ASSERT_TRUE(rig.type("remind me to drink water at 15:30"));
  ASSERT_TRUE(rig.key({"Return"}));
  ASSERT_TRUE(PagesRig::waitUntil([&] { return rig.gateway().count() >= 1; }, 15s));
  std::this_thread::sleep_for(1500ms);  // the reply and its card are shown
  // From the message field back to the card's buttons: "稍后", then "好的".
  ASSERT_TRUE(rig.key({"shift+Tab", "shift+Tab", "space"}));

  const std::string reminders = joinPath(rig.dataDir(), "reminders.json");
  ASSERT_TRUE(fileHolds(reminders, "\"source\": \"chat\"")) << readText(reminders);
  auto saved = parseJson(readText(reminders));
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["items"].size(), 1u);
  EXPECT_EQ((*saved)["items"][0]["title"], "喝水");
  EXPECT_EQ((*saved)["items"][0]["time"], "15:30");
  EXPECT_EQ((*saved)["items"][0]["bubble"], "该喝水啦");

  // The acceptance is recorded as a turn of its own, after the reply.
  MemoryDatabase memory(rig.dataDir());
  ASSERT_TRUE(PagesRig::waitUntil([&] { return memory.loadLocalChatHistory().size() >= 4; }, 8s));
  auto history = memory.loadLocalChatHistory();
  EXPECT_EQ(history[1].at("content"), "好呀，到时候提醒你！") << "the tags are gone from the stored reply";
  EXPECT_EQ(history[2].at("content"), "好的，帮我设这个提醒：喝水");
  EXPECT_EQ(history[3].at("content"), "记下啦，15:30 提醒你「喝水」～");

  ASSERT_NO_FATAL_FAILURE(settingsKeys({"alt+6", "alt+b", "ctrl+a"}));
  ASSERT_TRUE(rig.type("e2e:done"));
  ASSERT_TRUE(rig.key({"Return"}));
  EXPECT_TRUE(rig.finish(30s));
}

}  // namespace
}  // namespace vobbin::e2e
