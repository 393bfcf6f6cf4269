#include "chat/text_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "support/repeat.h"

namespace vobbin {
namespace {

using test::repeat;

const std::string kIdeographicSpace = "\u3000";
const std::string kAcute = "e\u0301";  // one character, two code points

struct NormalizeCase {
  std::string input;
  std::string expected;
};

TEST(NormalizeNickname, Table) {
  const NormalizeCase cases[] = {
      {"「小鱼」", "小鱼"},
      {"小鱼！！", "小鱼"},
      {"  “小鱼”。 ", "小鱼"},
      {"小 鱼", ""},
      {"小" + kIdeographicSpace + "鱼", ""},                             // Unicode white space inside
      {kIdeographicSpace + "小鱼" + kIdeographicSpace, "小鱼"},          // ... and at the ends
      {"小\x01鱼", ""},                                                  // control character
      {repeat("鱼", 16), repeat("鱼", 16)},
      {repeat("鱼", 17), ""},
      {repeat(kAcute, 16), repeat(kAcute, 16)},                          // 32 code points, 16 characters
      {repeat(kAcute, 17), ""},
      {"👩‍👩‍👧‍👦", "👩‍👩‍👧‍👦"},                                          // one emoji sequence
      {"", ""},
      {"！！", ""},
      {"小鱼" + repeat("！", 200), "小鱼"},
      {"小鱼" + repeat("！", 300), ""},  // far longer than any name: not read at all
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeNickname(c.input), c.expected) << c.input;
}

struct NicknameCase {
  std::string message;
  bool awaiting;
  std::optional<std::string> expected;
};

TEST(ExtractNickname, Table) {
  const NicknameCase cases[] = {
      // explicit requests, not waiting
      {"以后叫我小鱼吧", false, "小鱼"},
      {"我叫什么", false, std::nullopt},
      {"你好", false, std::nullopt},
      {"叫我" + kIdeographicSpace + "小鱼", false, "小鱼"},
      {kIdeographicSpace + "叫我小鱼" + kIdeographicSpace, false, "小鱼"},
      {"你好，叫我小鱼", false, "小鱼"},
      {"他们都叫我小鱼", false, std::nullopt},       // "叫我" only at the start or after punctuation
      {"叫我什么？叫我小鱼", false, std::nullopt},   // only the first match counts
      {"Vobbin，叫我阿花就好", false, "阿花"},
      {"我的名字是小明", false, "小明"},
      {"叫我“小鱼”哦", false, "小鱼"},
      {"可以叫我OK", false, "OK"},                   // greeting words are blocked only while waiting
      // waiting for a nickname
      {"小鱼", true, "小鱼"},
      {"我是小鱼", true, "小鱼"},
      {"我是学生", true, std::nullopt},
      {"我是来玩的", true, std::nullopt},
      {"你好", true, std::nullopt},
      {"好的", true, std::nullopt},
      {"hello", true, std::nullopt},
      {"OK", true, std::nullopt},
      {"小鱼。", true, "小鱼"},
      {"小鱼，你好", true, std::nullopt},
      {"小鱼就好", true, "小鱼"},
      {repeat("鱼", 17), true, std::nullopt},
      {"   ", true, std::nullopt},
      {"小鱼", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractNickname(c.message, c.awaiting), c.expected) << c.message << " awaiting=" << c.awaiting;
  }
}

TEST(ExtractNickname, CodePointCapNeverSplitsACharacter) {
  // The capture stops after 20 code points, in the middle of the tenth "é".
  auto name = extractNickname("叫我a" + repeat(kAcute, 10), false);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "a" + repeat(kAcute, 9));
}

struct MemoryCase {
  std::string message;
  std::vector<Memory> expected;
};

TEST(ExtractLocalMemories, Table) {
  std::string eightLikes;
  std::vector<Memory> firstSix;
  const char* things[] = {"苹果", "香蕉", "橙子", "葡萄", "西瓜", "草莓", "芒果", "菠萝"};
  for (int i = 0; i < 8; ++i) {
    eightLikes += std::string("我喜欢") + things[i] + "。";
    if (i < 6) firstSix.push_back({"like", things[i]});
  }
  const MemoryCase cases[] = {
      {"我喜欢小猫也讨厌下雨", {{"like", "小猫"}, {"dislike", "下雨"}}},
      {"我对花生过敏", {{"dislike", "花生过敏"}}},
      {"我每天跑步", {{"habit", "每天跑步"}}},
      {"家里养了一只橘猫", {{"habit", "家里养了一只橘猫"}}},  // the habit word belongs to the phrase
      {"你喜欢猫吗", {}},
      {"我喜欢小猫，我喜欢小猫！", {{"like", "小猫"}}},
      {eightLikes, firstSix},
      {"我喜欢你", {}},
      {"我喜欢猫", {}},
      {"我喜欢吃苹果", {{"like", "苹果"}}},          // 喜欢吃 is tried before 喜欢
      {"我平时不吃辣", {}},                          // the dislike rule decides, its phrase is too short
      {"我平时不吃辣椒", {{"dislike", "辣椒"}}},
      {"我也喜欢猫咪", {{"like", "猫咪"}}},          // 也 before a verb starts a clause
      {"其实我最喜欢喝奶茶了", {{"like", "奶茶"}}},  // connective and trailing particle removed
      {"Vobbin 我不喜欢香菜", {{"dislike", "香菜"}}},
      {"我喜欢\n\n我讨厌堵车；我经常熬夜", {{"dislike", "堵车"}, {"habit", "经常熬夜"}}},
      {"我喜欢" + repeat("猫", 60), {}},              // clause over 60 characters
      {repeat("。", 1396) + "我喜欢小猫", {}},          // message over 1,400 characters
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractLocalMemories(c.message), c.expected) << c.message;
}

struct MoodCase {
  std::string message;
  std::optional<std::string> expected;
};

TEST(ExtractLocalTempMood, Table) {
  const MoodCase cases[] = {
      {"今天好累", "很累"},
      {"我今天头疼，心情不好", "心情不太好"},  // table order, not text order
      {"你累吗", std::nullopt},
      {"被老板骂了", "遇到不开心的事"},
      {"昨晚失眠了", "没睡好"},
      {"压力好大啊", "压力很大"},
      {"今天天气不错", std::nullopt},
      {"   ", std::nullopt},
      {repeat("好", 1397) + "好累啊", "很累"},  // 1,400 characters
      {repeat("好", 1398) + "好累啊", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extractLocalTempMood(c.message), c.expected) << c.message;
}

TEST(IsMoodResolutionReply, Table) {
  EXPECT_TRUE(isMoodResolutionReply("今天好多了"));
  EXPECT_TRUE(isMoodResolutionReply("还是累"));
  EXPECT_FALSE(isMoodResolutionReply("嗯"));
  EXPECT_FALSE(isMoodResolutionReply(" \n "));
}

TEST(BuildMoodCheckinText, Table) {
  EXPECT_EQ(buildMoodCheckinText("小鱼", "很累"), "hello，小鱼你来啦，昨天你说很累，今天感觉有没有好点呀？");
  EXPECT_EQ(buildMoodCheckinText("", "有点难过"), "hello，你来啦，昨天你说有点难过，今天心情有没有变好呀？");
  EXPECT_EQ(buildMoodCheckinText(" 小鱼 ", " 头疼 "), "hello，小鱼你来啦，昨天你说头疼，今天感觉有没有好点呀？");
  EXPECT_EQ(buildMoodCheckinText("  ", "  "), "hello，你来啦，今天心情有没有变好呀？");
}

TEST(IsRefusalReply, Table) {
  EXPECT_TRUE(isRefusalReply("这个我真的不能帮忙或讨论哦，我们聊点别的吧"));
  EXPECT_TRUE(isRefusalReply("我拿不准，还是问专业人士吧"));
  EXPECT_FALSE(isRefusalReply(""));
  EXPECT_FALSE(isRefusalReply(" \n"));
  EXPECT_FALSE(isRefusalReply("当然可以聊"));
}

// Damaged, huge or unusual text never crashes a rule and every result is valid UTF-8.
TEST(TextRules, BadInputGivesValidText) {
  const std::string inputs[] = {
      "叫我\xff\xfe小鱼",
      "我喜欢\xc3(猫咪",
      "我是" + repeat("\u0301", 40),
      "我喜欢" + repeat("👩‍👩‍👧‍👦", 30),
      repeat("叫我小鱼，", 20000),
      repeat("也", 5000),
      std::string("我喜欢") + '\0' + "猫咪",
  };
  for (const auto& input : inputs) {
    for (bool awaiting : {false, true}) {
      if (auto name = extractNickname(input, awaiting)) {
        EXPECT_TRUE(isValidUtf8(*name));
      }
    }
    for (const auto& memory : extractLocalMemories(input)) EXPECT_TRUE(isValidUtf8(memory.content));
    (void)extractLocalTempMood(input);
    (void)isMoodResolutionReply(input);
    (void)isRefusalReply(input);
    EXPECT_TRUE(isValidUtf8(normalizeNickname(input)));
    EXPECT_TRUE(isValidUtf8(buildMoodCheckinText(input, input)));
  }
}

}  // namespace
}  // namespace vobbin
