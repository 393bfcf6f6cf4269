// The local work of one gateway chat turn with a full memory database (200
// history rows, 45 memories): what the turn reads and learns before the
// request, the system prompt, a JSON body of the messages, the reply's
// directives and the stored turn. The HTTP exchange is not part of it.
//
//   chat_memory_bench [--benchmark_repetitions=N]   (the folder: $TMPDIR or /tmp)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "chat/memory_db.h"
#include "chat/reminder_directives.h"
#include "chat/system_prompt.h"
#include "chat/text_rules.h"
#include "common/json.h"
#include "common/text.h"

namespace vobbin {
namespace {

constexpr int64_t kDayMs = 86'400'000;

// A message that teaches nothing, and one that teaches a like, a dislike and today's mood.
const char* kPlainMessage = "下午要开两个会，你在干嘛呀？";
const char* kMessage = "今天好累，不过我喜欢小猫，也讨厌下雨。你在干嘛呀？";
const char* kReply =
    "辛苦啦，累了就先歇一会儿吧。我正安静地站在桌面上陪着你呢。\n\n\n[[REMINDER_TITLE:休息一下]]\n"
    "[[REMINDER_BTNS:稍后|好的]]\n[[REMINDER_CMD:{\"type\":\"once\",\"at\":\"15:30\"}]]";

std::string basePrompt() {
  return "你是“Vobbin”，一直陪在对方电脑桌面上的贴心好朋友。\n"
         "说话自然简短（通常 1 到 3 句），温暖真诚、轻松随和，完全像日常人类好朋友之间聊天一样交流；不要用“喵”等刻意扮小猫的语气词，也绝不使用括号描写动作神态。\n"
         "只用简体中文回复；如果对方问正经问题，就认真又简洁地帮对方解答，承接前文，不要敷衍。\n"
         "当对方问你在干嘛或现在的状态时，必须严格根据系统给出的当前实时姿态与动作如实回答，绝不编造正在工作、打字、吃饭、玩球或睡觉。";
}

class FullDatabase {
 public:
  FullDatabase() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vobbin-bench-XXXXXX";
    dir_ = mkdtemp(pattern.data());
    int64_t now = 1714536000000;
    MemoryDatabase memory(dir_, LocalClock::fixed(now - kDayMs, "Asia/Shanghai"));
    for (int i = 0; i < 100; ++i) {
      memory.appendLocalChatTurn("第" + std::to_string(i) + "条：今天上班有点忙，中午吃了一碗牛肉面，下午还要开两个会。",
                                 "听起来好充实呀！记得开会间隙喝点水，别太累着自己，晚上早点休息。我一直在桌面上陪着你。");
    }
    std::vector<Memory> memories;
    for (int i = 0; i < 45; ++i) memories.push_back({i % 3 == 0 ? "habit" : i % 3 == 1 ? "like" : "dislike", "事物" + std::to_string(i)});
    memory.saveLocalMemories(memories);
    memory.saveLocalTempMood("头疼", now - kDayMs);
    memory.saveUserNickname("小鱼");
  }
  ~FullDatabase() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

std::string requestBody(const std::string& system, const std::vector<HistoryItem>& history, const std::string& user) {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", system}});
  for (const HistoryItem& item : history) {
    messages.push_back({{"role", item.at("role")}, {"content", graphemePrefix(trimWhitespace(item.at("content")), 4000)}});
  }
  messages.push_back({{"role", "user"}, {"content", graphemePrefix(user, 4000)}});
  Json body = {{"model", "deepseek-v4.1-flash-1017"}, {"messages", messages}, {"temperature", 0.7},
               {"max_tokens", 512},                  {"stream", false},       {"thinking", {{"type", "disabled"}}}};
  return toCompactJson(body).value_or("");
}

// A clock that moves on a second per reading, so that every save changes rows.
LocalClock movingClock() {
  auto seconds = std::make_shared<double>(1714536000.0);
  return LocalClock{[seconds] { return *seconds += 1.0; }, "Asia/Shanghai"};
}

void BM_LocalChatTurn(benchmark::State& state) {
  FullDatabase full;
  MemoryDatabase memory(full.dir(), movingClock());
  std::string base = basePrompt();
  size_t bodyBytes = 0;
  for (auto _ : state) {
    std::string message = trimWhitespace(state.range(0) ? kMessage : kPlainMessage);
    std::string nickname = memory.loadUserProfile().nickname;
    if (auto found = extractNickname(message, false); found && *found != nickname) {
      nickname = memory.saveUserNickname(*found).nickname;
    }
    TurnFacts facts{extractLocalMemories(message), isMoodResolutionReply(message), extractLocalTempMood(message)};
    TurnContext context = memory.learnFromTurn(facts, true);
    std::string lastAssistant;
    for (const auto& item : context.history) {
      if (item.at("role") == "assistant") lastAssistant = item.at("content");
    }
    SystemPromptInputs inputs{base,
                              std::string("正在桌面上伸懒腰"),
                              std::string("下午工作时间"),
                              nickname,
                              context.memories,
                              context.pendingMood,
                              isRefusalReply(lastAssistant),
                              std::nullopt};
    std::string body = requestBody(buildSystemPrompt(inputs, memory.clock()), context.history, message);
    bodyBytes = body.size();
    ReminderDirectives directives = extractReminderDirectives(kReply);
    std::string reply = directives.reply.empty() ? std::string(kReply) : directives.reply;
    memory.appendLocalChatTurn(message, reply);
    benchmark::DoNotOptimize(body);
  }
  state.counters["bodyBytes"] = static_cast<double>(bodyBytes);
}
BENCHMARK(BM_LocalChatTurn)->ArgName("learns")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pieces: the text work alone, and storing one turn alone.
void BM_PromptAndBody(benchmark::State& state) {
  FullDatabase full;
  MemoryDatabase memory(full.dir(), LocalClock::fixed(1714536000000, "Asia/Shanghai"));
  auto memories = memory.loadUserMemories(40);
  auto history = memory.loadLocalChatHistory(40);
  auto pending = memory.loadPendingLocalMood();
  std::string base = basePrompt();
  for (auto _ : state) {
    auto learned = extractLocalMemories(kMessage);
    auto mood = extractLocalTempMood(kMessage);
    auto name = extractNickname(kMessage, false);
    SystemPromptInputs inputs{base, std::nullopt, std::nullopt, "小鱼", memories, pending, false, std::nullopt};
    std::string body = requestBody(buildSystemPrompt(inputs, memory.clock()), history, kMessage);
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
