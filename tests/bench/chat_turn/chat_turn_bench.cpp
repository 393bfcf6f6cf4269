// The local work of one chat turn through the chat client, with a full memory
// database (200 history rows, 45 memories, a nickname, yesterday's mood):
// sendChat up to the request (profile, key, learning, prompt, body), then a
// canned gateway answer read on the main queue, its directives and the stored
// turn. The network is a fake session that answers at once.
//
//   chat_turn_bench [--benchmark_repetitions=N]   (data folder under $TMPDIR or /tmp)
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/support/full_memory.h"
#include "chat/evolink_chat_client.h"
#include "platform/fake/fake_dispatch.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_secret_store.h"
#include "support/temp_dir.h"

namespace vobbin::chat {
namespace {

constexpr double kNow = 1714536000.0;  // 2024-05-01 12:00 in Shanghai
constexpr const char* kZone = "Asia/Shanghai";

// Teaches nothing; teaches a like, a dislike and today's mood.
const char* kPlainMessage = "下午要开两个会，你在干嘛呀？";
const char* kLearningMessage = "今天好累，不过我喜欢小猫，也讨厌下雨。你在干嘛呀？";

std::string answerBody() {
  Json message{{"content",
                "辛苦啦，累了就先歇一会儿吧。我正安静地站在桌面上陪着你呢。\n\n\n[[REMINDER_TITLE:休息一下]]\n"
                "[[REMINDER_BTNS:稍后|好的]]\n[[REMINDER_CMD:{\"type\":\"once\",\"at\":\"15:30\"}]]"}};
  return Json{{"model", "deepseek-v4.1-flash-1017"},
              {"choices", Json::array({Json{{"message", message}, {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 2100}, {"completion_tokens", 40}, {"total_tokens", 2140}}}}
      .dump();
}

// Holds the last request; the benchmark answers it as the session's worker would.
class InstantSession final : public net::HttpSession {
 public:
  class Task final : public net::HttpTask {
   public:
    void cancel() override {}
  };
  std::shared_ptr<net::HttpTask> send(net::HttpRequest request, size_t, std::function<void(net::BufferedResult)> done,
                                      net::RedirectHook) override {
    bodyBytes = request.body ? request.body->size() : 0;
    pending = std::move(done);
    return std::make_shared<Task>();
  }
  std::shared_ptr<net::HttpTask> stream(net::HttpRequest, net::StreamHandlers handlers) override {
    if (handlers.onComplete) handlers.onComplete(net::TransportError::make(net::urlerror::kUnsupportedURL));
    return std::make_shared<Task>();
  }
  void invalidateAndCancel() override {}

  void answer(int status, const std::string& body) {
    net::BufferedResult result;
    result.response = net::HttpResponse{status, "https://gateway.invalid/v1/chat/completions", {},
                                        static_cast<int64_t>(body.size())};
    result.body = body;
    auto done = std::move(pending);
    done(std::move(result));
  }

  std::function<void(net::BufferedResult)> pending;
  size_t bodyBytes = 0;
};

class Fixture {
 public:
  Fixture() {
    folder_.write(kApiKeyFileName, "sk-bench");
    EvoLinkChatServices services{main, process, bundle, secrets, [this](const net::SessionConfig&) { return http; },
                                 [] { return kNow; }, [] { return 100.0; }, kZone};
    client = std::make_shared<EvoLinkChatClient>(dir(), services);

    bench::fillMemory(MemoryDatabase(dir(), LocalClock{[] { return kNow - 86400; }, kZone}));
  }
  ~Fixture() { client.reset(); }

  // One turn from sendChat to its completion; false when it did not succeed.
  bool turn(const std::string& message, const std::vector<ChatHistoryEntry>& history, int status) {
    bool ok = false;
    client->sendChat(history, message, std::string("正在桌面上伸懒腰"), std::string("下午工作时间"), false,
                     std::nullopt, [&ok](Json result) { ok = result["ok"] == true; });
    http->answer(status, status == 200 ? answer_ : "{}");
    main.runUntilIdle();
    return ok;
  }

  platform::fake::FakeMainQueue main;
  platform::fake::FakeProcessInfo process;
  platform::fake::FakeBundle bundle;
  platform::fake::FakeSecretStore secrets;
  std::shared_ptr<InstantSession> http = std::make_shared<InstantSession>();
  std::shared_ptr<EvoLinkChatClient> client;

 private:
  const std::string& dir() const { return folder_.path(); }

  test::TempDir folder_;
  std::string answer_ = answerBody();
};

// The page's own history of 40 entries, as the bridge passes it.
std::vector<ChatHistoryEntry> pageHistory() {
  std::vector<ChatHistoryEntry> history;
  for (int i = 0; i < 40; ++i) {
    history.push_back({{"role", i % 2 ? "assistant" : "user"},
                       {"content", "第" + std::to_string(i) + "句：今天上班有点忙，中午吃了一碗牛肉面。"}});
  }
  return history;
}

// learns: the message teaches memories and a mood (one more commit);
// page: the history comes from the page instead of the database.
void BM_ChatTurn(benchmark::State& state) {
  Fixture fixture;
  std::string message = state.range(0) ? kLearningMessage : kPlainMessage;
  std::vector<ChatHistoryEntry> history = state.range(1) ? pageHistory() : std::vector<ChatHistoryEntry>{};
  for (auto _ : state) {
    if (!fixture.turn(message, history, 200)) state.SkipWithError("the turn failed");
  }
  state.counters["bodyBytes"] = static_cast<double>(fixture.http->bodyBytes);
}
BENCHMARK(BM_ChatTurn)
    ->ArgNames({"learns", "page"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same plain turn answered with an HTTP error: everything but the stored turn.
void BM_ChatTurnNotStored(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    if (fixture.turn(kPlainMessage, {}, 500)) state.SkipWithError("the turn should fail");
  }
}
BENCHMARK(BM_ChatTurnNotStored)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vobbin::chat

BENCHMARK_MAIN();
