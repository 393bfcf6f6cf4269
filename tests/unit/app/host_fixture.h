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
  std::vector<std::pair<std::optional<std::string>, bool>> updateChecks;
  int seedings = 0;
  bool allBundled = true;
};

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
