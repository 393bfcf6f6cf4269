// Facts read straight out of what the user types: the nickname, lasting likes,
// dislikes and habits, today's mood, whether a message answers yesterday's
// mood, and whether the pet's last answer was a refusal. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vobbin {

// A remembered fact: kind "like", "dislike", "habit" (or "mood" for a mood row
// read back from the database) and its phrase.
struct Memory {
  std::string kind;
  std::string content;
  bool operator==(const Memory&) const = default;
};

// The nickname in its stored form, or "" when the text is no acceptable nickname.
std::string normalizeNickname(std::string_view text);

// The nickname the message gives, or nothing. `awaitingNickname`: the pet has
// just asked how to address the user, so a bare name counts too.
std::optional<std::string> extractNickname(std::string_view message, bool awaitingNickname);

// At most six memories of kind "like", "dislike" or "habit", in message order.
std::vector<Memory> extractLocalMemories(std::string_view message);

// A mood label of today's mood table, or nothing.
std::optional<std::string> extractLocalTempMood(std::string_view message);

// The message says how the user feels now (better or still bad).
bool isMoodResolutionReply(std::string_view message);

// The greeting that asks, the next day, how yesterday's mood is.
std::string buildMoodCheckinText(std::string_view nickname, std::string_view moodText);

// The text holds one of the pet's refusal phrases.
bool isRefusalReply(std::string_view text);

}  // namespace vobbin
