// Messages of the pet page.
#include <cctype>
#include <cstdio>

#include "app/pet_delegate.h"
#include "common/base64.h"
#include "common/files.h"

namespace vobbin {

namespace {

constexpr int64_t kCaptureFrameLimit = 500;

bool isCaptureName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool PetDelegate::dispatchPetMessage(const std::string& type, const Json& body) {
  if (type == "ready") {
    handleReady();
  } else if (type == "schedule") {
    handleSchedule(body);
  } else if (type == "cancelTimer") {
    handleCancelTimer(body);
  } else if (type == "acceptedStore") {
    if (auto index = readInteger(body, "index")) store.accept(*index);
  } else if (type == "save") {
    handleSave(body);
  } else if (type == "status") {
    handleStatus(body);
  } else if (type == "settingsResult") {
    sendSettings(body);
  } else if (type == "captureFrame") {
    handleCaptureFrame(body);
  } else if (type == "openChat") {
    openChat();
  } else {
    return false;
  }
  return true;
}

void PetDelegate::handleReady() {
  ready = true;
  sendPet(Json{{"type", "bootstrap"}, {"candidates", store.candidates()}});
  sendPet(Json{{"type", "remindersState"}, {"items", store.loadReminders()}});
  sendPet(Json{{"type", "devMode"}, {"enabled", devModeEnabled()}});
  sendPet(Json{{"type", "roamEnabled"}, {"enabled", roamPlanner().enabled()}});
  tick(false);
  updateMenuViewport();
  runSelfTestIfRequested();
}

void PetDelegate::handleSave(const Json& body) {
  auto payload = readObject(body, "payload");
  if (!payload) return;
  if (!store.save(*payload).ok()) sendPet(Json{{"type", "saveError"}});
}

void PetDelegate::handleStatus(const Json& body) {
  auto payload = readObject(body, "payload");
  if (!payload) return;
  bool was = readBool(latestStatus, "nightLocked").value_or(false);
  bool now = readBool(*payload, "nightLocked").value_or(false);
  latestStatus = *payload;
  sendSettings(Json{{"type", "status"}, {"payload", latestStatus}});
  if (was != now) nightLockChanged(now);
}

void PetDelegate::handleCaptureFrame(const Json& body) {
  if (!isSelfTestLaunch()) return;
  auto captureDir = platform_.processInfo().environment("VOBBIN_TEST_CAPTURE_DIR");
  if (!captureDir) return;
  auto name = readString(body, "name");
  if (!name || !isCaptureName(*name)) return;
  auto index = readInteger(body, "index");
  if (!index || *index < 0 || *index >= kCaptureFrameLimit) return;
  auto png = readString(body, "png");
  if (!png) return;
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
