// Where the gateway key comes from: key file, environment, secret store, cache.
#include "chat_client/chat_fixture.h"

namespace vobbin::chat {
namespace {

using platform::SecretQuery;
using platform::SecretResult;
namespace status = platform::secretstatus;

using Kind = ResolvedApiKey::Kind;

// Wraps the text as a found item, so a row can give the client data that exists but fails the key
// check. The bytes are taken as they are up to the first null, which lets "\xff\xfe" stand for
// data that is not valid UTF-8.
SecretResult holding(const char* data) {
  SecretResult result;
  result.status = status::kSuccess;
  result.data = std::string(data);
  return result;
}

// Each row sets up every source afresh and checks two views of it: the status snapshot, which
// names a source without reading the secret, and the full resolution. An unusable value does not
// end the search: with "bad key" in the file, the environment's "sk-env" is used.
TEST_F(ChatClientTest, KeySourcesAreTriedInOrder) {
  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::optional<std::string> disable;
    bool selfTest;
    // Scripted for the search by service and account only. With nothing scripted, as in the
    // "nothing" row, the resolution ends as Missing and not as an error.
    std::optional<SecretResult> keychain;
    Kind kind;
    std::string key;
    std::string source;
    // Kept apart from `source` because the two differ when there is no key: the resolution leaves
    // the source empty, the snapshot says "none".
    std::string snapshotSource;
  } rows[] = {
      {"file first", "sk-file", "sk-env", {}, false, SecretResult{0, "sk-kc"}, Kind::Key, "sk-file", "local", "local"},
      {"invalid file, env", "bad key", "sk-env", {}, false, {}, Kind::Key, "sk-env", "env", "env"},
      {"invalid env", {}, "sk env", {}, false, {}, Kind::Missing, "", "", "none"},
      {"keychain", {}, {}, {}, false, SecretResult{0, " sk-kc\n"}, Kind::Key, "sk-kc", "keychain", "keychain"},
      {"disabled", {}, {}, "1", false, SecretResult{0, "sk-kc"}, Kind::Missing, "", "", "none"},
      {"disable needs 1", {}, {}, "true", false, SecretResult{0, "sk-kc"}, Kind::Key, "sk-kc", "keychain", "keychain"},
      {"self-test", {}, {}, {}, true, SecretResult{0, "sk-kc"}, Kind::Missing, "", "", "none"},
      {"nothing", {}, {}, {}, false, {}, Kind::Missing, "", "", "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The result is ignored because there may be no file to remove. Without this step a row that
    // has no file would still see the one written for an earlier row.
    std::remove(dir.file("evolink-key.txt").c_str());
    if (row.file) dir.write("evolink-key.txt", *row.file);
    process.env.clear();
    if (row.env) process.env["EVOLINK_API_KEY"] = *row.env;
    if (row.disable) process.env["EVOLINK_DISABLE_KEYCHAIN"] = *row.disable;
    process.args = {"/opt/Vobbin.app/Contents/MacOS/Vobbin"};
    if (row.selfTest) process.args.insert(process.args.end(), {"--self-test", "/tmp/s.js"});
    secrets.answers.clear();
    secrets.lookups.clear();
    if (row.keychain) secrets.answers[SecretQuery::ServiceAndAccount] = *row.keychain;
    // A new client starts with an empty key cache. Otherwise the "sk-kc" cached in the "disable
    // needs 1" row could still answer in the "nothing" row.
    resetClient();

    Json snapshot = client().statusDictionary();
    EXPECT_EQ(snapshot["keySource"], row.snapshotSource);
    EXPECT_EQ(snapshot["hasKey"], row.snapshotSource != "none");
    // This has to come before the resolution below, which may read the secret itself. The lookups
    // were cleared for this row, so the count belongs to the snapshot alone.
    EXPECT_EQ(secrets.dataLookups(), 0u) << "the snapshot never reads the secret";

    ResolvedApiKey resolved = Access::resolveApiKey(client());
    EXPECT_EQ(resolved.kind, row.kind);
    EXPECT_EQ(resolved.key, row.key);
    EXPECT_EQ(resolved.source, row.source);
  }
}

// Follows the cached key through its life: filled by the first resolution, bypassed while the
// switch is set, and dropped both when a key is saved and when it is cleared.
TEST_F(ChatClientTest, KeychainKeyIsCachedUntilAKeyIsSavedOrCleared) {
  secrets.answers[SecretQuery::Service] = SecretResult{0, "sk-kc"};
  EXPECT_EQ(Access::resolveApiKey(client()).key, "sk-kc");
  EXPECT_EQ(Access::resolveApiKey(client()).key, "sk-kc");
  // Two resolutions have run by now. The first made both searches, and the second was answered
  // from the cache and added none.
  EXPECT_EQ(secrets.dataLookups(), 2u) << "one search: account, then service";
  EXPECT_EQ(Access::cachedKey(client()), "sk-kc");

  // The switch wins over the cache, in the resolution and in the snapshot.
  process.env["EVOLINK_DISABLE_KEYCHAIN"] = "1";
  // The client is still the one that cached "sk-kc", so the environment must be read again on each
  // call and not just when the client is made.
  EXPECT_EQ(Access::resolveApiKey(client()).kind, Kind::Missing);
  EXPECT_EQ(client().statusDictionary()["keySource"], "none");
  process.env.clear();

  ASSERT_TRUE(client().saveConfig(Json{{"apiKey", "sk-file"}}).ok());
  EXPECT_FALSE(Access::cachedKey(client()));
  ASSERT_TRUE(client().clearApiKey().ok());
  // With the key file gone the store is searched again, which refills the cache. That gives the
  // next clearApiKey() something to forget even though no file is left.
  EXPECT_EQ(Access::resolveApiKey(client()).key, "sk-kc");
  EXPECT_EQ(client().statusDictionary()["keySource"], "keychain");
  ASSERT_TRUE(client().clearApiKey().ok());  // no key file: still fine, cache forgotten
  EXPECT_FALSE(Access::cachedKey(client()));
  EXPECT_FALSE(dir.read("evolink-key.txt"));
}

// "Not found" moves the search on from account to service to label. Any other status ends it, so
// the label's key must stay unused while the service search is refused.
TEST_F(ChatClientTest, KeychainLookupOrderStopsAtTheFirstAnswerThatIsNotNotFound) {
  process.user = "alice";
  secrets.answers[SecretQuery::Service] = SecretResult{status::kInteractionNotAllowed, std::nullopt};
  secrets.answers[SecretQuery::Label] = SecretResult{0, "sk-label"};
  ResolvedApiKey resolved = Access::resolveApiKey(client());
  // An assertion and not an expectation, because the lines below index the list.
  ASSERT_EQ(secrets.lookups.size(), 2u);
  EXPECT_EQ(secrets.lookups[0].by, SecretQuery::ServiceAndAccount);
  EXPECT_EQ(secrets.lookups[0].service, "vobbin-evolink");
  EXPECT_EQ(secrets.lookups[0].account, "alice");
  EXPECT_EQ(secrets.lookups[1].by, SecretQuery::Service);
  EXPECT_EQ(resolved.kind, Kind::KeychainError);

  // The same client is asked again, so this also shows that the earlier failure was not
  // remembered. Now the first two searches find nothing and the third gives the key.
  secrets.answers.erase(SecretQuery::Service);
  secrets.lookups.clear();
  EXPECT_EQ(Access::resolveApiKey(client()).key, "sk-label");
  ASSERT_EQ(secrets.lookups.size(), 3u);
  EXPECT_EQ(secrets.lookups[2].by, SecretQuery::Label);
  EXPECT_EQ(secrets.lookups[2].label, "vobbin-evolink");
}

// Pairs each store status with what the user reads and with the source the snapshot names. An
// unavailable store has its status number put into the text and counts as no source, while a
// missing item gives no text.
TEST_F(ChatClientTest, KeychainStatusesGiveTheirTexts) {
  const std::string denied =
      "未能读取 Mac 钥匙串「vobbin-evolink」中的 API Key，请在系统弹窗点「允许」或「始终允许」，也可以在「设置 → AI 聊天」中填写。";
  // For an item that was found but whose data does not pass as a key: empty, containing a space,
  // or not valid text.
  const std::string unusable = "Mac 钥匙串「vobbin-evolink」中的 API Key 为空或格式不正确，请检查后再试。";
  // The snapshot asks for the item only: a locked or refused one exists, and
  // shows as the key source the chat then cannot read.
  struct Row {
    SecretResult answer;
    Kind kind;
    std::string text;
    std::string snapshotSource;
  };
  const std::vector<Row> rows = {
      {{status::kInteractionNotAllowed, {}}, Kind::KeychainError, denied, "keychain"},
      {{status::kAuthFailed, {}}, Kind::KeychainError, denied, "keychain"},
      {{status::kUserCanceled, {}}, Kind::KeychainError, denied, "keychain"},
      {{status::kItemNotFound, {}}, Kind::Missing, "", "none"},
      {{status::kNotAvailable, {}},
       Kind::KeychainError,
       "读取 Mac 钥匙串「vobbin-evolink」失败（错误码 -25291），也可以在「设置 → AI 聊天」中填写。",
       "none"},
      {holding(""), Kind::KeychainError, unusable, "keychain"},
      {holding("sk with space"), Kind::KeychainError, unusable, "keychain"},
      {holding("\xff\xfe"), Kind::KeychainError, unusable, "keychain"},
  };
  // One client serves all rows without a reset. That works because no row leaves a cached key
  // behind, which the loop checks each time.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.status);
    secrets.answers[SecretQuery::ServiceAndAccount] = row.answer;
    ResolvedApiKey resolved = Access::resolveApiKey(client());
    EXPECT_EQ(resolved.kind, row.kind);
    EXPECT_EQ(resolved.errorText, row.text);
    EXPECT_FALSE(Access::cachedKey(client()));
    Json snapshot = client().statusDictionary();
    EXPECT_EQ(snapshot["keySource"], row.snapshotSource);
    EXPECT_EQ(snapshot["hasKey"], row.snapshotSource != "none");
  }
}

// A store whose every lookup takes `cost` seconds of the client's clock.
class SlowSecretStore final : public platform::SecretStore {
 public:
  // `clock` must be the variable that the client's monotonic clock reads, and must outlive the
  // store. Adding the cost to it makes a search seem slow without any real waiting.
  SlowSecretStore(double& clock, double cost) : clock_(clock), cost_(cost) {}
  // Notes the time allowed before charging the cost, then reports "not found" so that the client
  // goes on to its next search.
  platform::SecretResult copyGenericPassword(const platform::SecretLookup& lookup) override {
    limits.push_back(lookup.timeoutSeconds);
    clock_ += cost_;
    return platform::SecretResult{status::kItemNotFound, std::nullopt};
  }
  std::vector<double> limits;

 private:
  double& clock_;
  double cost_;
};

TEST_F(ChatClientTest, TheWholeKeychainLookupTakesAtMostTwoSeconds) {
  struct Row {
    double cost;
    std::vector<double> limits;  // what each search was allowed
    Kind kind;
  } rows[] = {
      {0.1, {2.0, 1.9, 1.8}, Kind::Missing},
      {0.9, {2.0, 1.1, 0.2}, Kind::Missing},
      {1.0, {2.0, 1.0}, Kind::KeychainError},  // no time left for the third: a store failure
      {2.0, {2.0}, Kind::KeychainError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cost);
    // The clock is not put back between rows: it starts at 500.0 and stands at about 500.3 after
    // the first. The limits must therefore be measured from the start of each resolution.
    SlowSecretStore slow(monotonic, row.cost);
    // Built by hand because makeClient() passes the scripted store, which takes no time.
    EvoLinkChatServices services{main,    process, bundle, slow, [this](const net::SessionConfig&) { return http; },
                                 [this] { return wall; }, [this] { return monotonic; }, "Asia/Shanghai"};
    auto slowClient = std::make_shared<EvoLinkChatClient>(dir.path(), services);
    EXPECT_EQ(Access::resolveApiKey(*slowClient).kind, row.kind);
    ASSERT_EQ(slow.limits.size(), row.limits.size());
    // Repeated steps such as 2.0 - 0.9 - 0.9 are not exact in floating point, hence the tolerance.
    for (size_t i = 0; i < row.limits.size(); ++i) EXPECT_NEAR(slow.limits[i], row.limits[i], 1e-9) << i;
  }
}

}  // namespace
}  // namespace vobbin::chat
