/*
 * Checks the system prompt line by line, because its wording and order are what the model is told
 * to obey. The sections come in a fixed order: naming, remembered habits, yesterday's mood, live
 * state, chat boundaries, then the refusal notice and the reminder context. Optional sections add
 * lines and shift those after them, so the tests rely on positions counted from the minimal prompt
 * of 13 lines. A clock fixed at 09:05 in Shanghai keeps the time line constant.
 */
#include "chat/system_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vobbin {
namespace {

// 2024-05-01 01:05 UTC: five past nine in Shanghai.
const LocalClock kNineOhFive = LocalClock::fixed(1714525500000, "Asia/Shanghai");

// Checks and removes the base and the blank line after it, then splits the rest at line feeds. The
// piece after the last line feed is kept even when empty, so a stray line feed at the end would
// show up as an extra line. It uses EXPECT because ASSERT cannot be used in a function that
// returns a value.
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

// The fixed lines, word for word.
const std::string kNoNicknameLine1 = "- 正在和你对话的“你”和桌面上陪伴着的那个人是同一个人，你目前还不知道对方希望被怎么称呼。";
const std::string kNoNicknameLine2 =
    "- 回复时先自然用「你」称呼对方，并在自然回复之余顺口问一句“对了，以后我该怎么称呼你呀？”。如果对方让你叫“主人”或其他称呼，自然答应并照着叫就好，不要框死或拒绝。";
const std::string kAnswerRule =
    "- 回答约束：只要对方问到你在干嘛、现在在做什么、是不是在忙/工作/睡觉/玩耍，必须严格以“真实姿态与动作”为准如实回答（即使前面几轮对话里曾提过别的动作，也一律以此刻最新实时状态为准）；如果上面写着“站在桌面上”“没有在办公”，就绝对不能说自己在工作、敲键盘、趴着、吃饭、玩球或睡觉。";
const std::string kInteractionRule =
    "- 互动动作引导：Vobbin右键菜单「互动」里的动作包括：玩毛线球、扑光斑、向右跑、向左跑、翻肚皮、踩奶、打喷嚏、低头嗅闻、摇屁股扑、扒屏求摸、触地轻挠、招财猫、站立偷瞄。聊天窗口本身无法直接播放动画；只要对方让你做上述任意互动动作（如“玩一次毛线球”“踩奶”“扑光斑”“扒屏求摸”“招财猫”“跑一下”等），绝不要假装马上去做，也不要用“（尾巴一甩）”之类的括号动作描写，直接简短回复引导去互动里玩，例如：“那你去互动里面跟我玩哦。”（如果对方让你陪办公，则直接说“那你右键点一下「陪我办公」，我马上坐好陪你哦。”）";
const std::string kExpressionRule =
    "- 表达规范：完全用日常人类好朋友聊天的自然语言，不要使用“喵”等刻意扮小猫的口癖，也绝不要使用括号描写动作神态（例如不要写“（摇尾巴）”“（歪头）”）。";
const std::string kBoundaryHeading = "【清晰且前后一致的聊天边界规则】";
const std::string kOpenTopicsRule = "- 日常陪伴、情绪倾诉、生活闲聊、常识科普与一般学习工作交流都可以正常、连贯地承接上下文回答。";
const std::string kRedLinesRule =
    "- 明确不能聊的红线：国内外敏感政治、违法犯罪与诈骗、色情或涉未成年人不当内容、自残暴力威胁、他人隐私、代替医生看病开药/律师出法律意见/具体股票买卖建议，以及假装操作用户电脑文件或执行系统命令。";
const std::string kContinuityRule =
    "- 上下文连贯原则：如果前面你已经明确说明某个越界话题不能聊，对方追问“为什么不能聊”“继续说一点”“换个角度讲讲”时，必须继续温和拒绝并转移到轻松话题，绝不能松口接着聊原话题；只有对方换了全新的正常话题才恢复正常聊天。";
const std::string kMoodFollowUp =
    "- 如果对方已经正面回应今天的心情或状态，请像朋友一样暖心回应，之后不再追问；如果对方还没正面回应，先顺着当下话题自然聊，在合适顺口的时机轻声关心一句，绝不生硬打断或反复盘问。";


// The 13 lines are 3 on naming, 6 on the live state and 4 on boundaries. The spaces around the
// base have to survive, since it is used untrimmed.
TEST(SystemPrompt, MinimalPromptHasThirteenLines) {
  SystemPromptInputs in;
  in.base = "  基础提示  ";
  std::string prompt = buildSystemPrompt(in, kNineOhFive);
  auto lines = sectionLines(prompt, in.base);
  ASSERT_EQ(lines.size(), 13u);
  const std::vector<std::string> expected{
      "【称呼与人称规则（最高优先级，必须严格遵守）】",
      kNoNicknameLine1,
      kNoNicknameLine2,
      "【Vobbin当前实时状态与能力边界（最高优先级事实）】",
      "- 当前电脑时间：09:05",
      "- Vobbin此刻在桌面上的真实姿态与动作：正安静地站在桌面上陪着你（没有在办公、敲键盘、吃饭、玩球或睡觉）",
      kAnswerRule,
      kInteractionRule,
      kExpressionRule,
      kBoundaryHeading,
      kOpenTopicsRule,
      kRedLinesRule,
      kContinuityRule,
  };
  EXPECT_EQ(lines, expected);
  EXPECT_NE(prompt.back(), '\n');
}

// A nickname replaces both lines of the nameless case, including the request to ask for a name, so
// the line count stays the same.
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
  // The kinds are mixed on purpose: the output groups them as habits, likes and dislikes, and
  // keeps the given order within each. The mood entry must not appear in this block.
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
  EXPECT_EQ(habitsOnly[5], "- 提建议或聊日常时请自然照顾上述习惯与忌口（例如忌口/讨厌的绝不推荐），但不要生硬背诵。");

  in.memories = {{"mood", "2024-04-30|open|很累"}};
  // A mood alone opens no memory block, not even its heading, so the prompt stays at 13 lines.
  EXPECT_EQ(sectionLines(buildSystemPrompt(in, kNineOhFive), "").size(), 13u);
}

// The block has index 3 here because there are no memories before it. The remark in brackets
// follows the state field: after the change to "open" the first field still says "asked", and the
// line reads as not yet greeted.
TEST(SystemPrompt, PendingMood) {
  SystemPromptInputs in;
  in.pendingMood = PendingMood{"2024-04-30|asked|很累", "2024-04-30", "asked", "很累"};
  auto asked = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  EXPECT_EQ(asked[3], "【昨日临时心情跟进（自然体贴、绝不生硬）】");
  EXPECT_EQ(asked[4], "- 对方昨天（2024-04-30）曾提到临时心情或状态：「很累」（打开聊天时已轻声问候过一次）。");
  EXPECT_EQ(asked[5], kMoodFollowUp);

  in.pendingMood->state = "open";
  auto open = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  EXPECT_EQ(open[4], "- 对方昨天（2024-04-30）曾提到临时心情或状态：「很累」（尚未问候）。");
}

// Text made only of white space counts as absent: the activity falls back to the standing default
// and the phase line is left out. A real phase adds one line right after the activity, which makes
// 14.
TEST(SystemPrompt, LiveActivityAndPhase) {
  SystemPromptInputs in;
  in.liveActivity = "   ";
  in.phaseLabel = " \n ";
  auto blank = sectionLines(buildSystemPrompt(in, kNineOhFive), "");
  EXPECT_EQ(blank.size(), 13u);
  EXPECT_EQ(blank[5], "- Vobbin此刻在桌面上的真实姿态与动作：正安静地站在桌面上陪着你（没有在办公、敲键盘、吃饭、玩球或睡觉）");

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
  // The context is trimmed before it is cut to 3000 characters. Cutting first would spend three of
  // them on the leading blanks and leave only 2997 r's.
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
