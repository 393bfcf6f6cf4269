// Configuration import and export: the pet page's configuration to and from
// a JSON file the user picks.
#include "app/pet_page.h"
#include "app/settings_transfer.h"
#include "app/settings_window.h"
#include "common/files.h"
#include "common/utf8.h"

namespace vobbin {

namespace {

constexpr const char* kExportFileName = "Vobbin陪伴配置.json";
constexpr const char* kReadFailed = "无法读取配置，请选择Vobbin导出的 JSON 文件。";
constexpr const char* kExported = "配置已导出。";
constexpr const char* kExportFailed = "导出失败，请选择一个可以写入的位置。";

// The text goes under `message` on success and under `error` on failure, so the page finds one of
// the two keys, never both.
Json settingsResult(bool ok, const char* text) {
  return Json{{"type", "settingsResult"}, {"ok", ok}, {ok ? "message" : "error", text}};
}

}  // namespace

std::optional<Json> readConfigurationFile(const std::string& path) {
  // A pipe or device is refused without waiting on it; a larger file before
  // it is read.
  auto text = readFileCapped(path, kConfigurationFileCap);
  if (!text || !isValidUtf8(*text)) return std::nullopt;
  auto document = parseJsonObject(*text);
  // Checks the envelope alone: a missing version or a 2 is refused, while `config` and `dialogue`
  // are passed on as they stand.
  if (!document || readInteger(*document, "schemaVersion") != std::optional<int64_t>(1)) return std::nullopt;
  return document;
}

std::optional<std::string> configurationFileText(const Json& config, const Json& dialogue) {
  return toPrettyJson(Json{{"schemaVersion", 1}, {"config", config}, {"dialogue", dialogue}});
}

void SettingsWindow::importSettings() {
  // Import and export share this flag, so one file dialog is open at a time and a second request
  // is ignored.
  if (transferDialogShown_) return;
  transferDialogShown_ = true;
  std::weak_ptr<SettingsWindow> weak = weak_from_this();
  platform_.fileDialogs().openJsonFile(settingsWindow_.get(), "导入配置", [weak](platform::FileChoice choice) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the outcome is looked at, so a cancelled or failed import does not block the
    // next dialog.
    self->transferDialogShown_ = false;
    using Outcome = platform::FileChoice::Outcome;
    if (choice.outcome == Outcome::Cancelled) return;
    // An outcome other than a choice or a cancel leaves no document and ends in the same error as
    // an unreadable file.
    auto document = choice.outcome == Outcome::Chosen ? readConfigurationFile(choice.path) : std::nullopt;
    if (!document) {
      self->sendSettings(settingsResult(false, kReadFailed));
      return;
    }
    // The whole document is the payload, `schemaVersion` included, in the same message that
    // `handleApplySettings` sends.
    self->n().page.sendPet(Json{{"type", "applySettings"}, {"payload", std::move(*document)}});
  });
}

void SettingsWindow::exportSettings() {
  const Json& status = n().page.latestStatus();
  // Without both parts in the latest status there is nothing complete to export, and no dialog
  // opens.
  if (!status.contains("config") || !status.contains("dialogue") || transferDialogShown_) return;
  // The values as they are now, not when the user has chosen the file.
  auto text = configurationFileText(status["config"], status["dialogue"]);
  transferDialogShown_ = true;
  std::weak_ptr<SettingsWindow> weak = weak_from_this();
  platform_.fileDialogs().saveJsonFile(
      settingsWindow_.get(), "导出配置", kExportFileName, [weak, text = std::move(text)](platform::FileChoice choice) {
        using Outcome = platform::FileChoice::Outcome;
        auto self = weak.lock();
        // The file is written even when the window has gone meanwhile; the flag and the result
        // message are what need it.
        if (self) self->transferDialogShown_ = false;
        if (choice.outcome == Outcome::Cancelled) return;
        // Text that could not be serialised fails here without the disk being touched.
        bool written = choice.outcome == Outcome::Chosen && text && writeFileAtomic(choice.path, *text).ok();
        if (self) self->sendSettings(written ? settingsResult(true, kExported) : settingsResult(false, kExportFailed));
      });
}

}  // namespace vobbin
