/*
 * Checks how bracketed reminder tags are taken out of a chat reply and turned into optional
 * fields, while the remaining text is tidied for display. A well-formed tag always leaves the
 * text, even when its content cleans up to nothing and sets no field; a malformed one stays in the
 * text unchanged. Each kind of tag has a limit on what still counts as a tag, a shorter cut for
 * the stored value, or both.
 */
#include "chat/reminder_directives.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "support/repeat.h"

namespace vobbin {
namespace {

using test::repeat;

TEST(ReminderDirectives, ReplyWithoutTagsIsTidied) {
  auto r = extractReminderDirectives("  第一段\n\n\n\n第二段\n\n第三段 \n");
  EXPECT_EQ(r.reply, "第一段\n\n第二段\n\n第三段");
  EXPECT_FALSE(r.title || r.bubble || r.laterLabel || r.doneLabel || r.cmd);
}

TEST(ReminderDirectives, AllFourTagsAreTakenAndRemoved) {
  // Removing the tags leaves a long run of line feeds behind, which tidying reduces to a single
  // blank line.
  auto r = extractReminderDirectives(
      "好的，我记下啦。\n[[REMINDER_TITLE:喝水]]\n[[REMINDER_BTNS:稍后|好的]]\n[[REMINDER_BUBBLE:该喝水啦]]\n"
      "[[REMINDER_CMD:{\"at\":\"15:00\"}]]\n\n\n记得哦");
  EXPECT_EQ(r.reply, "好的，我记下啦。\n\n记得哦");
  EXPECT_EQ(r.title, "喝水");
  EXPECT_EQ(r.laterLabel, "稍后");
  EXPECT_EQ(r.doneLabel, "好的");
  EXPECT_EQ(r.bubble, "该喝水啦");
  EXPECT_EQ(r.cmd, "{\"at\":\"15:00\"}");
}

// The last title with any content wins. Spaces, quotes and punctuation around it are stripped, so
// " 「吃药」！ " becomes "吃药".
TEST(ReminderDirectives, Titles) {
  auto later = extractReminderDirectives("a[[REMINDER_TITLE:喝水]]b[[REMINDER_TITLE: 「吃药」！ ]]c");
  EXPECT_EQ(later.reply, "abc");
  EXPECT_EQ(later.title, "吃药");

  auto onlyPunctuation = extractReminderDirectives("[[REMINDER_TITLE:「」！]]ok");
  EXPECT_EQ(onlyPunctuation.reply, "ok");
  EXPECT_FALSE(onlyPunctuation.title);

  // An empty later title does not replace an earlier one.
  auto keep = extractReminderDirectives("[[REMINDER_TITLE:喝水]][[REMINDER_TITLE:。]]");
  EXPECT_EQ(keep.title, "喝水");

  EXPECT_EQ(extractReminderDirectives("[[REMINDER_TITLE:" + repeat("水", 40) + "]]").title, repeat("水", 32));
}

// The tag's limit counts code points: 80 emoji (160 UTF-16 units) still make a tag.
TEST(ReminderDirectives, TitleLimitCountsCharacters) {
  auto eighty = extractReminderDirectives("x[[REMINDER_TITLE:" + repeat("😀", 80) + "]]");
  EXPECT_EQ(eighty.reply, "x");
  EXPECT_EQ(eighty.title, repeat("😀", 32));

  std::string tooLong = "x[[REMINDER_TITLE:" + repeat("😀", 81) + "]]";
  auto over = extractReminderDirectives(tooLong);
  EXPECT_EQ(over.reply, tooLong);
  EXPECT_FALSE(over.title);
}

// Labels may be parted by a bar or a slash, in ASCII or full width. They are set only as a pair: a
// tag with one label is removed from the text but sets neither.
TEST(ReminderDirectives, ButtonLabels) {
  for (const char* separator : {"|", "｜", "/", "／"}) {
    auto r = extractReminderDirectives(std::string("[[REMINDER_BTNS:「稍后」") + separator + " 好的！]]");
    EXPECT_EQ(r.laterLabel, "稍后") << separator;
    EXPECT_EQ(r.doneLabel, "好的") << separator;
  }
  auto one = extractReminderDirectives("嗯[[REMINDER_BTNS:好的]]");
  EXPECT_EQ(one.reply, "嗯");
  EXPECT_FALSE(one.laterLabel || one.doneLabel);

  // Pieces that clean up to nothing are dropped; a third label is ignored.
  auto emptyPieces = extractReminderDirectives("[[REMINDER_BTNS:||稍后|(  )|好的|多余]]");
  EXPECT_EQ(emptyPieces.laterLabel, "稍后");
  EXPECT_EQ(emptyPieces.doneLabel, "好的");

  auto cut = extractReminderDirectives("[[REMINDER_BTNS:" + repeat("等", 15) + "|好]]");
  EXPECT_EQ(cut.laterLabel, repeat("等", 12));
  EXPECT_EQ(cut.doneLabel, "好");

  auto replaced = extractReminderDirectives("[[REMINDER_BTNS:a|b]][[REMINDER_BTNS:c]][[REMINDER_BTNS:d|e]]");
  EXPECT_EQ(replaced.laterLabel, "d");
  EXPECT_EQ(replaced.doneLabel, "e");
}

TEST(ReminderDirectives, BubbleIsCut) {
  auto r = extractReminderDirectives("[[REMINDER_BUBBLE:" + repeat("喵", 150) + "]]");
  EXPECT_EQ(r.bubble, repeat("喵", 140));
}

// A command ends at the first "}]]", so inner braces and line feeds belong to it, while a later
// "}]]" remains ordinary text.
TEST(ReminderDirectives, CommandTagIsLazyAcrossLines) {
  auto r = extractReminderDirectives("前[[REMINDER_CMD:{\"a\":\n{\"b\":1}}]] 中 }]]后");
  EXPECT_EQ(r.cmd, "{\"a\":\n{\"b\":1}}");
  EXPECT_EQ(r.reply, "前 中 }]]后");

  auto twoTags = extractReminderDirectives("[[REMINDER_CMD:{1}]]x[[REMINDER_CMD:{2}]]");
  EXPECT_EQ(twoTags.cmd, "{2}");
  EXPECT_EQ(twoTags.reply, "x");

  auto longCmd = extractReminderDirectives("[[REMINDER_CMD:{" + repeat("a", 900) + "}]]");
  // The cut at 800 characters counts the opening brace, which leaves 799 a's and no closing brace.
  EXPECT_EQ(longCmd.cmd, "{" + repeat("a", 799));
}

TEST(ReminderDirectives, OnlyTagsGiveAnEmptyReply) {
  auto r = extractReminderDirectives("[[REMINDER_TITLE:喝水]]\n[[REMINDER_BUBBLE:喝水啦]]");
  EXPECT_EQ(r.reply, "");
  EXPECT_EQ(r.title, "喝水");
}

// Broken tags are no tags: they stay in the reply, which stays readable.
TEST(ReminderDirectives, MalformedTagsStayInTheText) {
  // Each text breaks one rule: missing end, single closing bracket, empty content, a bracket
  // inside, one character over the bubble's limit, and a command without braces.
  const std::string texts[] = {
      "好的[[REMINDER_CMD:{\"a\":1}",
      "好的[[REMINDER_TITLE:喝水]",
      "好的[[REMINDER_TITLE:]]",
      "好的[[REMINDER_BTNS:a]b]]",
      "好的[[REMINDER_BUBBLE:" + repeat("长", 201) + "]]",
      "好的[[REMINDER_CMD:no braces]]",
  };
  for (const auto& text : texts) EXPECT_EQ(extractReminderDirectives(text).reply, text);
}

TEST(ReminderDirectives, HugeAndDamagedRepliesStayReadable) {
  // 20000 openings and no end: scanning to the end of the text again from each opening would take
  // quadratic time.
  std::string many = repeat("[[REMINDER_CMD:{ ", 20000) + "尾巴";
  auto r = extractReminderDirectives(many);
  EXPECT_EQ(r.reply, trimWhitespace(many));
  EXPECT_FALSE(r.cmd);

  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so both the reply and the title have to be
  // repaired, not just passed through.
  auto damaged = extractReminderDirectives("a\xff[[REMINDER_TITLE:\xfe喝水]]b");
  EXPECT_TRUE(isValidUtf8(damaged.reply));
  EXPECT_TRUE(damaged.title && isValidUtf8(*damaged.title));

  // Each pair is two code points but one visible character. 40 pairs make 80 code points, just
  // within the tag's limit, and the cut to 32 counts visible characters, so no accent is parted
  // from its letter.
  auto combining = extractReminderDirectives("[[REMINDER_TITLE:" + repeat("e\u0301", 40) + "]]");
  EXPECT_EQ(combining.title, repeat("e\u0301", 32));
}

}  // namespace
}  // namespace vobbin
