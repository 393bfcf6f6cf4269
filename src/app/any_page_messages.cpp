/*
 * Fills a page's message table with the shared commands and carries each one out on the neighbours
 * given to connect. The table entry for saving reminders holds a weak pointer, so a message that
 * arrives after this object is gone does nothing. connect has to run before a handler does,
 * because n() dereferences the optional without a check. A successful save is sent to the pet,
 * settings and chat pages, so they show the same list.
 */
#include "app/any_page_messages.h"

#include "app/chat_window.h"
#include "app/pet_page.h"
#include "app/settings_window.h"
#include "app/visibility.h"

namespace vobbin {

void AnyPageMessages::connect(const Neighbours& neighbours) { neighbours_.emplace(neighbours); }

void AnyPageMessages::addTo(MessageTable& table, PageKind sender) {
  std::weak_ptr<AnyPageMessages> self = weak_from_this();
  // This entry is written out because its handler also needs the sender, which decides whether a
  // failed save is reported.
  table["remindersSave"] = [self, sender](const Json& body) {
    if (auto owner = self.lock()) owner->handleRemindersSave(sender, body);
  };
  table["settings"] = handlerOf(self, &AnyPageMessages::handleSettings);
  table["hide"] = handlerOf(self, &AnyPageMessages::handleHide);
  table["show"] = handlerOf(self, &AnyPageMessages::handleShow);
  table["quit"] = handlerOf(self, &AnyPageMessages::handleQuit);
  table["quiet"] = handlerOf(self, &AnyPageMessages::handleQuiet);
  table["unmute"] = handlerOf(self, &AnyPageMessages::handleUnmute);
}

void AnyPageMessages::handleSettings(const Json&) { n().settings.showSettings(); }
void AnyPageMessages::handleHide(const Json&) { n().visibility.hidePet(); }
void AnyPageMessages::handleShow(const Json&) { n().visibility.showPet(); }
void AnyPageMessages::handleQuit(const Json&) { n().quit(); }
void AnyPageMessages::handleUnmute(const Json&) { n().visibility.unmute(); }

void AnyPageMessages::handleQuiet(const Json& body) {
  n().pet.sendPet(Json{{"type", "quiet"}, {"today", readBool(body, "today").value_or(false)}});
}

void AnyPageMessages::handleRemindersSave(PageKind sender, const Json& body) {
  auto items = readObjectList(body, "items");
  if (!items) return;
  // Items past the cap are cut from the end, and the pages then receive the shortened list, not
  // the one that was sent.
  if (items->size() > kRemindersCap) items->resize(kRemindersCap);
  if (n().store.saveReminders(*items).ok()) {
    Json state = {{"type", "remindersState"}, {"items", *items}};
    n().pet.sendPet(state);
    n().settings.sendSettings(state);
    n().chat.sendChat(state);
  } else if (sender == PageKind::Pet) {
    n().pet.sendPet(Json{{"type", "saveError"}});
  }
}

}  // namespace vobbin
