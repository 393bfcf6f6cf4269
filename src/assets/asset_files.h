// The file-system steps the frame-pack store takes, behind one small interface
// so that a test can make any single step fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vobbin {

class AssetFileOps {
 public:
  virtual ~AssetFileOps() = default;

  // The folder and its parents.
  virtual bool createDirectories(const std::string& path);
  // Copies a folder recursively to `to`, which must not exist yet. Regular
  // files and folders are copied; links and other kinds are skipped.
  virtual bool copyTree(const std::string& from, const std::string& to);
  // Renames `from` to `to`; fails when something exists at `to`.
  virtual bool move(const std::string& from, const std::string& to);
  // Removes a file, a link or a whole folder (links are not followed).
  virtual bool removeTree(const std::string& path);
  virtual bool writeFileAtomic(const std::string& path, std::string_view bytes);

  // The operations on the real file system.
  static std::shared_ptr<AssetFileOps> standard();
};

// Something (a file, folder or link, even a dangling one) is at the path.
bool pathIsOccupied(const std::string& path);

// Names of a folder's entries, "." and ".." left out; nullopt when the folder
// cannot be listed.
std::optional<std::vector<std::string>> listFolderNames(const std::string& path);

// Lower case of a file name: ASCII fast path, root-locale Unicode for other
// UTF-8, ASCII-only for bytes that are not UTF-8.
std::string lowerFileName(std::string_view name);

}  // namespace vobbin
