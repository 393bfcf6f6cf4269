// The system message of every gateway request: the base prompt followed by
// the sections composed for this one request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chat/local_clock.h"
#include "chat/memory_db.h"
#include "chat/text_rules.h"

namespace vobbin {

struct SystemPromptInputs {
  std::string base;  // the settings' systemPrompt, used unchanged
  std::optional<std::string> liveActivity;
  std::optional<std::string> phaseLabel;
  std::string userNickname;        // "" when none is known
  std::vector<Memory> memories;    // newest first; kinds other than habit/like/dislike are ignored
  std::optional<PendingMood> pendingMood;  // yesterday's mood; its rawContent is not used
  bool previousTurnRefused = false;
  std::optional<std::string> reminderContext;
};

// Reads the current time once from `clock` for the time line.
std::string buildSystemPrompt(const SystemPromptInputs& inputs, const LocalClock& clock);

}  // namespace vobbin
