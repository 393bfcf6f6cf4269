// The pieces of a chat turn's local work with a full memory database (200
// history rows, 45 memories): the text rules, the system prompt and the
// request body, and storing one turn. The whole turn through the client is
// the chat_turn benchmark.
//
//   chat_memory_bench [--benchmark_repetitions=N]   (the folder: $TMPDIR or /tmp)
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/support/full_memory.h"
#include "chat/chat_config.h"
#include "chat/gateway.h"
#include "chat/memory_db.h"
#include "chat/reminder_directives.h"
#include "chat/system_prompt.h"
#include "chat/text_rules.h"
#include "common/json.h"
#include "support/temp_dir.h"

namespace vobbin {
namespace {

constexpr int64_t kNowMs = 1714536000000;
constexpr int64_t kDayMs = 86'400'000;

// A message that teaches a like, a dislike and today's mood, and a reply with directives.
const char* kMessage = "今天好累，不过我喜欢小猫，也讨厌下雨。你在干嘛呀？";
const char* kReply =
    "辛苦啦，累了就先歇一会儿吧。我正安静地站在桌面上陪着你呢。\n\n\n[[REMINDER_TITLE:休息一下]]\n"
    "[[REMINDER_BTNS:稍后|好的]]\n[[REMINDER_CMD:{\"type\":\"once\",\"at\":\"15:30\"}]]";

// Filled as of the day before the benchmark's clock.
class FullDatabase {
 public:
  FullDatabase() { bench::fillMemory(MemoryDatabase(dir(), LocalClock::fixed(kNowMs - kDayMs, "Asia/Shanghai"))); }
  const std::string& dir() const { return folder_.path(); }

 private:
  test::TempDir folder_;
};

// A clock that moves on a second per reading, so that every save changes rows.
LocalClock movingClock() {
  auto seconds = std::make_shared<double>(static_cast<double>(kNowMs) / 1000.0);
  return LocalClock{[seconds] { return *seconds += 1.0; }, "Asia/Shanghai"};
}

// The text work alone, up to the request body.
void BM_PromptAndBody(benchmark::State& state) {
  FullDatabase full;
  MemoryDatabase memory(full.dir(), LocalClock::fixed(kNowMs, "Asia/Shanghai"));
  auto memories = memory.loadUserMemories(40);
  auto history = memory.loadLocalChatHistory(40);
  auto pending = memory.loadPendingLocalMood();
  const std::string& base = chat::EvoLinkChatConfig::defaultSystemPrompt;
  for (auto _ : state) {
    auto learned = extractLocalMemories(kMessage);
    auto mood = extractLocalTempMood(kMessage);
    auto name = extractNickname(kMessage, false);
    SystemPromptInputs inputs{base, std::nullopt, std::nullopt, "小鱼", memories, pending, false, std::nullopt};
    std::string body = toCompactJson(chat::chatTurnRequestBody("deepseek-v4.1-flash-1017", true,
                                                               buildSystemPrompt(inputs, memory.clock()), history,
                                                               kMessage))
                           .value_or("");
    auto directives = extractReminderDirectives(kReply);
    benchmark::DoNotOptimize(learned);
    benchmark::DoNotOptimize(mood);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(directives);
  }
}
BENCHMARK(BM_PromptAndBody)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreTurn(benchmark::State& state) {
  FullDatabase full;
  MemoryDatabase memory(full.dir(), movingClock());
  for (auto _ : state) memory.appendLocalChatTurn(kMessage, kReply);
}
BENCHMARK(BM_StoreTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vobbin

BENCHMARK_MAIN();
