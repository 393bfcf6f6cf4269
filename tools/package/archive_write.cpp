/*
 * Packs one folder tree into a zip or tar file through libarchive. writeArchive opens the parent
 * folder, sets up the format and hands the top entry to a Packer, whose add method writes an entry
 * and calls itself for each child. Files are reached through folder descriptors rather than full
 * paths, and the first failure stops the walk. The output grows under a temporary name and takes
 * its final one only after the archive has closed without error.
 */
#include "archive_write.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "bundle_kit/fd.h"
#include "bundle_kit/fs_tree.h"

namespace vobbin::tools {

namespace {

// Borrows the archive, which must outlive it, and reuses one read buffer for all files.
class Packer {
 public:
  explicit Packer(archive* a) : a_(a), buffer_(256 * 1024) {}

  Status add(int dirFd, const std::string& name, const std::string& entryPath) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return systemError(errno, entryPath);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), entryPath.c_str());
    // Keeps only the permission bits; setuid, setgid and sticky are dropped.
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      // The folder's own entry goes before its children, so unpacking in order creates it first.
      Status header = writeHeader(entry.get(), entryPath);
      if (!header.ok()) return header;
      auto sub = openSubfolder(dirFd, name, entryPath);
      if (!sub.ok()) return sub.error();
      auto names = listFolder(sub.value().get(), entryPath);
      if (!names.ok()) return names.error();
      for (const auto& child : names.value()) {
        // Each level keeps its folder open during the recursion, so descriptors in use grow with
        // the depth of the tree.
        Status one = add(sub.value().get(), child, entryPath + "/" + child);
        if (!one.ok()) return one;
      }
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
      // readlinkat cuts a long target silently, so a completely filled buffer counts as too long;
      // targets of up to 4095 bytes pass.
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return toolError(entryPath + ": bad link");
      target.resize(static_cast<size_t>(n));
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), target.c_str());
      return writeHeader(entry.get(), entryPath);
    }
    if (!S_ISREG(st.st_mode)) return toolError(entryPath + ": device, fifo or socket");
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return systemError(errno, entryPath);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // The size goes into the header before any data, so the loop below must deliver that many
    // bytes. A file that has shrunk makes read return 0 while `left` is still positive, and
    // packing fails.
    archive_entry_set_size(entry.get(), st.st_size);
    Status header = writeHeader(entry.get(), entryPath);
    if (!header.ok()) return header;
    for (off_t left = st.st_size; left > 0;) {
      ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return toolError(entryPath + ": file changed while packing");
      if (archive_write_data(a_, buffer_.data(), static_cast<size_t>(n)) != n) return archiveError(entryPath);
      left -= n;
    }
    return {};
  }

 private:
  Status writeHeader(archive_entry* entry, const std::string& entryPath) {
    // Warnings from libarchive count as failures too, so an entry is not stored in altered form
    // unnoticed.
    return archive_write_header(a_, entry) == ARCHIVE_OK ? Status() : Status(archiveError(entryPath));
  }

  Error archiveError(const std::string& entryPath) {
    const char* text = archive_error_string(a_);
    return toolError(entryPath + ": " + (text ? text : "cannot write the archive"));
  }

  archive* a_;
  std::vector<char> buffer_;
};

}  // namespace

Status writeArchive(const std::string& folder, const std::string& name, const std::string& out, PackFormat format) {
  auto root = openFolder(folder);
  if (!root.ok()) return root.error();
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (!a) return toolError("out of memory");
  int r = ARCHIVE_OK;
  if (format == PackFormat::Zip) {
    r = archive_write_set_format_zip(a.get());
  } else {
    r = archive_write_set_format_pax_restricted(a.get());
    if (r == ARCHIVE_OK && format == PackFormat::TarGzip) r = archive_write_add_filter_gzip(a.get());
    if (r == ARCHIVE_OK && format == PackFormat::TarXz) r = archive_write_add_filter_xz(a.get());
    if (r == ARCHIVE_OK && format == PackFormat::TarZstd) r = archive_write_add_filter_zstd(a.get());
  }
  if (r != ARCHIVE_OK) return toolError("this libarchive cannot write the chosen format");
  // In the same folder as `out`, so the rename stays on one file system and replaces an older
  // archive in one step.
  std::string tmp = out + ".partial";
  if (archive_write_open_filename(a.get(), tmp.c_str()) != ARCHIVE_OK) {
    return toolError(tmp + ": " + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open"));
  }
  Packer packer(a.get());
  Status packed = packer.add(root.value().get(), name, name);
  // Closing writes the buffered rest and the end of the archive, so it can fail after each entry
  // went well. An earlier error is kept, as it names the cause.
  if (archive_write_close(a.get()) != ARCHIVE_OK && packed.ok()) {
    packed = toolError(tmp + ": " + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot write"));
  }
  if (packed.ok() && ::rename(tmp.c_str(), out.c_str()) != 0) packed = systemError(errno, out);
  // Covers a failed walk, close or rename, so no partial file stays behind.
  if (!packed.ok()) ::unlink(tmp.c_str());
  return packed;
}

}  // namespace vobbin::tools
