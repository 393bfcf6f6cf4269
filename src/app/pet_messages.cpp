// Messages of the pet page.
#include <cctype>
#include <cstdio>
#include <utility>

#include "app/any_page_messages.h"
#include "app/chat_window.h"
#include "app/pet_page.h"
#include "app/pet_panel.h"
#include "app/pet_roaming.h"
#include "app/self_test.h"
#include "app/settings_window.h"
#include "app/visibility.h"
#include "common/base64.h"
#include "common/files.h"

namespace vobbin {

namespace {

// Indexes run from 0 to 499, so the file name has three digits and fits its 16-byte buffer.
constexpr int64_t kCaptureFrameLimit = 500;

// The name becomes a folder below the capture directory, so dots and slashes must fail: "walk_01"
// passes, "../walk" does not.
bool isCaptureName(const std::string& name) {
  if (name.empty()) return false;
  // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Entries hold their owners weakly, so a message that arrives after its owner is gone does
// nothing. The page must already be owned by a shared_ptr, or weak_from_this yields an empty
// pointer and its own entries stay dead, and its neighbours must be connected.
MessageTable PetPage::messages() {
  std::weak_ptr<PetPage> self = weak_from_this();
  std::weak_ptr<PetRoaming> roaming = n().roaming.weak_from_this();
  // One PetRoaming method takes all the walk messages, so each entry carries its type name along;
  // handlerOf would pass only the body.
  auto walk = [roaming](std::string type) -> MessageHandler {
    return [roaming, type = std::move(type)](const Json& body) {
      if (auto owner = roaming.lock()) owner->handlePageMessage(type, body);
    };
  };
  MessageTable table = {
      {"ready", handlerOf(self, &PetPage::handleReady)},
      {"schedule", handlerOf(self, &PetPage::handleSchedule)},
      {"cancelTimer", handlerOf(self, &PetPage::handleCancelTimer)},
      {"acceptedStore", handlerOf(self, &PetPage::handleAcceptedStore)},
      {"save", handlerOf(self, &PetPage::handleSave)},
      {"status", handlerOf(self, &PetPage::handleStatus)},
      {"settingsResult", handlerOf(self, &PetPage::handleSettingsResult)},
      {"captureFrame", handlerOf(self, &PetPage::handleCaptureFrame)},
      {"openChat", handlerOf(self, &PetPage::handleOpenChat)},
      // Walks: PetRoaming.
      {"roamAck", walk("roamAck")},
      {"roamStopped", walk("roamStopped")},
      {"roamInterrupt", walk("roamInterrupt")},
      {"roamReady", walk("roamReady")},
      {"roamTest", walk("roamTest")},
      {"safeEdge", walk("safeEdge")},
  };
  // Bubble, subject, animations, presentation, size and wheel: the panel's.
  n().panel.addMessagesTo(table);
  n().anyPage.addTo(table, PageKind::Pet);
  return table;
}

// Sends the stored documents and the switches first and starts the self-test last, after the page
// has been sent its starting state.
void PetPage::handleReady(const Json&) {
  ready_ = true;
  sendPet(Json{{"type", "bootstrap"}, {"candidates", n().store.candidates()}});
  sendPet(Json{{"type", "remindersState"}, {"items", n().store.loadReminders()}});
  sendPet(Json{{"type", "devMode"}, {"enabled", services_.devModeEnabled()}});
  sendPet(Json{{"type", "roamEnabled"}, {"enabled", n().roaming.roamPlanner().enabled()}});
  n().visibility.tick(false);
  n().panel.updateMenuViewport();
  n().selfTest.runSelfTestIfRequested();
}

void PetPage::handleSchedule(const Json& body) {
  // No page timer runs while the pet is hidden or suspended.
  if (n().visibility.isActive()) timers_->schedule(body);
}

// Unlike scheduling, cancelling does not depend on the pet being active.
void PetPage::handleCancelTimer(const Json& body) { timers_->cancelTimer(body); }

void PetPage::handleAcceptedStore(const Json& body) {
  // The index counts within the candidates sent in "bootstrap"; the store ignores one that is out
  // of range.
  if (auto index = readInteger(body, "index")) n().store.accept(*index);
}

void PetPage::handleSave(const Json& body) {
  auto payload = readObject(body, "payload");
  if (!payload) return;
  // The page hears only of failure, without the error code; a successful save gets no reply.
  if (!n().store.save(*payload).ok()) sendPet(Json{{"type", "saveError"}});
}

void PetPage::handleStatus(const Json& body) {
  auto payload = readObject(body, "payload");
  if (!payload) return;
  // A missing or mistyped member counts as unlocked, so going from false to absent is no change.
  bool was = readBool(latestStatus_, "nightLocked").value_or(false);
  bool now = readBool(*payload, "nightLocked").value_or(false);
  // Stored before the change is handled, because flushOvernight reads the activity and the phase
  // from it.
  latestStatus_ = *payload;
  n().settings.sendSettings(Json{{"type", "status"}, {"payload", latestStatus_}});
  if (was != now) nightLockChanged(now);
}

void PetPage::handleSettingsResult(const Json& body) { n().settings.sendSettings(body); }

void PetPage::handleOpenChat(const Json&) { n().chat.openChat(); }

// Runs only when the lock flips. Locking passes the chat window's sleep window to the cloud
// schedule; unlocking wakes and syncs the cloud session if there is one, and otherwise flushes the
// local queue.
void PetPage::nightLockChanged(bool locked) {
  ChatWindow& chat = n().chat;
  chat.pushChatState();
  SleepWindow window = chat.currentSleepWindow();
  ChatService& client = services_.chatClient();
  if (locked) {
    client.syncCloudSchedule(window.wakeAtMs, window.sleepAtMs);
  } else if (client.hasCloudSession()) {
    std::weak_ptr<PetPage> weak = weak_from_this();
    client.triggerCloudWakeAndSync([weak](Json result) {
      auto self = weak.lock();
      if (!self || readBool(result, "ok") != std::optional<bool>(true)) return;
      // Read before the result is moved into the chat message below.
      bool pending = readBool(result, "hasPendingSleep") == std::optional<bool>(true);
      result["forceRefresh"] = true;
      ChatWindow& chat = self->n().chat;
      chat.pushChatState();
      chat.sendChat(Json{{"type", "chatHistory"}, {"payload", std::move(result)}});
      if (pending) chat.scheduleHistoryRecheck();
    });
  } else {
    flushOvernight();
  }
}

// At most one flush runs at a time. Requests made meanwhile only set a flag, so three of them lead
// to one further flush, not three.
void PetPage::flushOvernight() {
  // Two flushes side by side would answer and store the same messages:
  // a second end of the night lock waits for the first flush.
  if (flushRunning_) {
    flushAgain_ = true;
    return;
  }
  flushRunning_ = true;
  std::optional<std::string> phaseLabel;
  // Without a phase object or a label in it, the flush gets an empty optional.
  if (auto phase = readObject(latestStatus_, "phase")) phaseLabel = readString(*phase, "label");
  std::weak_ptr<PetPage> weak = weak_from_this();
  services_.chatClient().flushLocalSleepQueue(readString(latestStatus_, "liveActivity"), phaseLabel, [weak](bool answered) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the possible rerun, which would otherwise find a flush running and only set
    // the flag again.
    self->flushRunning_ = false;
    if (answered) self->n().chat.refreshChatHistory(true);
    // Reads and clears the flag in one step, so a request is used up even when the night lock
    // stops the rerun.
    bool again = std::exchange(self->flushAgain_, false);
    // Asleep again by now: the next end of the night lock flushes.
    if (again && !readBool(self->latestStatus_, "nightLocked").value_or(false)) self->flushOvernight();
  });
}

// Writes one frame of a self-test capture: name "walk" with index 7 goes to walk/007.png below the
// capture directory. Each check that fails drops the frame without a reply.
void PetPage::handleCaptureFrame(const Json& body) {
  if (!services_.isSelfTestLaunch()) return;
  auto captureDir = platform_.processInfo().environment("VOBBIN_TEST_CAPTURE_DIR");
  if (!captureDir) return;
  auto name = readString(body, "name");
  if (!name || !isCaptureName(*name)) return;
  auto index = readInteger(body, "index");
  if (!index || *index < 0 || *index >= kCaptureFrameLimit) return;
  auto png = readString(body, "png");
  if (!png) return;
  // The image is expected as a data URL: in "data:image/png;base64,AAAA" only "AAAA" is decoded.
  // Text without a comma is dropped.
  auto comma = png->find(',');
  if (comma == std::string::npos) return;
  auto bytes = decodeBase64(std::string_view(*png).substr(comma + 1));
  if (!bytes) return;
  std::string folder = joinPath(*captureDir, *name);
  if (!createDirectories(folder).ok()) return;
  char file[16];
  std::snprintf(file, sizeof file, "%03d.png", static_cast<int>(*index));
  // A self-test capture has no reply: the test that asked for it finds the
  // file missing.
  (void)writeFileAtomic(joinPath(folder, file), *bytes);
}

}  // namespace vobbin
