/*
 * Turns a raw model reply into display text plus the reminder values found in its tags. The passes
 * run in sequence over one working string, and each hands on a text from which its own tag kind is
 * gone: title, buttons, bubble, then command. Within a pass the matches come in reply order, so a
 * later usable value replaces an earlier one. Blank runs are collapsed last, once the removals
 * that create them are done.
 */
#include "chat/reminder_directives.h"

#include <vector>

#include "chat/text_regex.h"
#include "common/text.h"

namespace vobbin {

namespace {

const Regex& titleTag() {
  static const Regex r(R"re(\[\[REMINDER_TITLE:([^\]]{1,80})\]\])re");
  return r;
}

const Regex& buttonsTag() {
  static const Regex r(R"re(\[\[REMINDER_BTNS:([^\]]{1,60})\]\])re");
  return r;
}

const Regex& bubbleTag() {
  static const Regex r(R"re(\[\[REMINDER_BUBBLE:([^\]]{1,200})\]\])re");
  return r;
}

// The lazy body stops at the first "}]]", not at the first brace, so {"a":{"b":1}} is captured
// whole.
const Regex& commandTag() {
  static const Regex r(R"re(\[\[REMINDER_CMD:(\{[\s\S]*?\})\]\])re");
  return r;
}

const Regex& titleCleanup() {
  static const Regex r(R"re(^[「『“"'《【]+|[」』”"'》】。！!？?，,]+$)re");
  return r;
}

const Regex& labelCleanup() {
  static const Regex r(R"re(^[「『“"'《【(\[\s]+|[」』”"'》】)\]\s。！!？?，,、：:；;]+$)re");
  return r;
}

const Regex& blankLineRuns() {
  static const Regex r(R"re(\n{3,})re");
  return r;
}

bool isLabelSeparator(UChar32 c) { return c == U'|' || c == U'｜' || c == U'/' || c == U'／'; }

// Calls f(value) for each match of `tag` in `text`, then removes every match.
template <class F>
icu::UnicodeString takeTags(const Regex& tag, const icu::UnicodeString& text, F f) {
  for (const auto& groups : tag.allMatches(text)) {
    // Group 0 is the whole tag and group 1 its value; the value borrows from `text`, so f must
    // copy what it keeps.
    const RegexGroup& g = groups[1];
    f(text.tempSubString(g.start, g.end - g.start));
  }
  return tag.replaceAll(text);
}

// The outer trim removes spaces that stood inside the stripped marks: "「 喝水 」" gives "喝水".
std::string cleaned(const Regex& cleanup, const icu::UnicodeString& value) {
  return trimWhitespace(cleanup.replaceAll(trimWhitespace(toUtf8(value))));
}

}  // namespace

ReminderDirectives extractReminderDirectives(std::string_view reply) {
  ReminderDirectives out;
  icu::UnicodeString text = toUnicode(reply);

  text = takeTags(titleTag(), text, [&](const icu::UnicodeString& value) {
    std::string title = cleaned(titleCleanup(), value);
    if (!title.empty()) out.title = graphemePrefix(title, 32);
  });
  text = takeTags(buttonsTag(), text, [&](const icu::UnicodeString& value) {
    std::vector<std::string> labels;
    for (const icu::UnicodeString& piece : splitAt(value, isLabelSeparator)) {
      std::string label = graphemePrefix(cleaned(labelCleanup(), piece), 12);
      if (!label.empty()) labels.push_back(std::move(label));
    }
    // With fewer than two usable labels the pair is left as it was; from the third on, labels are
    // ignored.
    if (labels.size() >= 2) {
      out.laterLabel = labels[0];
      out.doneLabel = labels[1];
    }
  });
  text = takeTags(bubbleTag(), text, [&](const icu::UnicodeString& value) {
    std::string bubble = trimWhitespace(toUtf8(value));
    if (!bubble.empty()) out.bubble = graphemePrefix(bubble, 140);
  });
  // No command tag can start after the last "}]]", so the search stops there:
  // otherwise every unterminated "[[REMINDER_CMD:{" would rescan the rest of
  // the reply.
  int32_t lastEnd = text.lastIndexOf(icu::UnicodeString(u"}]]"));
  if (lastEnd >= 0) {
    int32_t limit = lastEnd + 3;
    icu::UnicodeString head = takeTags(commandTag(), text.tempSubString(0, limit), [&](const icu::UnicodeString& value) {
      std::string cmd = trimWhitespace(toUtf8(value));
      if (!cmd.empty()) out.cmd = graphemePrefix(cmd, 800);
    });
    // The tail cannot hold a complete command tag and is joined back unsearched.
    text = head.append(text, limit, text.length() - limit);
  }

  out.reply = trimWhitespace(toUtf8(blankLineRuns().replaceAll(text, icu::UnicodeString(u"\n\n"))));
  return out;
}

}  // namespace vobbin
