// The developer update manifest, read instead of the cloud check.
#include "updater/dev_manifest.h"

#include "common/text.h"
#include "updater/app_updater.h"

namespace vobbin::updater {

namespace {

// A blank value comes back as empty text, not nullopt, so it still wins over a value_or fallback:
// an entry version of "  " hides a top-level "2.5.0" and the manifest then offers nothing.
std::optional<std::string> trimmedText(const Json& object, std::string_view key) {
  auto text = readString(object, key);
  if (!text) return std::nullopt;
  return trimWhitespace(*text);
}

int64_t sizeOf(const Json& object) {
  if (!object.is_object()) return 0;
  auto it = object.find("size");
  return it == object.end() ? 0 : numberAsInt64(*it).value_or(0);
}

// Lower-casing gives the digest the form sha256Hex produces, so the two can be compared as text.
std::string digestOf(const Json& object) {
  auto text = readString(object, "sha256");
  return text ? trimmedLower(*text) : std::string();
}

// Slashes inside the key stay: " /mac/app.zip/" becomes "mac/app.zip". The result is a view into
// the caller's text and must not outlive it.
std::string_view trimKey(std::string_view key) {
  while (!key.empty() && (key.front() == '/' || key.front() == ' ')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '/' || key.back() == ' ')) key.remove_suffix(1);
  return key;
}

}  // namespace

std::optional<std::string> manifestKeyURL(const std::optional<std::string>& key, const std::string& manifestURL,
                                          const DownloadHostRule& rule) {
  if (!key) return std::nullopt;
  std::string_view trimmed = trimKey(*key);
  if (trimmed.empty()) return std::nullopt;
  // The single leading "/" resolves the key from the root of the manifest's host, not from its
  // folder: a manifest at /dev/latest.json with key "mac/app.zip" gives /mac/app.zip. Without the
  // trimming, a key starting with "/" would make a "//name" reference, which names another host.
  auto url = resolveUrlReference(manifestURL, "/" + std::string(trimmed));
  if (!url || !rule.allows(*url)) return std::nullopt;
  return url;
}

ManifestReading readDevManifest(const Json& manifest, const std::string& manifestURL,
                                const std::string& currentVersion,
                                const std::function<std::optional<std::string>()>& installedAssetsVersion,
                                const DownloadHostRule& rule) {
  ManifestReading reading;
  std::optional<Json> mac;
  if (auto platforms = readObject(manifest, "platforms")) mac = readObject(*platforms, "mac");
  const Json empty = Json::object();
  // Without a platforms.mac object, version, mandatory and notes can still come from the top
  // level, but package keys cannot, so a newer version then ends as NoPackage.
  const Json& entry = mac ? *mac : empty;

  std::string version = trimmedText(entry, "version").value_or(trimmedText(manifest, "version").value_or(""));
  if (version.empty() || !isNewerVersion(version, currentVersion)) return reading;

  UpdateInfo info;
  info.latestVersion = version;
  // An update counts as mandatory unless the entry, or failing that the top level, says otherwise.
  info.mandatory = readBool(entry, "mandatory").value_or(readBool(manifest, "mandatory").value_or(true));
  if (auto notes = trimmedText(entry, "notes")) {
    info.notes = *notes;
  } else if (auto topNotes = trimmedText(manifest, "notes")) {
    info.notes = *topNotes;
  }
  std::string assetsVersion = trimmedText(manifest, "assetsVersion").value_or("");
  // This callback belongs to the main thread, so this function does too. It runs only once a newer
  // version is found.
  std::optional<std::string> installed = installedAssetsVersion ? installedAssetsVersion() : std::nullopt;

  // The full package, also the fallback of a delta.
  int64_t fullSize = sizeOf(entry);
  std::string fullDigest = digestOf(entry);
  std::string fullName = safeFilename(readString(entry, "filename").value_or(kDefaultFullFilename));
  auto fullURL = manifestKeyURL(readString(entry, "key"), manifestURL, rule);
  std::optional<FallbackPackage> fallback;
  if (fullURL) fallback = FallbackPackage{fullName, fullSize, fullDigest, kDefaultInstallerPath, fullURL};

  if (auto delta = readObject(entry, "delta"); delta && installed) {
    // The delta must fit the installed frame packs: required "7" with "6" installed falls through
    // to the full package. If neither level names a version, any installed one fits.
    std::string required = trimmedText(*delta, "requiresAssetsVersion").value_or(assetsVersion);
    auto deltaURL = manifestKeyURL(readString(*delta, "key"), manifestURL, rule);
    if ((required.empty() || required == *installed) && deltaURL) {
      info.size = sizeOf(*delta);
      info.sha256 = digestOf(*delta);
      info.filename = safeFilename(readString(*delta, "filename").value_or(kDefaultDeltaFilename));
      info.downloadPath = kDeltaInstallerPath;
      info.directDownloadURL = deltaURL;
      info.updateMode = "delta";
      auto format = readString(*delta, "format");
      info.packageFormat = format ? trimmedLower(*format) : "mac-app-zip";
      // Stays empty when the entry has no usable full package; the delta is offered all the same.
      info.fullFallback = fallback;
      return ManifestReading{ManifestReading::Kind::Available, info, *deltaURL};
    }
  }
  if (!fullURL) {
    reading.kind = ManifestReading::Kind::NoPackage;
    return reading;
  }
  info.size = fullSize;
  info.sha256 = fullDigest;
  info.filename = fullName;
  info.downloadPath = kDefaultInstallerPath;
  info.directDownloadURL = fullURL;
  info.updateMode = "full";
  info.packageFormat = "mac-dmg";
  return ManifestReading{ManifestReading::Kind::Available, info, *fullURL};
}

void AppUpdater::checkDirectDevManifest(const std::string& url, bool manual) {
  if (manual) showChecking();
  net::HttpRequest request;
  request.url = url;
  // The URL is captured by value because the answer arrives later and the package keys are
  // resolved against it.
  sendCheckRequest(std::move(request), [manual, url](AppUpdater& self, const net::BufferedResult& result) {
    self.handleManifestAnswer(result, manual, url);
  });
}

void AppUpdater::handleManifestAnswer(const net::BufferedResult& result, bool manual, const std::string& url) {
  // A download may have started while the request was under way; its state must not be replaced by
  // this answer.
  if (reemitIfBusy()) return;
  if (result.error) {
    if (manual) setError("连不上开发版更新清单（" + friendlyNetworkError(*result.error) + "），请稍后再试。");
    return;
  }
  // Status 0 stands for no response and fails the test below. A 200 whose body is not an object
  // fails too, and its message then shows HTTP 200.
  int code = result.response ? result.response->status : 0;
  auto object = parseAnswerObject(result.body);
  if (code != 200 || !object) {
    if (manual) setError("读取开发版更新清单失败（HTTP " + std::to_string(code) + "），请稍后再试。");
    return;
  }
  ManifestReading reading = readDevManifest(*object, url, currentVersion(), deps_.installedAssetsVersion, *hostRule_);
  switch (reading.kind) {
    case ManifestReading::Kind::UpToDate:
      // Unlike the failures, this result is shown for automatic checks as well.
      setUpToDate();
      return;
    case ManifestReading::Kind::NoPackage:
      if (manual) setError("更新清单中未找到有效的 Mac 安装包地址。");
      return;
    case ManifestReading::Kind::Available:
      resolvedDownloadURL_ = reading.packageURL;
      applyAvailableUpdate(reading.info);
      return;
  }
}

}  // namespace vobbin::updater
