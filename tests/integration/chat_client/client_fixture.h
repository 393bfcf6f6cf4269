// A chat client on the fake platform that talks through the real HTTP layer
// to loopback TLS servers the test starts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "chat/evolink_chat_client.h"
#include "integration/net/loopback_server.h"
#include "net/curl_session.h"
#include "platform/fake/fake_dispatch.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_secret_store.h"
#include "support/temp_dir.h"

namespace vobbin::chat {

class ClientRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs.ok()); }
  void TearDown() override { client.reset(); }

  // `adjust` may change the session settings; proxies of the environment are
  // always off. An empty wall clock is the real one.
  EvoLinkChatClient& makeClient(std::function<void(net::SessionConfig&)> adjust = {},
                                std::function<double()> wallClock = {}) {
    EvoLinkChatServices services{main, process, bundle, secrets,
                                 [adjust](const net::SessionConfig& config) {
                                   net::SessionConfig session = config;
                                   session.useEnvironmentProxy = false;
                                   if (adjust) adjust(session);
                                   return net::makeCurlSession(session);
                                 },
                                 std::move(wallClock), {}, "Asia/Shanghai"};
    client = std::make_shared<EvoLinkChatClient>(dir.path(), services);
    return *client;
  }
  // Pumps the main queue until the completion ran (bounded).
  Json await(const std::shared_ptr<std::optional<Json>>& slot) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!*slot && std::chrono::steady_clock::now() < deadline) {
      main.runUntilIdle();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(slot->has_value());
    return slot->value_or(Json());
  }

  testing::TestCertificates certs;
  platform::fake::FakeMainQueue main;
  platform::fake::FakeProcessInfo process;
  platform::fake::FakeBundle bundle;
  platform::fake::FakeSecretStore secrets;
  test::TempDir dir;
  std::shared_ptr<EvoLinkChatClient> client;
};

}  // namespace vobbin::chat
