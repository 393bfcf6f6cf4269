// Chat settings: validators, the settings file, deployment settings, the snapshot.
#include <sys/stat.h>

#include "chat_client/chat_fixture.h"
#include "common/text.h"

namespace vobbin::chat {
namespace {

// Taken from the built-in deployment, so these tests follow a change of the default address.
const std::string kDefaultBase = EvoLinkDeployment::builtIn().defaultBaseURL;

struct ValidatorRow {
  std::string input;
  std::optional<std::string> expected;  // nullopt: refused
};

// Runs the rows through a validator; refusals must carry `code` and `text`.
void checkValidator(const std::vector<ValidatorRow>& rows, const std::function<Result<std::string>(std::string_view)>& validate,
                    int code, const std::string& text) {
  for (const auto& row : rows) {
    auto result = validate(row.input);
    // The checks below read either the value or the error, so a mismatch has to stop here. It
    // leaves only this helper, and the rows after it are not checked.
    ASSERT_EQ(result.ok(), row.expected.has_value()) << row.input << (result.ok() ? " gave " + result.value() : "");
    if (result.ok()) {
      EXPECT_EQ(result.value(), *row.expected) << row.input;
    } else {
      EXPECT_EQ(result.error().domain, "VobbinEvoLink");
      EXPECT_EQ(result.error().code, code);
      EXPECT_EQ(result.error().description, text);
    }
  }
}

TEST(ChatValidators, NormalizeBaseURL) {
  checkValidator(
      {
          {"", kDefaultBase},
          {"  \n ", kDefaultBase},
          {"  https://gw.example/v1/chat/completions/ \n", "https://gw.example"},
          {"https://gw.example/v1/", "https://gw.example"},
          {"https://gw.example/api/chat/completions", "https://gw.example/api"},
          {"https://gw.example/api/v1", "https://gw.example/api"},
          {"https://gw.example/API/V1/Chat/Completions", "https://gw.example/API"},
          {"https://gw.example/v1/v1", "https://gw.example/v1"},  // each suffix is tried once
          {"https://gw.example:8443/base//", "https://gw.example:8443/base"},
          {"HTTPS://gw.example", "https://gw.example"},
          {"https://gw.example?x=1", std::nullopt},
          {"https://gw.example/#top", std::nullopt},
          {"https://gw.example?", std::nullopt},
          {"https://user@gw.example", std::nullopt},
          {"https://user:pw@gw.example", std::nullopt},
          {"https://gw.example/a b", std::nullopt},
          {"https://gw.example/a\\b", std::nullopt},
          {"https://gw.example/\xE4\xBD\xA0", std::nullopt},
          {"http://gw.example", std::nullopt},
          {"ftp://gw.example", std::nullopt},
          {"https://", std::nullopt},
          {"https:gw.example", std::nullopt},
          {"gw.example", std::nullopt},
      },
      [](std::string_view text) { return normalizeBaseURL(text); }, 101,
      "接口地址须使用 https://，且不能包含账号、密码、查询参数或片段。");
}

// Both are trimmed first, and both have a longest length that still passes: 80 for the model, 256
// for the key. They differ on empty input: the model becomes the default, while the key stays
// empty and is no error.
TEST(ChatValidators, NormalizeModelAndKey) {
  checkValidator(
      {
          {"", "deepseek-v4.1-flash-1017"},
          {"   ", "deepseek-v4.1-flash-1017"},
          {" org/model_v2:free-1.5 ", "org/model_v2:free-1.5"},
          {std::string(80, 'm'), std::string(80, 'm')},
          {std::string(81, 'm'), std::nullopt},
          {"deep seek", std::nullopt},
          {"model@1", std::nullopt},
          {"模型", std::nullopt},
      },
      normalizeModel, 102, "模型名称格式不正确。");
  checkValidator(
      {
          {"", ""},
          {" \n sk-abc_123 \t", "sk-abc_123"},
          {std::string(256, 'k'), std::string(256, 'k')},
          {std::string(257, 'k'), std::nullopt},
          {"sk abc", std::nullopt},
          {"sk-\xC3\xA9", std::nullopt},
          {"sk-\x7F", std::nullopt},
      },
      validatedKey, 103, "API Key 格式不正确。");
}

// Sizes are given in bytes and in characters, which differ because a Chinese character takes three
// bytes in UTF-8. The legacy texts must not change, since saved prompts are compared with them.
TEST(ChatConfigConstants, PromptsHaveTheirFixedSizes) {
  EXPECT_EQ(EvoLinkChatConfig::defaultSystemPrompt.size(), 615u);
  EXPECT_EQ(graphemeCount(EvoLinkChatConfig::defaultSystemPrompt), 215u);
  EXPECT_EQ(EvoLinkChatConfig::legacyDefaultSystemPrompt.size(), 588u);
  EXPECT_EQ(graphemeCount(EvoLinkChatConfig::legacyDefaultSystemPrompt), 206u);
  EXPECT_EQ(EvoLinkChatConfig::legacyDefaultSystemPromptV2.size(), 588u);
  std::string replaced = EvoLinkChatConfig::legacyDefaultSystemPrompt;
  // The 6 is the byte length of the two characters searched for. Their replacement is just as
  // long, which fits the equal sizes above, and does not contain the searched word, so the loop
  // ends.
  for (size_t at; (at = replaced.find("主人")) != std::string::npos;) replaced.replace(at, 6, "对方");
  EXPECT_EQ(replaced, EvoLinkChatConfig::legacyDefaultSystemPromptV2);
}

// A bad value costs only itself: here the address and the model fall back to their defaults while
// the prompt in the same file is kept, trimmed.
TEST_F(ChatClientTest, LoadConfigFallsBackValueByValue) {
  EXPECT_EQ(client().loadConfig(), EvoLinkChatConfig::defaults());

  dir.write("chat-config.json", R"({"baseUrl":"http://gw.example","model":"bad model","thinkingDisabled":1,
    "systemPrompt":"  你好  "})");
  EvoLinkChatConfig loaded = client().loadConfig();
  EXPECT_EQ(loaded.baseURL, kDefaultBase);
  EXPECT_EQ(loaded.model, "deepseek-v4.1-flash-1017");
  EXPECT_TRUE(loaded.thinkingDisabled);
  EXPECT_EQ(loaded.systemPrompt, "你好");
  // A number is no Boolean, also where it would read as the opposite of the default.
  dir.write("chat-config.json", R"({"thinkingDisabled":0})");
  EXPECT_TRUE(client().loadConfig().thinkingDisabled);

  // A stored prompt that is an old default counts as never having been changed, so it is replaced
  // by the current one. The added newline and space show that it is trimmed before the comparison.
  for (const std::string& legacy :
       {EvoLinkChatConfig::legacyDefaultSystemPrompt, EvoLinkChatConfig::legacyDefaultSystemPromptV2}) {
    dir.write("chat-config.json", Json{{"systemPrompt", "\n" + legacy + " "}}.dump());
    EXPECT_EQ(client().loadConfig().systemPrompt, EvoLinkChatConfig::defaultSystemPrompt);
  }
  // A prompt that is too long is cut to 2000 characters, not refused.
  dir.write("chat-config.json", Json{{"systemPrompt", std::string(2100, 'p')}}.dump());
  EXPECT_EQ(client().loadConfig().systemPrompt, std::string(2000, 'p'));
  // Valid JSON, but not an object, so there is nothing to take values from.
  dir.write("chat-config.json", "[1,2]");
  EXPECT_EQ(client().loadConfig(), EvoLinkChatConfig::defaults());
}

TEST_F(ChatClientTest, LoadConfigReadsUpToTheCapOnly) {
  std::string head = R"({"model":"m1","pad":")";
  std::string tail = "\"}";
  // Pads the file to exactly 65536 bytes, the largest size still read. One byte more, and the
  // model "m1" gives way to the default although the JSON is still valid.
  std::string atCap = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(atCap.size(), 65536u);
  dir.write("chat-config.json", atCap);
  EXPECT_EQ(client().loadConfig().model, "m1");
  dir.write("chat-config.json", head + std::string(65537 - head.size() - tail.size(), 'x') + tail);
  EXPECT_EQ(client().loadConfig().model, "deepseek-v4.1-flash-1017");
}

// Each row joins one bad value with a good one. The good one must not reach its file either, so
// neither the settings nor the key can end up half saved.
TEST_F(ChatClientTest, SaveConfigValidatesBeforeWritingAnything) {
  // Gives both files known contents to compare with after the refused saves.
  ASSERT_TRUE(client().saveConfig(Json{{"model", "first"}, {"apiKey", "sk-old"}}).ok());
  auto before = dir.read("chat-config.json");
  struct Row {
    Json payload;
    int code;
  } rows[] = {
      {{{"apiKey", "sk new"}, {"model", "other"}}, 103},
      {{{"baseUrl", "http://gw.example"}, {"apiKey", "sk-new"}}, 101},
      {{{"model", "a b"}, {"apiKey", "sk-new"}}, 102},
  };
  for (const auto& row : rows) {
    auto result = client().saveConfig(row.payload);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, row.code);
  }
  EXPECT_EQ(dir.read("chat-config.json"), before);
  EXPECT_EQ(dir.read("evolink-key.txt"), "sk-old");
}

// The first save sets every value and the second leaves some out, which shows what is kept and
// what is reset.
TEST_F(ChatClientTest, SaveConfigWritesTheFiveKeysAndKeepsAbsentValues) {
  auto first = client().saveConfig(Json{{"baseUrl", "https://gw.example/v1"},
                                        {"model", "m-2"},
                                        {"thinkingDisabled", false},
                                        {"systemPrompt", EvoLinkChatConfig::legacyDefaultSystemPrompt},
                                        {"apiKey", " sk-123 "}});
  ASSERT_TRUE(first.ok());
  // Saving keeps the legacy prompt as it was given. It is on loading that it is swapped for the
  // current default.
  EXPECT_EQ(first.value(), (EvoLinkChatConfig{"https://gw.example", "m-2", false,
                                               EvoLinkChatConfig::legacyDefaultSystemPrompt}));
  auto text = dir.read("chat-config.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, first.value().toDictionary().dump(2));
  // The four settings and the schema version. The key is not among them; it goes to a file of its
  // own.
  EXPECT_EQ(parseJson(*text)->size(), 5u);
  EXPECT_EQ((*parseJson(*text))["schemaVersion"], 1);
  EXPECT_EQ(dir.read("evolink-key.txt"), "sk-123");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("evolink-key.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Values of another type count as absent; an empty key keeps the key file;
  // an empty base resets it; a blank prompt gives the default.
  auto second = client().saveConfig(Json{{"model", 5}, {"apiKey", ""}, {"baseUrl", ""}, {"systemPrompt", "  "}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().model, "m-2");
  // The second save does not mention this value. The default is true, so false can only come from
  // the first save.
  EXPECT_FALSE(second.value().thinkingDisabled);
  EXPECT_EQ(second.value().baseURL, kDefaultBase);
  EXPECT_EQ(second.value().systemPrompt, EvoLinkChatConfig::defaultSystemPrompt);
  EXPECT_EQ(dir.read("evolink-key.txt"), "sk-123");
}

TEST_F(ChatClientTest, StatusSnapshotHasTwelveKeysAndNeverTheKey) {
  ASSERT_TRUE(client().saveConfig(Json{{"apiKey", "sk-secret-value"}, {"model", "m-3"}}).ok());
  Json status = client().statusDictionary();
  // A fixed count, so a key added to the snapshot has to be added here too.
  EXPECT_EQ(status.size(), 12u);
  EXPECT_EQ(status["hasKey"], true);
  EXPECT_EQ(status["keySource"], "local");
  EXPECT_EQ(status["keychainService"], "vobbin-evolink");
  EXPECT_EQ(status["model"], "m-3");
  EXPECT_EQ(status["baseUrl"], kDefaultBase);
  EXPECT_EQ(status["thinkingDisabled"], true);
  EXPECT_EQ(status["cloudActivated"], false);
  EXPECT_EQ(status["allowedModels"],
            Json::array({"deepseek-v4.1-flash-1017", "deepseek-v4.1-flash", "deepseek-v4-flash"}));
  EXPECT_EQ(status["defaultSystemPrompt"], EvoLinkChatConfig::defaultSystemPrompt);
  EXPECT_TRUE(status["userNickname"].is_string());
  EXPECT_TRUE(status["askedNickname"].is_boolean());
  // Searches the whole text, so the key is found under whatever name or depth it might appear.
  EXPECT_EQ(status.dump().find("sk-secret-value"), std::string::npos);
}

// The environment goes before the bundle, and the bundle before the built-in value, but only where
// a value is valid. The fallback address shows it: the one from the environment has a path and is
// refused, so the bundle's is used and not the built-in one.
TEST_F(ChatClientTest, DeploymentSettingsTakeValidOverridesOnly) {
  bundle.info["VobbinCloudBaseURL"] = "https://cloud.plist.example/";
  bundle.info["VobbinGatewayBaseURL"] = "http://insecure.example";
  bundle.info["VobbinGatewayFallbackURL"] = "https://fallback.plist.example";
  process.env["VOBBIN_CLOUD_BASE_URL"] = "https://cloud.env.example:8443";
  process.env["VOBBIN_GATEWAY_FALLBACK_URL"] = "https://fallback.env.example/with/path";
  EvoLinkDeployment d = EvoLinkDeployment::resolve(bundle, process);
  // The bundle has a valid address too, so this one shows the order of the two sources.
  EXPECT_EQ(d.cloudBaseURL, "https://cloud.env.example:8443");
  // The only override for this address uses http and is refused, which leaves the built-in value.
  EXPECT_EQ(d.defaultBaseURL, EvoLinkDeployment::builtIn().defaultBaseURL);
  EXPECT_EQ(d.fallbackBaseURL, "https://fallback.plist.example");
  EXPECT_EQ(d.gatewayWebsite, EvoLinkDeployment::builtIn().gatewayWebsite);
  for (const auto& builtIn : {d.cloudBaseURL, EvoLinkDeployment::builtIn().defaultBaseURL,
                              EvoLinkDeployment::builtIn().fallbackBaseURL}) {
    // An address that has been accepted once must come through the check unchanged, or resolving
    // it again would give another result.
    EXPECT_EQ(normalizedServiceBaseURL(builtIn), builtIn);
  }
  // The client is first made on this line, after the bundle and the environment were set, so it
  // has to arrive at the same settings.
  EXPECT_EQ(client().deployment(), d);
}

}  // namespace
}  // namespace vobbin::chat
