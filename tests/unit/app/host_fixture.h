// A pet host on the fake platform, with recording stand-ins for its services.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/pet_delegate.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_dir.h"

namespace vobbin::test {

struct ServiceLog {
  bool cloudSession = false;
  std::vector<std::pair<int64_t, int64_t>> scheduleSyncs;  // (wake, sleep)
  // Calls the chat client owes an answer to, in order; a test answers them.
  std::vector<std::function<void(Json)>> wakeCalls;
  struct FlushCall {
    std::optional<std::string> liveActivity, phaseLabel;
    std::function<void(bool)> completion;
  };
  std::vector<FlushCall> flushCalls;
  std::optional<std::string> token;
  std::vector<std::pair<std::string, int64_t>> presenceReports;
  // The completions of the reports, in order, for the test to answer.
  std::vector<std::function<void()>> presenceAnswers;
  std::vector<std::pair<std::optional<std::string>, bool>> updateChecks;
  int seedings = 0;
  bool allBundled = true;
  std::vector<Json> localHistory;
  ChatProfile profile;
  // (isSleeping, nowMs) of each local history read.
  std::vector<std::pair<bool, int64_t>> localHistoryReads;
  // Cloud history requests waiting for a test to answer them.
  std::vector<std::pair<bool, ChatService::Completion>> cloudHistoryRequests;
  // The callbacks the updater was made with.
  std::optional<UpdateCallbacks> updateCallbacks;

  // ---- The chat settings and the pages' chat operations ----
  // What statusDictionary answers.
  Json chatStatus = {{"keySource", "none"}, {"hasKey", false}};
  // The failures saveConfig and clearApiKey answer, when set.
  std::optional<Error> saveFailure;
  std::optional<Error> clearFailure;
  // The synchronous operations in order ("saveConfig", "clearApiKey",
  // "clearLocalChatHistory", "clearCloudHistory", "appendLocalChatTurn",
  // "markAskedNickname", "markCloudAskedNickname") with their arguments.
  std::vector<std::pair<std::string, Json>> chatCalls;
  // An asynchronous operation ("testConnection", "activateCloudAccount",
  // "sendChat", "sendSleepMessage") waiting for the test to answer it.
  struct Pending {
    std::string operation;
    Json arguments;
    ChatService::Completion completion;
  };
  std::vector<Pending> pending;
  // The oldest waiting call of `operation` receives `result`; false when none waits.
  bool answer(const std::string& operation, const Json& result);
  // The arguments of the waiting calls of `operation`.
  std::vector<Json> waiting(const std::string& operation) const;
  // The operation names of chatCalls.
  std::vector<std::string> chatCallNames() const;

  // ---- The updater ----
  Json updateState = {{"status", "idle"}};
  std::vector<std::optional<std::string>> installs;
  int browserOpens = 0;
};

// Answers every presence report still on its way, as the service would.
inline void answerPresence(ServiceLog& log) {
  auto answers = std::move(log.presenceAnswers);
  log.presenceAnswers.clear();
  for (auto& answer : answers) {
    if (answer) answer();
  }
}

// Services that record what the host asks of them in `log`.
HostServices recordingServices(std::shared_ptr<ServiceLog> log);

class HostTest : public ::testing::Test {
 protected:
  HostTest();

  // Makes the delegate and runs the launch.
  void launch(std::vector<std::string> extraArgs = {});
  void makeDelegate(std::vector<std::string> extraArgs = {});
  platform::fake::FakeWebView& pet();
  platform::fake::FakeWindow& panel();
  // The settings or chat page's view as its window makes it, loaded with its page.
  platform::fake::FakeWebView& attachPage(PageKind page);
  std::string pageUrl(const std::string& page) const;
  // Payloads posted to a channel of a view, with their types.
  std::vector<Json> sent(platform::fake::FakeWebView& view, const std::string& channel) const;
  std::vector<std::string> sentTypes(platform::fake::FakeWebView& view, const std::string& channel) const;
  void clearSent(platform::fake::FakeWebView& view) { view.scripts.clear(); }

  platform::fake::FakePlatform platform;
  TempDir dataDir;
  std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
  std::shared_ptr<PetDelegate> delegate;
};

}  // namespace vobbin::test
