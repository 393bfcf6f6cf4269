// A chat client on the fake platform: a hand-pumped main queue, scripted
// secret store, a recording HTTP session and a fresh data directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "chat/evolink_chat_client.h"
#include "platform/fake/fake_dispatch.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_secret_store.h"
#include "support/temp_dir.h"

namespace vobbin::chat {

// Reaches the client's private operations from the tests.
class EvoLinkChatClientTestAccess {
 public:
  static ResolvedApiKey resolveApiKey(EvoLinkChatClient& c) { return c.resolveApiKey(); }
  static std::vector<std::string> candidateURLs(EvoLinkChatClient& c, const std::string& base) {
    return c.candidateURLs(base);
  }
  static void performRequest(EvoLinkChatClient& c, std::vector<std::string> urls, std::string key, std::string body,
                             std::string model, double startedAt, EvoLinkChatClient::Completion completion) {
    c.performRequest(std::move(urls), std::move(key), std::move(body), std::move(model), startedAt,
                     std::move(completion));
  }
  static bool saveCloudSession(EvoLinkChatClient& c, const std::string& token, const std::string& accountId) {
    return c.saveCloudSession(token, accountId);
  }
  static void cloudRequest(EvoLinkChatClient& c, const std::string& method, const std::string& path,
                           const std::optional<std::string>& token, const std::optional<Json>& body,
                           EvoLinkChatClient::CloudCompletion completion) {
    c.cloudRequest(method, path, token, body, std::move(completion));
  }
  // Refers to the client's own field, so it shows later changes and must not be kept after the
  // client is gone.
  static const std::optional<std::string>& cachedKey(EvoLinkChatClient& c) { return c.cachedKeychainKey_; }
};

using Access = EvoLinkChatClientTestAccess;

// Records every request; the test answers them as the session's worker would.
class FakeHttpSession final : public net::HttpSession {
 public:
  struct Sent {
    net::HttpRequest request;
    // Recorded but not applied here: respond() hands over a body of any length.
    size_t cap = 0;
    std::function<void(net::BufferedResult)> completion;
  };
  class Task final : public net::HttpTask {
   public:
    // A cancelled request stays in `sent` and can still be answered, so a test can deliver an
    // answer that comes too late.
    void cancel() override {}
  };

  // Nothing is answered from within the call. The completion waits in `sent` until the test calls
  // respond(), fail() or finish() with its index, which is the order of sending. The redirect hook
  // is dropped, so a 302 reaches the client as a plain answer.
  std::shared_ptr<net::HttpTask> send(net::HttpRequest request, size_t cap,
                                      std::function<void(net::BufferedResult)> completion,
                                      net::RedirectHook) override {
    sent.push_back(Sent{std::move(request), cap, std::move(completion)});
    return std::make_shared<Task>();
  }
  // Streaming is not played by this session. It fails at once, from within the call and before the
  // task is returned, and leaves no entry in `sent`.
  std::shared_ptr<net::HttpTask> stream(net::HttpRequest, net::StreamHandlers handlers) override {
    if (handlers.onComplete) handlers.onComplete(net::TransportError::make(net::urlerror::kUnsupportedURL));
    return std::make_shared<Task>();
  }
  void invalidateAndCancel() override { ++invalidations; }

  // Answers request `i` with an HTTP response.
  void respond(size_t i, int status, std::string body) {
    net::BufferedResult result;
    // The length is taken here because the next line moves the body away. at() throws for an index
    // that was not sent.
    result.response = net::HttpResponse{status, sent.at(i).request.url, {}, static_cast<int64_t>(body.size())};
    result.body = std::move(body);
    finish(i, std::move(result));
  }
  // Answers request `i` with a transport failure.
  void fail(size_t i, int code) {
    net::BufferedResult result;
    result.error = net::TransportError::make(code);
    finish(i, std::move(result));
  }
  void finish(size_t i, net::BufferedResult result) {
    // Moved to a local before it runs, because a completion may send another request, and the
    // growth of `sent` could relocate the stored function while it is executing.
    auto completion = std::move(sent.at(i).completion);
    ASSERT_TRUE(completion) << "request " << i << " answered twice";
    completion(std::move(result));
  }

  std::vector<Sent> sent;
  int invalidations = 0;
};

using test::TempDir;

class ChatClientTest : public ::testing::Test {
 protected:
  // The lambdas read the fixture's members when called, so a test can move `wall` or `monotonic`
  // under a living client. They hold `this`, so no client may be used after the fixture is gone.
  std::shared_ptr<EvoLinkChatClient> makeClient() {
    EvoLinkChatServices services{main,
                                 process,
                                 bundle,
                                 secrets,
                                 [this](const net::SessionConfig& config) {
                                   // Keeps the settings of the latest session, for tests that
                                   // check how it was opened.
                                   sessionConfig = config;
                                   return http;
                                 },
                                 [this] { return wall; },
                                 [this] { return monotonic; },
                                 "Asia/Shanghai"};
    return std::make_shared<EvoLinkChatClient>(dir.path(), services);
  }
  // The client is made on first use, which lets a test set up the process, bundle, secrets and
  // files beforehand.
  EvoLinkChatClient& client() {
    if (!client_) client_ = makeClient();
    return *client_;
  }
  // The next client() call builds a new one from the state at that time. References from earlier
  // calls must not be used after this.
  void resetClient() { client_.reset(); }

  // A completion that stores its result; checks it runs once, on the main queue.
  struct Capture {
    // Shared with the completions handed out, so one that runs late still has a valid list to
    // write to.
    std::shared_ptr<std::vector<Json>> results = std::make_shared<std::vector<Json>>();
    EvoLinkChatClient::Completion completion() {
      auto r = results;
      return [r](Json result) { r->push_back(std::move(result)); };
    }
    size_t count() const { return results->size(); }
    const Json& only() const {
      EXPECT_EQ(results->size(), 1u);
      return results->back();
    }
  };

  platform::fake::FakeMainQueue main;
  platform::fake::FakeProcessInfo process;
  platform::fake::FakeBundle bundle;
  platform::fake::FakeSecretStore secrets;
  std::shared_ptr<FakeHttpSession> http = std::make_shared<FakeHttpSession>();
  net::SessionConfig sessionConfig;
  TempDir dir;
  // The half second is there to show in millisecond stamps: it becomes 1'700'000'000'500 in the
  // session file.
  double wall = 1'700'000'000.5;
  double monotonic = 500.0;

 private:
  // Declared last and so destroyed first, while the queue, stores and clocks above still exist.
  std::shared_ptr<EvoLinkChatClient> client_;
};

}  // namespace vobbin::chat
