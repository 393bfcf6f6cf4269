// Handing a checked application to the apply-update script, which replaces
// the running bundle after the program has quit; or, where the bundle cannot
// be replaced, showing the new application for a manual install.
#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "common/url.h"
#include "common/uuid.h"
#include "updater/app_updater.h"

namespace vobbin::updater {

bool AppUpdater::canAutoReplaceTargetApp() const {
  return canAutoReplace(targetBundle(), deps_.locationProbe ? *deps_.locationProbe : LocationProbe::standard());
}

Status AppUpdater::installVerifiedAppBundle(const std::string& sourceApp, const std::string& fallbackFolder,
                                            const std::string& extraCleanupCommand) {
  const std::string target = targetBundle();
  if (!canAutoReplaceTargetApp()) {
    postMain([fallbackFolder](AppUpdater& self) { self.showManualFallback(fallbackFolder); });
    return {};
  }
  if (!deps_.processes) return Error::posix(ENOSYS);
  ApplyScript script;
  script.target = target;
  script.source = sourceApp;
  script.script = joinPath(deps_.workingFolder, "apply-update-" + makeUuidString() + ".sh");
  script.helpers = helpers();
  script.pid = deps_.processes->processId();
  auto started = deps_.processes->startTime(script.pid);
  if (!started) return Error::posix(ESRCH);
  script.startTime = *started;
  if (deps_.devMode) script.developerBlock = developerBlock(script.helpers, stagingPath(target), deps_.infoValue);
  script.cleanupCommand = extraCleanupCommand;
  script.exitChecks = settings_.exitChecks;
  script.exitCheckInterval = settings_.exitCheckInterval;

  // The script runs unattended: it is written only into the private working folder.
  if (!isUsableWorkingFolder(deps_.workingFolder)) return Error::posix(EACCES);
  if (Status written = writePrivateFileAtomic(script.script, applyUpdateScriptText(script)); !written.ok()) {
    return written;
  }
  if (::chmod(script.script.c_str(), 0700) != 0) return Error::posix(errno);
  auto shell = deps_.processes->spawnDetached("/bin/sh", {script.script});
  if (!shell.ok()) {
    (void)removeFile(script.script);
    return shell.error();
  }
  postMain([](AppUpdater& self) {
    if (self.deps_.onRequestTerminate) self.deps_.onRequestTerminate();
  });
  return {};
}

void AppUpdater::showManualFallback(const std::string& folder) {
  std::string url = fileUrlFromPath(folder);
  mountedFallbackURL_ = url;
  status_ = "manual_fallback";
  errorMessage_.clear();
  message_ = text::kManualFallback;
  emitState();
  if (deps_.openURL) deps_.openURL(url);
}

}  // namespace vobbin::updater
