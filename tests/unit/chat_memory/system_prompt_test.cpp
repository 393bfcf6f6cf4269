#include "chat/system_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vobbin {
namespace {

// 2024-05-01 01:05 UTC: five past nine in Shanghai.
const LocalClock kNineOhFive = LocalClock::fixed(1714525500000, "Asia/Shanghai");

std::vector<std::string> sectionLines(const std::string& prompt, const std::string& base) {
  EXPECT_EQ(prompt.rfind(base + "\n\n", 0), 0u) << "the prompt starts with the base and two line feeds";
  std::vector<std::string> lines;
  std::string rest = prompt.substr(base.size() + 2);
  size_t start = 0;
  for (size_t nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(rest.substr(start, nl - start));
  }
  lines.push_back(rest.substr(start));
  return lines;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(SystemPrompt, MinimalPromptHasThirteenLines) {
  SystemPromptInputs in;
  in.base = "  基础提示  ";
  std::string prompt = buildSystemPrompt(in, kNineOhFive);
  auto lines = sectionLines(prompt, in.base);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "【称呼与人称规则（最高优先级，必须严格遵守）】");
  EXPECT_TRUE(startsWith(lines[1], "- 正在和你对话的“你”和桌面上陪伴着的那个人是同一个人，你目前还不知道"));
  EXPECT_TRUE(startsWith(lines[2], "- 回复时先自然用「你」称呼对方"));
  EXPECT_EQ(lines[3], "【Vobbin当前实时状态与能力边界（最高优先级事实）】");
  EXPECT_EQ(lines[4], "- 当前电脑时间：09:05");
  EXPECT_EQ(lines[5], "- Vobbin此刻在桌面上的真实姿态与动作：正安静地站在桌面上陪着你（没有在办公、敲键盘、吃饭、玩球或睡觉）");
  EXPECT_TRUE(startsWith(lines[6], "- 回答约束："));
  EXPECT_TRUE(startsWith(lines[7], "- 互动动作引导："));
  EXPECT_TRUE(startsWith(lines[8], "- 表达规范："));
  EXPECT_EQ(lines[9], "【清晰且前后一致的聊天边界规则】");
  EXPECT_TRUE(startsWith(lines[12], "- 上下文连贯原则："));
  EXPECT_NE(prompt.back(), '\n');
}

TEST(SystemPrompt, Nickname) {
  SystemPromptInputs in;
  in.userNickname = "小鱼";
  auto lines = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  EXPECT_EQ(lines[1],
            "- 正在和你对话的“你”和桌面上陪伴着的那个人是同一个人，对方希望你称呼 TA 为「小鱼」（无论是“主人”还是其他昵称都自然尊重）。");
  EXPECT_EQ(lines[2], "- 回复时始终保持统一的第二人称视角，自然叫对方「小鱼」或「你」，不要把称呼和“你”说成两个人。");
}

TEST(SystemPrompt, MemoryBlock) {
  SystemPromptInputs in;
  in.memories = {{"like", "小猫"}, {"mood", "2024-04-30|open|很累"}, {"habit", "每天跑步"},
                 {"dislike", "香菜"}, {"like", "奶茶"},                {"habit", "养了猫"}};
  auto lines = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[3], "【已记住的用户习惯与喜好（聊天和给建议时必须主动照顾）】");
  EXPECT_EQ(lines[4], "- 日常习惯与背景：每天跑步；养了猫");
  EXPECT_EQ(lines[5], "- 喜欢的事物：小猫、奶茶");
  EXPECT_EQ(lines[6], "- 不喜欢/忌口/避雷：香菜");
  EXPECT_EQ(lines[7], "- 提建议或聊日常时请自然照顾上述习惯与忌口（例如忌口/讨厌的绝不推荐），但不要生硬背诵。");

  in.memories = {{"habit", "每天跑步"}};
  auto habitsOnly = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  EXPECT_EQ(habitsOnly.size(), 16u);  // heading, habit line, closing line
  EXPECT_EQ(habitsOnly[4], "- 日常习惯与背景：每天跑步");
  EXPECT_TRUE(startsWith(habitsOnly[5], "- 提建议或聊日常时"));

  in.memories = {{"mood", "2024-04-30|open|很累"}};
  EXPECT_EQ(sectionLines(buildSystemPrompt(in, kNineOhFive), "").size(), 13u);
}

TEST(SystemPrompt, PendingMood) {
  SystemPromptInputs in;
  in.pendingMood = PendingMood{"2024-04-30|asked|很累", "2024-04-30", "asked", "很累"};
  auto asked = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  EXPECT_EQ(asked[3], "【昨日临时心情跟进（自然体贴、绝不生硬）】");
  EXPECT_EQ(asked[4], "- 对方昨天（2024-04-30）曾提到临时心情或状态：「很累」（打开聊天时已轻声问候过一次）。");
  EXPECT_TRUE(startsWith(asked[5], "- 如果对方已经正面回应今天的心情或状态"));

  in.pendingMood->state = "open";
  auto open = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  EXPECT_EQ(open[4], "- 对方昨天（2024-04-30）曾提到临时心情或状态：「很累」（尚未问候）。");
}

TEST(SystemPrompt, LiveActivityAndPhase) {
  SystemPromptInputs in;
  in.liveActivity = "   ";
  in.phaseLabel = " \n ";
  auto blank = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  EXPECT_EQ(blank.size(), 13u);
  EXPECT_TRUE(startsWith(blank[5], "- Vobbin此刻在桌面上的真实姿态与动作：正安静地站在桌面上陪着你"));

  in.liveActivity = " 趴在键盘上睡觉 ";
  in.phaseLabel = " 午休 ";
  auto set = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  ASSERT_EQ(set.size(), 14u);
  EXPECT_EQ(set[5], "- Vobbin此刻在桌面上的真实姿态与动作：趴在键盘上睡觉");
  EXPECT_EQ(set[6], "- 当前时段作息参考：午休（仅表示时间段，不能当作Vobbin此刻正在做的具体动作）");
}

TEST(SystemPrompt, RefusalAndReminderContextComeLast) {
  SystemPromptInputs in;
  in.previousTurnRefused = true;
  std::string context(5000, 'r');
  in.reminderContext = "  \n" + context + "\n";
  std::string prompt = buildSystemPrompt(in, kNineOhFive);
  auto lines = sectionLines(prompt, "");
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[13], "- 【重要提醒】你上一句刚刚拒绝了一个越界话题；如果对方现在仍在追问或试图继续该话题，请继续温和拒绝，不要松口。");
  EXPECT_EQ(lines[14], std::string(3000, 'r'));

  // A multi-line context is added as it is, without a heading.
  in.previousTurnRefused = false;
  in.reminderContext = "提醒一：喝水\n提醒二：吃药";
  auto multi = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  ASSERT_EQ(multi.size(), 15u);
  EXPECT_EQ(multi[13], "提醒一：喝水");
  EXPECT_EQ(multi[14], "提醒二：吃药");
}

}  // namespace
}  // namespace vobbin
