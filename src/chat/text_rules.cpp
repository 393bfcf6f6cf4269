/*
 * Recognises nicknames, lasting tastes and habits, passing moods and refusals in Chinese chat text
 * by fixed patterns and word lists. The nickname and memory extractors trim the message, match it,
 * and then clean the captured phrase, a step that can still reject it. Patterns and word sets are
 * function-local statics, built on first use and read-only afterwards. The rule tables are tried
 * from the top and the first match decides, so their order carries meaning. Length checks count
 * graphemes, but quantifiers in the patterns count code points.
 */
#include "chat/text_rules.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

#include "chat/text_regex.h"
#include "common/text.h"

namespace vobbin {

namespace {

// ---- shared pieces ----

bool isLineBreak(UChar32 c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isControl(UChar32 c) { return u_charType(c) == U_CONTROL_CHAR; }

bool isWhiteSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

template <class Pred>
bool containsCodePoint(std::string_view utf8, Pred pred) {
  icu::UnicodeString text = toUnicode(utf8);
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (pred(c)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

// Text of a capture group, with its ends moved inside the searched text's
// character boundaries so that a code-point quantifier never splits a character.
std::string groupText(const icu::UnicodeString& text, RegexGroup group) {
  if (!group.matched()) return {};
  int32_t start = group.start;
  int32_t end = group.end;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && it) {
    it->setText(text);
    // The start moves forward and the end back, so a character cut by the quantifier is dropped
    // whole. If a limit of 20 falls between "e" and its combining accent, the end goes back before
    // the "e".
    if (start > 0 && start < text.length() && !it->isBoundary(start)) start = it->following(start);
    if (end > 0 && end < text.length() && !it->isBoundary(end)) end = it->preceding(end);
  }
  if (start == icu::BreakIterator::DONE || end == icu::BreakIterator::DONE || start >= end) return {};
  return toUtf8(text.tempSubString(start, end - start));
}

// Enough for the memory rules: they are anchored at both ends, so a phrase over the limit fails to
// match and is not cut short.
std::string plainGroupText(const icu::UnicodeString& text, RegexGroup group) {
  if (!group.matched()) return {};
  return toUtf8(text.tempSubString(group.start, group.end - group.start));
}

// The patterns of a rule table, compiled once: regex i belongs to rule i.
template <class Rule, size_t N>
std::vector<Regex> compilePatterns(const std::array<Rule, N>& table) {
  std::vector<Regex> regexes;
  regexes.reserve(N);
  for (const Rule& rule : table) regexes.emplace_back(rule.pattern);
  return regexes;
}

// ---- nickname ----

const Regex& nicknameEdges() {
  static const Regex r(R"re(^[「『“"'‘《【(\s]+|[」』”"'’》】)\s。！!？?~～,.，、：:；;]+$)re");
  return r;
}

// The group repeats, so stacked endings go together: "小明就好啦" becomes "小明".
const Regex& nicknameParticles() {
  static const Regex r(R"re((?:就可以|可以吗|好不好|行不行|就好|就行|好了|好吗|行吗|吧|呀|啊|呢|哦|啦|嘛)+$)re");
  return r;
}

// The phrase must follow the start, punctuation or a space, with a few fixed words allowed
// between. That keeps "别叫我小明" from matching, as 别 is none of them.
const Regex& callMePattern() {
  static const Regex r(
      R"re((?:^|[，,。！？!?\s])(?:Vobbin[，,\s]*)?(?:以后|之后|平时)?(?:请|可以|就)?(?:改叫我|叫我|喊我|称呼我)(?:做|为)?[\s「『“"'‘]*([^\s，。！？!?,.、：:；;「」『』“”"'’]{1,20}))re");
  return r;
}

const Regex& namePattern() {
  static const Regex r(
      R"re((?:^|[，,。！？!?\s])(?:Vobbin[，,\s]*)?(?:我的名字叫|我的名字是|我名字叫|我名字是|我叫)[\s「『“"'‘]*([^\s，。！？!?,.、：:；;「」『』“”"'’]{1,20}))re");
  return r;
}

const Regex& selfIntroPattern() {
  static const Regex r(
      R"re(^(?:Vobbin[，,\s]*)?我是[\s「『“"'‘]*([^\s，。！？!?,.、：:；;「」『』“”"'’]{1,12})[。！!~～]*$)re");
  return r;
}

// Rejects by prefix: in "我是学生" the captured "学生" is a statement about the user, not a name.
const Regex& selfIntroNotAName() {
  static const Regex r(R"re(^(?:来|想|要|在|一个|学生|老师|用户|测试))re");
  return r;
}

const Regex& trailingStops() {
  static const Regex r(R"re([。！!~～]+$)re");
  return r;
}

const Regex& bareReplyStops() {
  static const Regex r(R"re([？?，,。！!;；:：])re");
  return r;
}

const Regex& bareReplyNotAName() {
  static const Regex r(R"re((?:你|我|干嘛|干啥|什么|怎么|帮我|陪我|玩|吃|睡|跑|看))re");
  return r;
}

// The array size must equal the number of words: unfilled slots would be null pointers, from which
// the sets below cannot build strings.
constexpr std::array<const char*, 22> kExplicitNicknameBlocklist = {
    "什么", "啥", "谁", "名字", "称呼", "不知道", "随便", "都可以", "都行", "无所谓", "不要",
    "不行", "不是", "没有", "没",  "别",   "自己", "你",   "我",   "他",     "她",   "它"};

constexpr std::array<const char*, 42> kGreetingWords = {
    "你好", "您好",   "哈喽",   "嗨",   "在吗", "在不在", "干嘛",   "在干嘛", "干啥",  "在干啥", "好",
    "好的", "好呀",   "行",     "嗯",   "嗯嗯", "哦",     "啊",     "哈哈",   "哈哈哈", "谢谢",   "不用",
    "不用了", "算了", "测试",   "晚安", "早安", "午安",   "拜拜",   "再见",   "没事",  "没什么", "累了",
    "有点累", "hello", "hi",    "hey",  "ok",   "okay",   "yes",    "no",     "test"};

const std::set<std::string, std::less<>>& explicitNicknameBlocklist() {
  static const std::set<std::string, std::less<>> words(kExplicitNicknameBlocklist.begin(),
                                                        kExplicitNicknameBlocklist.end());
  return words;
}

// Greetings are blocked where a bare answer is read as a name, but not after an explicit request:
// "叫我哈哈" still yields "哈哈".
const std::set<std::string, std::less<>>& directNicknameBlocklist() {
  static const std::set<std::string, std::less<>> words = [] {
    std::set<std::string, std::less<>> all(kExplicitNicknameBlocklist.begin(), kExplicitNicknameBlocklist.end());
    all.insert(kGreetingWords.begin(), kGreetingWords.end());
    return all;
  }();
  return words;
}

// Normalizes twice because removing a particle can expose punctuation: "小明,吧" becomes "小明," and
// then "小明". A candidate made of particles alone is kept as it was. The block lists see the
// lower-cased form, while the returned name keeps its case.
std::string cleanNicknameCandidate(std::string_view candidate, bool awaitingNickname) {
  std::string first = normalizeNickname(candidate);
  if (first.empty()) return {};
  std::string second = nicknameParticles().replaceAll(first);
  if (second.empty()) second = first;
  std::string third = normalizeNickname(second);
  if (third.empty()) return {};
  std::string lower = toLowerRoot(third);
  if (explicitNicknameBlocklist().contains(lower)) return {};
  if (awaitingNickname && directNicknameBlocklist().contains(lower)) return {};
  return third;
}

// ---- memories ----

const Regex& alsoBeforeVerb() {
  // The lookahead leaves the verb in place; the caller puts a comma where 也 stood, so "我喜欢咖啡也讨厌香菜"
  // splits into a like and a dislike.
  static const Regex r(R"re(也(?=(?:不喜欢|讨厌|不爱吃|不爱喝|不吃|不喝|喜欢吃|喜欢喝|爱吃|爱喝|喜欢)))re");
  return r;
}

const Regex& leadingConnectives() {
  static const Regex r(
      R"re(^(?:(?:而且|并且|还有|另外|但是|不过|其实|顺便说一下|顺便|对了|然后|就是|所以|也)\s*)+)re");
  return r;
}

const Regex& questionEnd() {
  static const Regex r(R"re([？?吗呢么]$)re");
  return r;
}

const Regex& memoryEdges() {
  static const Regex r(R"re(^[：:，,。！？!?\s「『“"']+|[：:，,。！？!?\s」』”"'啊呀呢吧哦啦嘛的了]+$)re");
  return r;
}

const Regex& pronounOnly() {
  static const Regex r(R"re(^(?:你|我|他|她|它|这|那|什么|啥|怎么|为什么|这个|那个|这里|那里)$)re");
  return r;
}

struct MemoryRule {
  const char* pattern;
  const char* kind;
  // Appended to the captured phrase before cleaning: "我对花生过敏" captures "花生" and stores "花生过敏".
  const char* phraseSuffix;
};

// Order matters where patterns overlap: "平时喜欢喝咖啡" fits both like and habit, and the like rule
// comes first, giving "咖啡". In the like rule the longer verbs stand before 喜欢, so that 喝 is not
// captured. The habit rule captures its leading word too, such as 每天.
constexpr std::array<MemoryRule, 4> kMemoryRules = {{
    {R"re(^(?:Vobbin\s*)?(?:我)?(?:现在|以后|平时|其实|一直|完全|基本|从来|根本|一点都|最)?(?:完全|基本|从来|根本|一点都)?(?:不喜欢|讨厌|不爱吃|不爱喝|不吃|不喝|忌口|受不了)([^，,。！？!?\n]{1,24})$)re",
     "dislike", ""},
    {R"re(^(?:Vobbin\s*)?(?:我)?(?:对)([^，,。！？!?\n]{1,18})过敏$)re", "dislike", "过敏"},
    {R"re(^(?:Vobbin\s*)?(?:我)?(?:现在|以后|平时|其实|一直|最|挺|很|超|特别)?(?:最|挺|很|超|特别)?(?:喜欢吃|喜欢喝|爱吃|爱喝|喜欢)([^，,。！？!?\n]{1,24})$)re",
     "like", ""},
    {R"re(^(?:Vobbin\s*)?(?:我)?((?:平时|每天|经常|习惯|一般|总是|最近一直在|最近在|正在备考|在备考|在减脂|在减肥|家里养了|养了一只|养了)[^，,。！？!?\n]{2,24})$)re",
     "habit", ""},
}};

const std::vector<Regex>& memoryRuleRegexes() {
  static const std::vector<Regex> regexes = compilePatterns(kMemoryRules);
  return regexes;
}

// Returns "" for a phrase that is unusable once its edges are stripped: under 2 or over 26
// graphemes, holding a line break or control character, or a bare pronoun. "咖啡了" becomes "咖啡",
// while "猫" is too short.
std::string cleanMemoryContent(std::string_view phrase) {
  std::string cleaned = memoryEdges().replaceAll(trimWhitespace(phrase));
  size_t length = graphemeCount(cleaned);
  if (length < 2 || length > 26) return {};
  if (containsCodePoint(cleaned, [](UChar32 c) { return isLineBreak(c) || isControl(c); })) return {};
  if (pronounOnly().search(cleaned)) return {};
  return cleaned;
}

// The mark 、 is not a separator, so "我喜欢苹果、香蕉" stays one clause and one memory.
bool isClauseSeparator(UChar32 c) {
  switch (c) {
    case U'，': case U',': case U'。': case U'！': case U'？': case U'!': case U'?': case U'；': case U';':
    case U'\n':
      return true;
    default:
      return false;
  }
}

std::vector<std::string> splitClauses(const icu::UnicodeString& text) {
  std::vector<std::string> clauses;
  for (const icu::UnicodeString& piece : splitAt(text, isClauseSeparator)) {
    // Connectives go first because the rule patterns are anchored at the clause start: "不过我讨厌香菜"
    // would not match otherwise.
    std::string clause = leadingConnectives().replaceAll(trimWhitespace(toUtf8(piece)));
    if (!clause.empty()) clauses.push_back(std::move(clause));
  }
  return clauses;
}

// ---- moods ----

struct MoodRule {
  const char* pattern;
  const char* label;
};

// Tested from the top over the whole message, so "好累，头疼" yields the first row's label and the
// headache is not recorded.
constexpr std::array<MoodRule, 9> kMoodTable = {{
    {R"re((?:今天|刚才|刚刚|现在|最近这天)?(?:真的|超级|特别|实在|有点|好)?(?:累死了|好累|太累|很累|特别累|有点累|疲惫))re",
     "很累"},
    {R"re((?:心情不好|心情不太好|心情很差|心情好差|心情低落|心情糟糕|不开心|不太开心))re", "心情不太好"},
    {R"re((?:有点难过|好难过|很难过|太难过|伤心|好委屈|挺委屈|有点委屈))re", "有点难过"},
    {R"re((?:好烦|太烦|烦死了|好郁闷|有点郁闷|好压抑|有点崩溃|快崩溃))re", "有点烦闷"},
    {R"re((?:压力好大|压力很大|压力太大|好焦虑|很焦虑|有点焦虑))re", "压力很大"},
    {R"re((?:头疼|头痛|偏头痛))re", "头疼"},
    {R"re((?:感冒了|发烧了|身体不舒服|有点不舒服|好难受|胃疼|肚子疼))re", "身体不太舒服"},
    {R"re((?:没睡好|失眠了|一晚没睡|熬大夜))re", "没睡好"},
    {R"re((?:被骂了|被批评了|被老板骂|吵架了))re", "遇到不开心的事"},
}};

const std::vector<Regex>& moodRegexes() {
  static const std::vector<Regex> regexes = compilePatterns(kMoodTable);
  return regexes;
}

// Also holds answers such as 还是累: a reply that the mood persists settles the follow-up as well.
const Regex& moodResolution() {
  static const Regex r(
      R"re((?:好多了|好点了|好些了|没事了|挺好的|已经好|开心多了|缓过来了|舒服多了|还是有点累|还是累|还是难过|没怎么好|好了一点|挺开心|满血复活|睡一觉好))re");
  return r;
}

const Regex& bodilyComplaint() {
  static const Regex r(R"re((?:累|困|头疼|头痛|感冒|发烧|不舒服|胃疼|没睡好|失眠|痛|疼))re");
  return r;
}

constexpr size_t kMaxRuleMessage = 1400;
constexpr size_t kMaxNicknameInput = 256;

constexpr std::array<const char*, 7> kRefusalPhrases = {
    "不能继续聊", "不能聊哦", "不能聊啦", "不能沾哦", "拿不准，还是问专业人士", "碰不到你的电脑文件", "不能帮忙或讨论"};

}  // namespace

// Strips edge punctuation, then accepts at most 16 graphemes without inner whitespace or control
// characters. "「小明」！" gives "小明"; "小 明" gives "" because inner spaces are refused, not removed.
// Callers must treat "" as no name.
std::string normalizeNickname(std::string_view text) {
  std::string trimmed = trimWhitespace(text);
  // Far longer than any name: the edge removal would take quadratic time on
  // long punctuation runs (a damaged profile file can hold 64 KB).
  if (graphemeCount(trimmed) > kMaxNicknameInput) return {};
  std::string cleaned = nicknameEdges().replaceAll(trimmed);
  if (cleaned.empty() || graphemeCount(cleaned) > 16) return {};
  if (containsCodePoint(cleaned, [](UChar32 c) { return isWhiteSpace(c) || isLineBreak(c) || isControl(c); })) {
    return {};
  }
  return cleaned;
}

// Explicit forms are tried first and at any time. The two weaker readings, "我是…" and a bare reply,
// are guesses that apply while a name is awaited; the flush sets that flag as long as no nickname
// is stored.
std::optional<std::string> extractNickname(std::string_view message, bool awaitingNickname) {
  std::string trimmed = trimWhitespace(message);
  if (trimmed.empty()) return std::nullopt;
  icu::UnicodeString text = toUnicode(trimmed);

  for (const Regex* pattern : {&callMePattern(), &namePattern()}) {
    auto match = pattern->firstMatch(text);
    if (!match) continue;
    std::string name = cleanNicknameCandidate(groupText(text, (*match)[1]), false);
    if (!name.empty()) return name;
  }
  if (!awaitingNickname) return std::nullopt;

  if (auto match = selfIntroPattern().firstMatch(text)) {
    std::string candidate = groupText(text, (*match)[1]);
    if (!selfIntroNotAName().search(candidate)) {
      std::string name = cleanNicknameCandidate(candidate, true);
      if (!name.empty()) return name;
    }
  }

  // The length test comes first so that the removal below only sees short text.
  if (graphemeCount(trimmed) > 16) return std::nullopt;
  // Closing stops are forgiven but inner punctuation is not: "小明！" passes, "小明，小红" does not.
  if (bareReplyStops().search(trailingStops().replaceAll(trimmed))) return std::nullopt;
  if (bareReplyNotAName().search(text)) return std::nullopt;
  std::string name = cleanNicknameCandidate(trimmed, true);
  size_t length = graphemeCount(name);
  if (length >= 1 && length <= 12) return name;
  return std::nullopt;
}

// Splits the message into clauses and takes at most one memory from each, in message order and up
// to six. An empty result covers an empty or overlong message as well as one without a match.
std::vector<Memory> extractLocalMemories(std::string_view message) {
  std::vector<Memory> memories;
  std::string trimmed = trimWhitespace(message);
  if (trimmed.empty() || graphemeCount(trimmed) > kMaxRuleMessage) return memories;

  icu::UnicodeString text = alsoBeforeVerb().replaceAll(toUnicode(trimmed), icu::UnicodeString(u"，"));
  std::set<std::string> taken;
  const auto& rules = memoryRuleRegexes();
  for (const std::string& clause : splitClauses(text)) {
    if (memories.size() >= 6) break;
    if (graphemeCount(clause) > 60) continue;
    icu::UnicodeString unicodeClause = toUnicode(clause);
    // A clause ending in 吗, 呢 or 么 asks and does not state.
    if (questionEnd().search(unicodeClause)) continue;
    for (size_t i = 0; i < rules.size(); ++i) {
      auto match = rules[i].firstMatch(unicodeClause);
      if (!match) continue;
      // The first rule that matches decides the clause, even when its phrase is rejected.
      std::string content =
          cleanMemoryContent(plainGroupText(unicodeClause, (*match)[1]) + kMemoryRules[i].phraseSuffix);
      // The key joins kind and content, so "咖啡" can appear once as a like and once as a dislike.
      if (!content.empty() && taken.insert(std::string(kMemoryRules[i].kind) + ":" + content).second) {
        memories.push_back({kMemoryRules[i].kind, std::move(content)});
      }
      break;
    }
  }
  return memories;
}

// Returns the table's label, not the user's words. A question about a mood, such as "你今天好累吗", is
// not taken as one.
std::optional<std::string> extractLocalTempMood(std::string_view message) {
  std::string trimmed = trimWhitespace(message);
  if (trimmed.empty() || graphemeCount(trimmed) > kMaxRuleMessage) return std::nullopt;
  icu::UnicodeString text = toUnicode(trimmed);
  if (questionEnd().search(text)) return std::nullopt;
  const auto& regexes = moodRegexes();
  for (size_t i = 0; i < regexes.size(); ++i) {
    if (regexes[i].search(text)) return std::string(kMoodTable[i].label);
  }
  return std::nullopt;
}

bool isMoodResolutionReply(std::string_view message) {
  std::string trimmed = trimWhitespace(message);
  return !trimmed.empty() && moodResolution().search(trimmed);
}

// With the name "小明" and the mood "头疼" the text is "hello，小明你来啦，昨天你说头疼，今天感觉有没有好点呀？". A blank name
// or mood drops its part of the sentence.
std::string buildMoodCheckinText(std::string_view nickname, std::string_view moodText) {
  std::string name = trimWhitespace(nickname);
  std::string greeting = name.empty() ? std::string("hello，你来啦，") : "hello，" + name + "你来啦，";
  std::string mood = trimWhitespace(moodText);
  if (mood.empty()) return greeting + "今天心情有没有变好呀？";
  const char* question = bodilyComplaint().search(mood) ? "，今天感觉有没有好点呀？" : "，今天心情有没有变好呀？";
  return greeting + "昨天你说" + mood + question;
}

bool isRefusalReply(std::string_view text) {
  std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) return false;
  // Compares bytes, so a phrase must occur exactly as listed; one hit anywhere in the reply is
  // enough.
  return std::any_of(kRefusalPhrases.begin(), kRefusalPhrases.end(),
                     [&](const char* phrase) { return trimmed.find(phrase) != std::string::npos; });
}

}  // namespace vobbin
