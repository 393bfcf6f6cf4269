// The chat client through the real HTTP layer to loopback TLS servers that
// play the gateway and the cloud service.
#include "integration/chat_client/client_fixture.h"

namespace vobbin::chat {
namespace {

using testing::Connection;
using testing::LoopbackServer;
using testing::ReceivedRequest;

// Fixture for tests that send the client's requests over loopback TLS. A test first sets the
// environment or bundle values it needs, then calls makeClient, and only then saves a config or
// sends a request. The servers are locals of each test and keep the requests they received for
// later checks.
class GatewayRoundTrip : public ClientRoundTrip {
 protected:
  void SetUp() override {
    ClientRoundTrip::SetUp();
    process.env["EVOLINK_DISABLE_KEYCHAIN"] = "1";
  }
  EvoLinkChatClient& makeClient() {
    // The loopback servers use the fixture's certificates, so the client's session is given their
    // CA file as an extra one. The path is captured by value, so the hook holds its own copy.
    return ClientRoundTrip::makeClient([ca = certs.caFile()](net::SessionConfig& config) { config.extraCAFile = ca; });
  }
  Json testConnection() {
    // The callback shares ownership of the slot, so a result that arrives after this method has
    // returned still writes to live memory.
    auto slot = std::make_shared<std::optional<Json>>();
    // With no overrides passed, base URL and key come from the saved config or, as in the fallback
    // test, from the environment.
    client->testConnection(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           [slot](Json result) { *slot = std::move(result); });
    return await(slot);
  }
};

// The reply has a space on each side, so a test can tell a trimmed text from a copied one.
const char* kAnswer = R"({"id":"c1","model":"deepseek-v4.1-flash","choices":[{"index":0,
  "message":{"role":"assistant","content":" 连好 "},"finish_reason":"stop"}],
  "usage":{"prompt_tokens":11,"completion_tokens":2,"total_tokens":13}})";

TEST_F(GatewayRoundTrip, ConnectionTestReachesTheGatewayAndReadsItsAnswer) {
  LoopbackServer gateway([](Connection& c, const ReceivedRequest&) {
    c.respond(200, {{"Content-Type", "application/json"}}, kAnswer);
  }, &certs);
  makeClient();
  ASSERT_TRUE(client->saveConfig(Json{{"baseUrl", gateway.url("/v1")}, {"apiKey", "sk-loopback-1"}}).ok());

  Json result = testConnection();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["reply"], "连好");
  // The model comes from the answer: the request body below asks for a name ending in -1017, the
  // answer reports one without it.
  EXPECT_EQ(result["model"], "deepseek-v4.1-flash");
  EXPECT_EQ(result["usage"], (Json{{"promptTokens", 11}, {"completionTokens", 2}, {"totalTokens", 13}}));
  EXPECT_TRUE(result["latencyMs"].is_number_integer());
  // Zero is allowed because a loopback round trip can take less than a millisecond.
  EXPECT_GE(result["latencyMs"].get<int64_t>(), 0);

  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-loopback-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // An Expect header would make the client hold the body back until the server sends an interim
  // answer.
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_EQ(parseJson(seen[0].body),
            (Json{{"model", "deepseek-v4.1-flash-1017"},
                  {"messages", Json::array({{{"role", "user"}, {"content", "只回复两个字：连好"}}})},
                  {"max_tokens", 32},
                  {"stream", false},
                  {"thinking", {{"type", "disabled"}}}}));
}

TEST_F(GatewayRoundTrip, TheDefaultBaseFallsBackWhenTheDirectEndpointRefuses) {
  LoopbackServer standard([](Connection& c, const ReceivedRequest&) { c.respond(200, {}, kAnswer); }, &certs);
  // Nothing listens on this port, so the connection is refused before any HTTP is spoken and the
  // client has to move on to the fallback URL.
  process.env["VOBBIN_GATEWAY_BASE_URL"] = "https://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  process.env["VOBBIN_GATEWAY_FALLBACK_URL"] = standard.url("");
  process.env["EVOLINK_API_KEY"] = "sk-env";
  makeClient();
  Json result = testConnection();
  EXPECT_EQ(result["ok"], true);
  ASSERT_EQ(standard.requests().size(), 1u);
  EXPECT_EQ(standard.requests()[0].header("Authorization"), "Bearer sk-env");
}

TEST_F(GatewayRoundTrip, ErrorsRedirectsAndTheHiddenKey) {
  LoopbackServer gateway([](Connection& c, const ReceivedRequest& r) {
    if (r.target.starts_with("/moved")) {
      c.respond(302, {{"Location", "/elsewhere/v1/chat/completions"}}, "");
    } else {
      // Cuts off "Bearer ", which is 7 characters long. The header has to be present, since
      // substr(7) throws on an empty string.
      std::string key = r.header("Authorization").value_or("").substr(7);
      // The server echoes the key in its message, which lets the test see that the client masks it
      // before reporting the error.
      c.respond(400, {}, Json{{"error", {{"message", "key " + key + " not valid for model"}}}}.dump());
    }
  }, &certs);
  makeClient();
  ASSERT_TRUE(client->saveConfig(Json{{"baseUrl", gateway.url("")}, {"apiKey", "sk-secret-2"}}).ok());
  Json refused = testConnection();
  EXPECT_EQ(refused, (Json{{"ok", false}, {"status", 400}, {"error", "请求参数有误：key [已隐藏] not valid for model"}}));

  ASSERT_TRUE(client->saveConfig(Json{{"baseUrl", gateway.url("/moved")}}).ok());
  Json moved = testConnection();
  EXPECT_EQ(moved, (Json{{"ok", false}, {"status", 302}, {"error", "EvoLink 接口返回重定向，请检查接口地址。"}}));
  // One request was refused and one was redirected. A followed redirect would be a third request
  // and, with its target outside /moved, would end in status 400.
  EXPECT_EQ(gateway.requests().size(), 2u) << "the redirect is not followed";
}

TEST_F(GatewayRoundTrip, CloudSignInThroughTheRequestFrame) {
  const std::string token(48, 'k');
  // The handler captures by reference; token is declared before the server and so outlives it.
  LoopbackServer cloud([&](Connection& c, const ReceivedRequest&) {
    c.respond(201, {{"Content-Type", "application/json"}},
              Json{{"token", token}, {"account", {{"id", "acct-9"}, {"askedNickname", true}}}}.dump());
  }, &certs);
  process.env["VOBBIN_CLOUD_BASE_URL"] = cloud.url("");
  bundle.info["CFBundleShortVersionString"] = "1.2.3";
  makeClient();
  auto slot = std::make_shared<std::optional<Json>>();
  // The spaces around the code must be gone by the time it is sent; the body below holds INV-42.
  client->activateCloudAccount(" INV-42 ", [slot](Json result) { *slot = std::move(result); });
  Json result = await(slot);
  // The server sent no nickname, so the result carries an empty one. The token is not part of the
  // result; it is found in the stored session.
  EXPECT_EQ(result, (Json{{"ok", true}, {"cloudActivated", true}, {"userNickname", ""}, {"askedNickname", true}}));
  EXPECT_EQ(client->loadCloudSession(), (CloudSession{token, "acct-9"}));

  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/account/activate");
  EXPECT_EQ(seen[0].header("X-Vobbin-Version"), "1.2.3");
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(parseJson(seen[0].body),
            (Json{{"code", "INV-42"}, {"agreement", "vobbin-beta-2026-11-20-v1"}, {"timezone", "Asia/Shanghai"}}));
}

}  // namespace
}  // namespace vobbin::chat
