// Reminder directives: bracketed tags in a model reply that propose a reminder
// for the chat page ([[REMINDER_TITLE:…]], [[REMINDER_BTNS:…]],
// [[REMINDER_BUBBLE:…]], [[REMINDER_CMD:{…}]]).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vobbin {

struct ReminderDirectives {
  std::string reply;  // the text with every tag removed, tidied and trimmed
  std::optional<std::string> title;
  std::optional<std::string> bubble;
  std::optional<std::string> laterLabel;
  std::optional<std::string> doneLabel;
  std::optional<std::string> cmd;  // passed on unparsed
};

// Finds the tags, takes their values and removes them from the text. A tag
// that is malformed or whose value is too long is no tag and stays in the text.
ReminderDirectives extractReminderDirectives(std::string_view reply);

}  // namespace vobbin
