// Packing a bundle folder into a zip archive or a tar image (libarchive).
#pragma once

#include <string>

#include "bundle_kit/status.h"

namespace vobbin::tools {

enum class PackFormat { Zip, Tar, TarGzip, TarXz, TarZstd };

// Writes `folder/name` and everything below it as entries "name/...", in
// sorted order, with modes, times, links as links and owner 0; the archive
// is written beside `out` and renamed into place.
Status writeArchive(const std::string& folder, const std::string& name, const std::string& out, PackFormat format);

}  // namespace vobbin::tools
