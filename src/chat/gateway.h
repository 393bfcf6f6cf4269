// Chat-completions request bodies for the three callers of the gateway: the
// chat turn, the overnight flush and the connection test.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vobbin::chat {

// A history entry: "role", "content" and optionally "reasoningContent".
using ChatHistoryEntry = std::map<std::string, std::string>;

inline constexpr size_t kHistoryLimit = 40;
inline constexpr size_t kMessageCharacterLimit = 4000;

// System prompt, the last 40 usable history entries and the user text.
// Reasoning of assistant entries goes along only when thinking is on.
Json chatTurnRequestBody(const std::string& model, bool thinkingDisabled, std::string_view systemPrompt,
                         const std::vector<ChatHistoryEntry>& history, std::string_view userText);
// As the chat turn, with its own token limit and never any reasoning.
Json flushRequestBody(const std::string& model, bool thinkingDisabled, std::string_view systemPrompt,
                      const std::vector<ChatHistoryEntry>& history, std::string_view userText);
// One fixed user message, no temperature.
Json connectionTestRequestBody(const std::string& model, bool thinkingDisabled);

}  // namespace vobbin::chat
