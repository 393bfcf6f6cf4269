// Installing a package whose digest was accepted: a code-only zip merged
// with the local frame packs, or a full image; both hand the checked
// application to the apply-update script (apply_update.cpp). Install queue.
#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "common/uuid.h"
#include "updater/app_updater.h"

namespace vobbin::updater {

// packageFormat chooses the installer, while updateMode only chooses the message. A failed Status
// becomes the error shown; a switch to the full package returns success, because it has already
// posted its own state.
void AppUpdater::installAcceptedPackage(const std::string& path, const UpdateInfo& info) {
  // Posted before the installer starts, so it always precedes what the installer posts.
  postMain([delta = info.updateMode == "delta"](AppUpdater& self) {
    self.status_ = "installing";
    self.message_ = delta ? text::kInstallingDelta : text::kInstallingFull;
    self.emitState();
  });
  Status installed = info.packageFormat == "mac-app-zip" ? installFromCodeZip(path, info) : installFromDMG(path);
  if (!installed.ok()) {
    postMain([text = installed.error().description](AppUpdater& self) { self.setError(text); });
  }
}

Result<platform::ProcessOutput> AppUpdater::runProcess(const std::string& program,
                                                        const std::vector<std::string>& args) const {
  if (!deps_.processes) return Error::posix(ENOSYS);
  return deps_.processes->run(program, args, settings_.toolOutputCap);
}

std::string AppUpdater::targetBundle() const { return standardizedPath(deps_.bundlePath); }

std::string AppUpdater::helpers() const { return helpersFolder(targetBundle()); }

// Has three outcomes: an error when the tool could not be run, false when it ran and refused, true
// on exit status 0. Tool and keys come from the running bundle, so the delivered application does
// not vouch for itself.
Result<bool> AppUpdater::deliveredAppIsTrusted(const std::string& app) const {
  auto run = runProcess(helpers() + "/codesign", {"--verify", "--deep", "--strict", "--trusted-keys",
                                                  trustedKeysPath(targetBundle()), "--newer-than", currentVersion(),
                                                  app});
  if (!run.ok()) return run.error();
  return run.value().status == 0;
}

// Tests location and frame packs before unpacking, since either can rule out the code-only
// package. Obstacles that a full image can overcome lead to switchToFullFallbackOrThrow; a package
// that does not unpack, lacks an application or is refused ends in an error.
Status AppUpdater::installFromCodeZip(const std::string& zip, const UpdateInfo& info) {
  if (!canAutoReplaceTargetApp()) {
    (void)removeFile(zip);
    return switchToFullFallbackOrThrow(info, text::kReasonLocation);
  }
  const FramePackOps& packs = deps_.framePacks;
  auto ask = [](const std::function<bool()>& operation) { return operation && operation(); };
  // Complete bundled frames suffice. Otherwise seeding must succeed before the external frames are
  // tested, and an operation that is not set counts as a no.
  bool packsUsable = ask(packs.hasAllBundledFrames) ||
                     (ask(packs.seedFromBundleIfNeeded) && ask(packs.hasAllExternalFrames));
  if (!packsUsable) {
    (void)removeFile(zip);
    return switchToFullFallbackOrThrow(info, text::kReasonLocalAssets);
  }

  if (Status folder = prepareWorkingFolder(deps_.workingFolder); !folder.ok()) return folder;
  // A new name for each attempt keeps remnants of an earlier extraction out of this one.
  const std::string extract = joinPath(deps_.workingFolder, "code-extract-" + makeUuidString());
  if (::mkdir(extract.c_str(), 0700) != 0) return Error::posix(errno);

  auto unzip = runProcess(helpers() + "/ditto", {"-xk", zip, extract});
  if (!unzip.ok()) return unzip.error();
  if (unzip.value().status != 0) {
    (void)removeTree(extract);
    return installError(kZipExtractFailed);
  }
  auto name = chooseApplication(listFolder(extract));
  if (!name) {
    (void)removeTree(extract);
    return installError(kZipAppMissing);
  }
  const std::string app = joinPath(extract, *name);
  // Must precede the merging of the frame packs, which alters the tree that the delivered
  // signature covers.
  auto trusted = deliveredAppIsTrusted(app);
  if (!trusted.ok()) return trusted.error();
  if (!trusted.value()) {
    (void)removeTree(extract);
    return installError(kZipSignatureRefused);
  }

  if (!packs.hydrateBundleFrames || !packs.hydrateBundleFrames(app + "/Contents/Resources")) {
    (void)removeTree(extract);
    (void)removeFile(zip);
    return switchToFullFallbackOrThrow(info, text::kReasonMerge);
  }
  // The merged packs change the tree: it is sealed again ad hoc and checked
  // for integrity (its origin was checked above).
  auto sign = runProcess(helpers() + "/codesign", {"--force", "--sign", "-", app});
  if (!sign.ok()) return sign.error();
  auto verify = runProcess(helpers() + "/codesign", {"--verify", "--deep", "--strict", app});
  if (!verify.ok()) return verify.error();
  // A failed signing and a failed check are treated alike: both the extracted tree and the zip are
  // dropped, as the full package takes their place.
  if (sign.value().status != 0 || verify.value().status != 0) {
    (void)removeTree(extract);
    (void)removeFile(zip);
    return switchToFullFallbackOrThrow(info, text::kReasonResign);
  }
  (void)ask(packs.seedFromBundleIfNeeded);
  // The extracted tree has to outlive this call, because the application is copied from it later;
  // the cleanup command removes it together with the zip.
  return installVerifiedAppBundle(app, extract, codeZipCleanup(extract, zip));
}

// On success the image stays attached, because the application still lies on it when the script
// copies it. imageCleanup detaches it afterwards and deletes the file.
Status AppUpdater::installFromDMG(const std::string& image) {
  const std::string hdiutil = helpers() + "/hdiutil";
  auto attach = runProcess(hdiutil, {"attach", image, "-nobrowse", "-readonly", "-plist"});
  if (!attach.ok()) return attach.error();
  std::optional<std::string> mount;
  // The output is read only after exit status 0; a failed attach and an answer without a usable
  // mount point give the same error.
  if (attach.value().status == 0) mount = mountPointFromAttachOutput(attach.value().standardOutput);
  if (!mount) return installError(kImageAttachFailed);

  auto detach = [&] { (void)runProcess(hdiutil, {"detach", *mount, "-force"}); };
  auto name = chooseApplication(listFolder(*mount));
  if (!name) {
    detach();
    return installError(kImageAppMissing);
  }
  const std::string app = joinPath(*mount, *name);
  auto trusted = deliveredAppIsTrusted(app);
  if (!trusted.ok()) return trusted.error();
  if (!trusted.value()) {
    detach();
    return installError(kImageSignatureRefused);
  }
  return installVerifiedAppBundle(app, *mount, imageCleanup(hdiutil, *mount, image));
}

// Replaces the offer by its full package but starts no download: the status becomes "error" with
// the reason, and the next startInstall picks up the new offer. Returning success keeps
// installAcceptedPackage from posting a second error.
Status AppUpdater::switchToFullFallbackOrThrow(const UpdateInfo& info, const std::string& reason) {
  // With no full package to offer, the reason travels back as an ordinary error for the caller to
  // show.
  if (!info.fullFallback) return updaterError(kNoFullPackage, reason);
  const FallbackPackage& full = *info.fullFallback;
  UpdateInfo offer;
  offer.latestVersion = info.latestVersion;
  offer.mandatory = info.mandatory;
  offer.notes = info.notes;
  offer.size = full.size;
  offer.sha256 = full.sha256;
  offer.filename = full.filename;
  offer.downloadPath = full.downloadPath;
  offer.directDownloadURL = full.directDownloadURL;
  offer.updateMode = "full";
  offer.packageFormat = "mac-dmg";
  // The full offer carries no fallback of its own, so the switch cannot repeat.
  offer.fullFallback.reset();
  postMain([offer, reason](AppUpdater& self) {
    self.latestInfo_ = offer;
    // Replaces the address resolved for the code-only package, even when the full one has no
    // direct address.
    self.resolvedDownloadURL_ = offer.directDownloadURL;
    self.progress_ = 0;
    self.downloadedBytes_ = 0;
    self.totalBytes_ = offer.size;
    self.status_ = "error";
    self.message_.clear();
    self.errorMessage_ = reason;
    self.emitState();
  });
  return {};
}

}  // namespace vobbin::updater
