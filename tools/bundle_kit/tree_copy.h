// Copying a file or a folder tree the way `ditto src dst` does: modes
// (without setuid and setgid), access and modification times, and links as
// links. A folder's contents are merged into `dst`; an existing file or link
// there is replaced. Devices, fifos and sockets are refused, and nothing is
// written through a link already at the destination.
#pragma once

#include <string>

#include "status.h"

namespace vobbin::tools {

Status copyTree(const std::string& src, const std::string& dst);

}  // namespace vobbin::tools
