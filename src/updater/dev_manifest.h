// Reading the developer update manifest: a static JSON file that names the
// version and the package keys on the manifest's own host.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "updater/update_records.h"
#include "updater/url_rules.h"

namespace vobbin::updater {

struct ManifestReading {
  enum class Kind {
    UpToDate,   // no version, not three numbers, or not newer
    Available,  // `info` with its package URL
    NoPackage,  // newer, but no allowed package URL
  };
  Kind kind = Kind::UpToDate;
  UpdateInfo info;
  std::string packageURL;
};

// A package key as a URL from the root of the manifest's host; nullopt when
// the key is blank, does not form a URL or the URL is not allowed.
std::optional<std::string> manifestKeyURL(const std::optional<std::string>& key, const std::string& manifestURL,
                                          const DownloadHostRule& rule);

// `installedAssetsVersion` is asked only for a newer version.
ManifestReading readDevManifest(const Json& manifest, const std::string& manifestURL,
                                const std::string& currentVersion,
                                const std::function<std::optional<std::string>()>& installedAssetsVersion,
                                const DownloadHostRule& rule);

}  // namespace vobbin::updater
