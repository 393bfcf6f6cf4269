// The messages every page may send: saving the reminders, the settings, hide,
// show, quit, quiet and unmute commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/local_store.h"
#include "app/page_bridge.h"

namespace vobbin {

class ChatWindow;
class PetPage;
class SettingsWindow;
class Visibility;

class AnyPageMessages : public std::enable_shared_from_this<AnyPageMessages> {
 public:
  struct Neighbours {
    LocalStore& store;
    PetPage& pet;
    SettingsWindow& settings;
    ChatWindow& chat;
    Visibility& visibility;
    std::function<void()> quit;
  };
  void connect(const Neighbours& neighbours);

  // Adds these messages to the table of a page of that kind.
  void addTo(MessageTable& table, PageKind sender);

 private:
  Neighbours& n() { return *neighbours_; }
  void handleRemindersSave(PageKind sender, const Json& body);
  void handleSettings(const Json& body);
  void handleHide(const Json& body);
  void handleShow(const Json& body);
  void handleQuit(const Json& body);
  void handleQuiet(const Json& body);
  void handleUnmute(const Json& body);

  std::optional<Neighbours> neighbours_;
};

}  // namespace vobbin
