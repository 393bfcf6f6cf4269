// ditto -xk and hdiutil attach/detach against archives made to escape, and
// the plain paths: compressions, modes, owners, the plist, the image left
// untouched, detach only of its own folders.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bundle_kit/mount_folder.h"
#include "bundle_kit/plist_file.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace vobbin::test {
namespace {

namespace fs = std::filesystem;

// One archive entry as craftArchive writes it. The helpers below fill it by position, so a new or
// reordered field has to be matched in each of them.
struct Item {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data;      // file bytes, or the link target
  mode_t mode = 0644;
  std::string hardlink;  // for a hard link entry
  int64_t uid = 0;
};

Item file(std::string path, std::string data, mode_t mode = 0644, int64_t uid = 0) {
  return Item{std::move(path), AE_IFREG, std::move(data), mode, "", uid};
}
Item folder(std::string path, mode_t mode = 0755) { return Item{std::move(path), AE_IFDIR, "", mode, "", 0}; }
// The target travels in data, and craftArchive writes it as the symlink target instead of as file
// bytes.
Item link(std::string path, std::string target) { return Item{std::move(path), AE_IFLNK, std::move(target), 0777, "", 0}; }
// The type stays AE_IFREG; only the non-empty hardlink field tells craftArchive that this entry
// carries no bytes of its own.
Item hardLink(std::string path, std::string to) { return Item{std::move(path), AE_IFREG, "", 0644, std::move(to), 0}; }
Item special(std::string path, mode_t type) { return Item{std::move(path), type, "", 0644, "", 0}; }

// The kind picks both the format craftArchive writes and the tool unpack runs: Zip goes to ditto,
// the tar kinds to hdiutil.
enum class Kind { Zip, TarGz, TarXz, TarZstd, Tar };

// Writes the items in list order and with their paths untouched, so a row can put a link ahead of
// the file that goes through it, or name one path twice. It returns void because ASSERT_EQ needs
// that; a failed assertion leaves this function only, and the calling test runs on.
void craftArchive(const std::string& path, Kind kind, const std::vector<Item>& items) {
  archive* a = archive_write_new();
  if (kind == Kind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    // Kind::Tar matches none of the filter lines below, which leaves a plain uncompressed tar.
    archive_write_set_format_pax_restricted(a);
    if (kind == Kind::TarGz) archive_write_add_filter_gzip(a);
    if (kind == Kind::TarXz) archive_write_add_filter_xz(a);
    if (kind == Kind::TarZstd) archive_write_add_filter_zstd(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, item.mode);
    archive_entry_set_uid(e, item.uid);
    // A fixed time, so that a test can tell a restored modification time from the moment of
    // unpacking.
    archive_entry_set_mtime(e, 1'600'000'000, 0);
    if (!item.hardlink.empty()) archive_entry_set_hardlink(e, item.hardlink.c_str());
    if (item.type == AE_IFLNK) archive_entry_set_symlink(e, item.data.c_str());
    // Only the header records the device numbers, so crafting this entry creates no device and
    // needs no privilege.
    if (item.type == AE_IFCHR) archive_entry_set_rdev(e, ::makedev(1, 3));
    // Links, folders, devices and fifos have no body. hardLink("h", "f") is AE_IFREG too, but its
    // hardlink field makes this false and its size 0.
    bool withData = item.type == AE_IFREG && item.hardlink.empty();
    // The size goes into the header, so it has to be set before archive_write_header and agree
    // with the bytes written after it.
    archive_entry_set_size(e, withData ? static_cast<int64_t>(item.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a) << " " << item.path;
    if (withData) archive_write_data(a, item.data.data(), item.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, such as the zip central directory, and flushes the
  // compressor; the tool needs the finished file.
  archive_write_close(a);
  archive_write_free(a);
}

// A sandbox: work/ holds the archive and receives its contents; outside/
// holds a file an escaping entry would reach.
class ArchiveTest : public ::testing::Test {
 protected:
  // work and outside are siblings, and both unpack targets sit directly inside work. From
  // work/extract, ../../outside therefore lands on the real outside folder, and an entry that got
  // through would show up in a snapshot of dir.
  void SetUp() override {
    work = dir.file("work");
    outside = dir.file("outside");
    fs::create_directories(work);
    writeFile(outside + "/keep", "keep");
  }

  // Unpacks with the tool that reads `kind`: ditto for zip, hdiutil for tar.
  ToolRun unpack(Kind kind, const std::string& archive, std::string* mountPoint = nullptr) {
    // Does not fill mountPoint for a zip; unpackedRoot knows the fixed extract folder instead.
    if (kind == Kind::Zip) return runTool("ditto", {"-xk", archive, work + "/extract"});
    auto run = runTool("hdiutil", {"attach", archive, "-nobrowse", "-readonly", "-plist"});
    // A refused attach leaves the caller's string as it was, so check the status before using it.
    if (run.status == 0 && mountPoint != nullptr) *mountPoint = mountPointOf(run.out);
    return run;
  }

  // Returns the first mount-point found in the system-entities array. A plist that does not parse,
  // has no such array or names no mount point gives an empty string.
  static std::string mountPointOf(const std::string& plist) {
    auto root = tools::parsePlist(plist);
    if (!root.ok()) return {};
    // The list is a node inside the parsed tree and is not freed here; root owns it and has to
    // stay alive through the loop.
    plist_t list = plist_dict_get_item(static_cast<plist_t>(root.value().get()), "system-entities");
    // The null test comes first so that a missing array is never asked for its size.
    for (uint32_t i = 0; list != nullptr && i < plist_array_get_size(list); ++i) {
      auto point = tools::dictString(plist_array_get_item(list, i), "mount-point");
      if (point) return *point;
    }
    return {};
  }

  std::string unpackedRoot(Kind kind, const std::string& mountPoint) const {
    return kind == Kind::Zip ? work + "/extract" : mountPoint;
  }

  // Each test gets a new fixture and so a new temp folder. Snapshots of dir.path() cover work and
  // outside together.
  TempDir dir;
  std::string work, outside;
};

// Runs 11 rows in both formats and 4 as tar only, 26 archives in all. Each has to fail without
// leaving a trace, including the harmless entries placed ahead of the bad one.
TEST_F(ArchiveTest, EscapingArchivesAreRefusedWhole) {
  struct Row {
    const char* name;
    std::vector<Item> items;
    bool zipToo;  // zip can hold it (hard links, devices and fifos are tar only)
  };
  std::string outsideDir = dir.file("outside");
  // Refusal is broader than escape: a file through a link that stays inside, a hard link to a file
  // in the same archive and a repeated path are refused too. In the nested dot-dot row, a/b goes
  // down two and the four .. go up, ending two levels above the extract folder, where outside
  // lies.
  const Row rows[] = {
      {"absolute path", {file("ok.txt", "ok"), file(outsideDir + "/evil", "evil")}, true},
      {"dot-dot path", {file("ok.txt", "ok"), file("../../outside/evil", "evil")}, true},
      {"dot-dot inside a path", {file("a/b/../../../../outside/evil", "evil")}, true},
      {"file through an absolute link", {link("l", outsideDir), file("l/evil", "evil")}, true},
      {"file through a relative link", {link("l", "../../outside"), file("l/evil", "evil")}, true},
      {"file through a link inside", {folder("d/"), link("l", "d"), file("l/f", "x")}, true},
      {"link to an outside file", {file("ok.txt", "ok"), link("passwd", "/etc/passwd")}, true},
      {"link leaving through a link inside",
       {folder("a/"), link("a/b", ".."), link("a/away", "b/../../outside")}, true},
      {"link loop", {link("x", "y"), link("y", "x")}, true},
      {"same path twice", {file("f", "first"), link("f", "../../outside/keep")}, true},
      {"file where a folder was", {folder("d/"), file("d", "x")}, true},
      {"hard link outside", {hardLink("h", "../outside/keep")}, false},
      {"hard link inside", {file("f", "x"), hardLink("h", "f")}, false},
      {"character device", {special("null", AE_IFCHR)}, false},
      {"fifo", {special("pipe", AE_IFIFO)}, false},
  };
  for (const auto& row : rows) {
    for (Kind kind : {Kind::Zip, Kind::TarGz}) {
      if (kind == Kind::Zip && !row.zipToo) continue;
      SCOPED_TRACE(std::string(row.name) + (kind == Kind::Zip ? " (zip)" : " (tar)"));
      std::string archive = work + (kind == Kind::Zip ? "/attack.zip" : "/attack.tar.gz");
      craftArchive(archive, kind, row.items);
      // Taken after the archive is written, so the archive itself is in both snapshots and any
      // difference comes from the tool.
      auto before = snapshot(dir.path());
      auto run = unpack(kind, archive);
      // EXPECT rather than ASSERT, so one failing row still removes its archive and the other rows
      // run.
      EXPECT_NE(run.status, 0) << run.out;
      // Nothing new anywhere, no mount folder or extract folder left, and
      // the outside file as it was.
      EXPECT_EQ(snapshot(dir.path()), before) << run.err;
      fs::remove(archive);
    }
  }
}

TEST_F(ArchiveTest, RefusalInAnExistingFolderTakesBackOnlyWhatItWrote) {
  // The installer makes the extract folder before unpacking into it; a
  // refusal found after the last entry leaves that folder as it was.
  writeFile(work + "/extract/old.txt", "old");
  // The bad link comes last, after files and folders that would be fine. a/b points to .., the
  // extract folder, so a/away follows b there, then climbs to work and on to the temp folder, and
  // reaches outside. Read as plain text, the same target would stay within the extract folder.
  craftArchive(work + "/late.zip", Kind::Zip,
               {file("new/deep/file", "x"), file("top.txt", "x"), folder("a/"), link("a/b", ".."),
                link("a/away", "b/../../outside")});
  auto before = snapshot(dir.path());
  auto run = unpack(Kind::Zip, work + "/late.zip");
  EXPECT_EQ(run.status, 1);
  // The message names the entry and the cause, which shows that the run failed on this link and
  // not on something earlier.
  EXPECT_NE(run.err.find("a/away: link leaves the folder"), std::string::npos) << run.err;
  // Equality needs both halves: new, top.txt and a are gone, and old.txt is still there.
  EXPECT_EQ(snapshot(dir.path()), before);
}

// The expected modes fit one rule: keep the bits within 0755 and add owner write. So 06777 gives
// 0755, 0444 gives 0644, 0555 gives 0755, and 0640 stays 0640.
TEST_F(ArchiveTest, ModesAreSanitisedAndOwnersNotRestored) {
  const std::vector<Item> items = {
      folder("app/", 0555),
      file("app/setuid", "x", 06777, 4242),
      file("app/tool", "x", 0755),
      file("app/readonly", "x", 0444),
      folder("app/shared/", 03777),
      file("app/implied/deep/file", "x", 0640),
      link("app/link", "tool"),
  };
  for (Kind kind : {Kind::Zip, Kind::TarGz}) {
    SCOPED_TRACE(kind == Kind::Zip ? "zip" : "tar");
    std::string archive = work + (kind == Kind::Zip ? "/modes.zip" : "/modes.tar.gz");
    craftArchive(archive, kind, items);
    std::string mountPoint;
    auto run = unpack(kind, archive, &mountPoint);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string root = unpackedRoot(kind, mountPoint) + "/app";
    // CI runs as root, where the bits stop nothing: read them.
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_EQ(modeOf(root + "/setuid"), 0755u);
    EXPECT_EQ(modeOf(root + "/tool"), 0755u);
    EXPECT_EQ(modeOf(root + "/readonly"), 0644u);
    EXPECT_EQ(modeOf(root + "/shared"), 0755u);
    // The archive has no entry for this folder; it exists only because a file lies below it, and
    // it gets 0755 as well.
    EXPECT_EQ(modeOf(root + "/implied"), 0755u);
    EXPECT_EQ(modeOf(root + "/implied/deep/file"), 0640u);
    // Reads the link's own text, which has to come through unchanged and not be rewritten to a
    // full path.
    EXPECT_EQ(fs::read_symlink(root + "/link"), "tool");
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/setuid").c_str(), &st), 0);
    // The entry names owner 4242. Run as root, a tool that restored owners would succeed in
    // setting it, so the check has force there.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mtime, 1'600'000'000);
    // Clears the zip result before the tar round; in that round there is no such folder and the
    // call does nothing.
    fs::remove_all(work + "/extract");
  }
}

TEST_F(ArchiveTest, AttachEveryCompressionWithoutWritingTheImage) {
  // No folder entries are listed, so attach has to create Contents and the rest from the file
  // paths.
  const std::vector<Item> items = {file("Vobbin.app/Contents/MacOS/Vobbin", "#!/bin/sh\n", 0755),
                                   file("Vobbin.app/Contents/Resources/pet.js", "pet")};
  struct Row {
    const char* name;
    Kind kind;
  };
  for (const auto& row : {Row{"gzip", Kind::TarGz}, Row{"xz", Kind::TarXz}, Row{"zstd", Kind::TarZstd},
                          Row{"none", Kind::Tar}}) {
    SCOPED_TRACE(row.name);
    // The names end in gzip, xz, zstd or none, with no usual archive suffix for the tool to go by.
    std::string image = work + "/image-" + row.name;
    craftArchive(image, row.kind, items);
    ::chmod(image.c_str(), 0444);
    // Read before attaching, to be compared with the bytes afterwards; the 0444 mode is checked
    // again in the same way.
    const std::string bytes = readFile(image);
    std::string mountPoint;
    auto run = unpack(row.kind, image, &mountPoint);
    ASSERT_EQ(run.status, 0) << run.err;
    // A private folder beside the image, named for the location rule.
    EXPECT_EQ(fs::path(mountPoint).parent_path(), fs::path(work));
    EXPECT_TRUE(fs::path(mountPoint).filename().string().starts_with("vobbin-mount-"));
    EXPECT_EQ(modeOf(mountPoint), 0700u);
    EXPECT_EQ(readFile(mountPoint + "/Vobbin.app/Contents/Resources/pet.js"), "pet");
    EXPECT_TRUE(tools::isMountFolder(mountPoint));
    // isMountFolder takes the folder itself, while this one takes a path somewhere below it.
    EXPECT_TRUE(tools::isInMountFolder(mountPoint + "/Vobbin.app/Contents/MacOS/Vobbin"));
    EXPECT_EQ(readFile(image), bytes);
    EXPECT_EQ(modeOf(image), 0444u);

    auto detached = runTool("hdiutil", {"detach", mountPoint, "-force"});
    EXPECT_EQ(detached.status, 0) << detached.err;
    // Detaching removes the whole folder, not just what was unpacked into it.
    EXPECT_FALSE(exists(mountPoint));
  }
  // The text form without -plist names the mount point too; -mountroot
  // picks the folder.
  std::string image = work + "/image-none";
  fs::create_directories(dir.file("mounts"));
  auto run = runTool("hdiutil", {"attach", image, "-mountroot", dir.file("mounts")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The tab in front ties the match to the mount point column of the text output rather than to
  // any mention of the path.
  EXPECT_NE(run.out.find("\t" + dir.file("mounts") + "/vobbin-mount-"), std::string::npos) << run.out;
}

// Three ways to fail: bytes that are no archive, a sound archive of a kind attach does not take,
// and no file at all.
TEST_F(ArchiveTest, AttachOfSomethingElseLeavesNothing) {
  writeFile(work + "/not-an-image", "this is plain text, not an archive\n");
  craftArchive(work + "/image.zip", Kind::Zip, {file("Vobbin.app/x", "x")});
  auto before = snapshot(dir.path());
  for (const char* name : {"not-an-image", "image.zip", "missing"}) {
    SCOPED_TRACE(name);
    auto run = runTool("hdiutil", {"attach", work + "/" + name, "-nobrowse", "-readonly", "-plist"});
    EXPECT_EQ(run.status, 1);
    // Nothing goes to standard output on failure, so a reader of the plist never gets a partial
    // one.
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// The real mount stays attached while the impostors are tried, so the snapshots also prove that
// none of those calls touched it.
TEST_F(ArchiveTest, DetachRemovesOnlyItsOwnMountFolders) {
  craftArchive(work + "/image.tar", Kind::Tar, {file("Vobbin.app/x", "x")});
  std::string mountPoint;
  ASSERT_EQ(unpack(Kind::Tar, work + "/image.tar", &mountPoint).status, 0);

  // A look-alike name without a marker, one with a copied marker, a link to
  // the real one, and a plain folder.
  std::string bare = work + "/vobbin-mount-AAAAAA";
  std::string copied = work + "/vobbin-mount-BBBBBB";
  fs::create_directories(bare);
  fs::create_directories(copied);
  // The marker file is genuine but sits in a folder it was not made for, so its mere presence must
  // not be enough.
  fs::copy_file(mountPoint + "/" + tools::kMountMarkerName, copied + "/" + tools::kMountMarkerName);
  fs::create_symlink(mountPoint, work + "/vobbin-mount-CCCCCC");
  // Detaching the CCCCCC link must remove neither the link nor the real folder behind it.
  const std::string refused[] = {bare, copied, work + "/vobbin-mount-CCCCCC", outside, work + "/missing"};
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    auto before = snapshot(dir.path());
    EXPECT_EQ(runTool("hdiutil", {"detach", path, "-force"}).status, 1);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  EXPECT_FALSE(tools::isInMountFolder(copied + "/Vobbin.app"));
  // The real folder goes last and without -force, which shows that the refusals above did not
  // depend on a missing mount.
  EXPECT_EQ(runTool("hdiutil", {"detach", mountPoint}).status, 0);
  EXPECT_FALSE(exists(mountPoint));
}

TEST(LocationRule, ReadOnlyFileSystemFailsClosed) {
  TempDir dir;
  EXPECT_FALSE(tools::isOnReadOnlyFileSystem(dir.path()));
  // A path that does not exist gets the answer true: when the file system cannot be examined, it
  // counts as read-only.
  EXPECT_TRUE(tools::isOnReadOnlyFileSystem(dir.file("no/such/place")));
}

}  // namespace
}  // namespace vobbin::test
