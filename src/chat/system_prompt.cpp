/*
 * Composes the system message as the base text, a blank line and a list of Chinese instruction
 * lines joined by newlines. The order is fixed: form of address, remembered tastes, yesterday's
 * mood, live state, behaviour and boundary rules, then reminders. Optional sections without data
 * are left out, whereas the form of address and the live activity fall back to a default wording.
 * Apart from the clock, everything that varies comes from the inputs.
 */
#include "chat/system_prompt.h"

#include "common/text.h"

namespace vobbin {

namespace {

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string buildSystemPrompt(const SystemPromptInputs& in, const LocalClock& clock) {
  std::vector<std::string> lines;

  lines.emplace_back("【称呼与人称规则（最高优先级，必须严格遵守）】");
  // Without a name the prompt has the model ask for one; extractNickname's awaiting mode is what
  // can read a bare answer to that question.
  if (!in.userNickname.empty()) {
    lines.push_back("- 正在和你对话的“你”和桌面上陪伴着的那个人是同一个人，对方希望你称呼 TA 为「" + in.userNickname + "」（无论是“主人”还是其他昵称都自然尊重）。");
    lines.push_back("- 回复时始终保持统一的第二人称视角，自然叫对方「" + in.userNickname + "」或「你」，不要把称呼和“你”说成两个人。");
  } else {
    lines.emplace_back("- 正在和你对话的“你”和桌面上陪伴着的那个人是同一个人，你目前还不知道对方希望被怎么称呼。");
    lines.emplace_back("- 回复时先自然用「你」称呼对方，并在自然回复之余顺口问一句“对了，以后我该怎么称呼你呀？”。如果对方让你叫“主人”或其他称呼，自然答应并照着叫就好，不要框死或拒绝。");
  }

  std::vector<std::string> habits, likes, dislikes;
  // Splitting by kind keeps the input order within each list.
  for (const Memory& memory : in.memories) {
    if (memory.kind == "habit") {
      habits.push_back(memory.content);
    } else if (memory.kind == "like") {
      likes.push_back(memory.content);
    } else if (memory.kind == "dislike") {
      dislikes.push_back(memory.content);
    }
  }
  if (!habits.empty() || !likes.empty() || !dislikes.empty()) {
    lines.emplace_back("【已记住的用户习惯与喜好（聊天和给建议时必须主动照顾）】");
    if (!habits.empty()) lines.push_back("- 日常习惯与背景：" + joined(habits, "；"));
    if (!likes.empty()) lines.push_back("- 喜欢的事物：" + joined(likes, "、"));
    if (!dislikes.empty()) lines.push_back("- 不喜欢/忌口/避雷：" + joined(dislikes, "、"));
    lines.emplace_back("- 提建议或聊日常时请自然照顾上述习惯与忌口（例如忌口/讨厌的绝不推荐），但不要生硬背诵。");
  }

  if (in.pendingMood) {
    // A state other than "asked" is worded as not yet greeted.
    const PendingMood& mood = *in.pendingMood;
    lines.emplace_back("【昨日临时心情跟进（自然体贴、绝不生硬）】");
    lines.push_back("- 对方昨天（" + mood.day + "）曾提到临时心情或状态：「" + mood.text + "」（" +
                    (mood.state == "asked" ? "打开聊天时已轻声问候过一次" : "尚未问候") + "）。");
    lines.emplace_back("- 如果对方已经正面回应今天的心情或状态，请像朋友一样暖心回应，之后不再追问；如果对方还没正面回应，先顺着当下话题自然聊，在合适顺口的时机轻声关心一句，绝不生硬打断或反复盘问。");
  }

  lines.emplace_back("【Vobbin当前实时状态与能力边界（最高优先级事实）】");
  lines.push_back("- 当前电脑时间：" + clock.timeOfDay(clock.nowMs()));
  // Blank text counts as absent. The fallback then says that the figure is just standing there,
  // because the answer rule further down makes this line the truth about what it is doing.
  std::string activity = in.liveActivity ? trimWhitespace(*in.liveActivity) : std::string();
  if (!activity.empty()) {
    lines.push_back("- Vobbin此刻在桌面上的真实姿态与动作：" + activity);
  } else {
    lines.emplace_back("- Vobbin此刻在桌面上的真实姿态与动作：正安静地站在桌面上陪着你（没有在办公、敲键盘、吃饭、玩球或睡觉）");
  }
  std::string phase = in.phaseLabel ? trimWhitespace(*in.phaseLabel) : std::string();
  // The label is marked as a mere time of day so that the model does not report it as the current
  // action.
  if (!phase.empty()) lines.push_back("- 当前时段作息参考：" + phase + "（仅表示时间段，不能当作Vobbin此刻正在做的具体动作）");

  lines.emplace_back("- 回答约束：只要对方问到你在干嘛、现在在做什么、是不是在忙/工作/睡觉/玩耍，必须严格以“真实姿态与动作”为准如实回答（即使前面几轮对话里曾提过别的动作，也一律以此刻最新实时状态为准）；如果上面写着“站在桌面上”“没有在办公”，就绝对不能说自己在工作、敲键盘、趴着、吃饭、玩球或睡觉。");
  lines.emplace_back("- 互动动作引导：Vobbin右键菜单「互动」里的动作包括：玩毛线球、扑光斑、向右跑、向左跑、翻肚皮、踩奶、打喷嚏、低头嗅闻、摇屁股扑、扒屏求摸、触地轻挠、招财猫、站立偷瞄。聊天窗口本身无法直接播放动画；只要对方让你做上述任意互动动作（如“玩一次毛线球”“踩奶”“扑光斑”“扒屏求摸”“招财猫”“跑一下”等），绝不要假装马上去做，也不要用“（尾巴一甩）”之类的括号动作描写，直接简短回复引导去互动里玩，例如：“那你去互动里面跟我玩哦。”（如果对方让你陪办公，则直接说“那你右键点一下「陪我办公」，我马上坐好陪你哦。”）");
  lines.emplace_back("- 表达规范：完全用日常人类好朋友聊天的自然语言，不要使用“喵”等刻意扮小猫的口癖，也绝不要使用括号描写动作神态（例如不要写“（摇尾巴）”“（歪头）”）。");
  lines.emplace_back("【清晰且前后一致的聊天边界规则】");
  lines.emplace_back("- 日常陪伴、情绪倾诉、生活闲聊、常识科普与一般学习工作交流都可以正常、连贯地承接上下文回答。");
  lines.emplace_back("- 明确不能聊的红线：国内外敏感政治、违法犯罪与诈骗、色情或涉未成年人不当内容、自残暴力威胁、他人隐私、代替医生看病开药/律师出法律意见/具体股票买卖建议，以及假装操作用户电脑文件或执行系统命令。");
  lines.emplace_back("- 上下文连贯原则：如果前面你已经明确说明某个越界话题不能聊，对方追问“为什么不能聊”“继续说一点”“换个角度讲讲”时，必须继续温和拒绝并转移到轻松话题，绝不能松口接着聊原话题；只有对方换了全新的正常话题才恢复正常聊天。");

  // Reinforces the continuity rule directly above for a follow-up to a refused topic.
  if (in.previousTurnRefused) lines.emplace_back("- 【重要提醒】你上一句刚刚拒绝了一个越界话题；如果对方现在仍在追问或试图继续该话题，请继续温和拒绝，不要松口。");

  std::string reminders = in.reminderContext ? trimWhitespace(*in.reminderContext) : std::string();
  // Capped at 3000 graphemes; a longer context loses its end.
  if (!reminders.empty()) lines.push_back(graphemePrefix(reminders, 3000));

  return in.base + "\n\n" + joined(lines, "\n");
}

}  // namespace vobbin
