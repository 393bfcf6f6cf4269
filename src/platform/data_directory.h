// The application's data directory ("Application Support" on the desktop
// the design came from): the XDG data home plus the directory name.
#pragma once

#include <string>

namespace vobbin::platform {

class Bundle;
class ProcessInfo;

// VOBBIN_TEST_DATA_DIR when set, even empty (made absolute: empty is the
// current folder); else $XDG_DATA_HOME (when absolute) or ~/.local/share,
// plus the Info.plist string VobbinDataDirectoryName or "vobbin-video-actions".
std::string resolveDataDirectory(const ProcessInfo& process, const Bundle& bundle);
// The Info.plist string VobbinDataDirectoryName, else "vobbin-video-actions".
std::string dataDirectoryName(const Bundle& bundle);

// `path` made absolute against the current folder ("" is the current folder).
std::string absolutePath(const std::string& path);

}  // namespace vobbin::platform
