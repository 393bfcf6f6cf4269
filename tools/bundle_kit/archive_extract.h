// Unpacking a zip or tar archive (libarchive) into a folder, refusing the
// whole archive when any entry could reach outside it.
//
// Refused: an absolute path or a ".." piece, a link whose target leaves the
// folder (checked after the last entry, with every link followed inside the
// folder), a hard link, a device, fifo or socket, an entry whose path passes
// through a link or a file, a second entry for a path already written, and
// archives over the size or entry limits. Nothing is written through a link.
// Setuid, setgid and sticky bits and group/other write bits are dropped;
// folders and files stay owner-writable; owners are never restored. On
// failure everything this call created is removed again.
#pragma once

#include <cstdint>
#include <string>

#include "status.h"

namespace vobbin::tools {

enum class ArchiveKind {
  Zip,  // PKZip
  Tar,  // ustar, pax or GNU tar; plain, gzip, xz or zstd
};

struct ExtractLimits {
  uint64_t maxBytes = 8ull * 1024 * 1024 * 1024;
  uint64_t maxEntries = 500'000;
};

// `targetFolder` must exist.
Status extractArchive(const std::string& archivePath, const std::string& targetFolder, ArchiveKind kind,
                      const ExtractLimits& limits = {});

}  // namespace vobbin::tools
