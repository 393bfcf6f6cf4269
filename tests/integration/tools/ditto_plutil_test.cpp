// ditto SRC DST (the staging copy) and plutil -replace (the developer edits).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bundle_kit/plist_file.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace vobbin::test {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own time and not its target's. If the call fails, the
// zeroed struct gives time 0, which cannot match the dates the tests set.
struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mtim;
}

// Builds a bundle with unusual modes, links and old times, copies it to a name that does not exist
// yet, then compares the two trees item by item. Later parts reuse the same source for a signed
// copy and a single-file copy.
TEST(DittoCopy, KeepsModesTimesAndLinks) {
  TempDir dir;
  std::string app = makeBundle(dir.path());
  writeFile(app + "/Contents/Resources/private.txt", "p", 0640);
  writeFile(app + "/Contents/MacOS/setuid-helper", "x", 04755);
  fs::create_symlink("/usr/share/doc", app + "/Contents/Resources/absolute-link");
  // Entry 0 is the access time and entry 1 the modification time, which is why the checks below
  // read past[1]. The nonzero nanoseconds expose a copy that keeps whole seconds only.
  const struct timespec past[2] = {{1'500'000'000, 123456789}, {1'500'000'000, 123456789}};
  // Times are set once the fixture is complete, because creating an entry in a folder updates that
  // folder's modification time.
  for (const char* item : {"/Contents/MacOS/Vobbin", "/Contents/Resources", "/Contents"}) {
    ::utimensat(AT_FDCWD, (app + item).c_str(), past, 0);
  }
  ::utimensat(AT_FDCWD, (app + "/Contents/Resources/settings-link.html").c_str(), past, AT_SYMLINK_NOFOLLOW);

  std::string staging = dir.file("Vobbin.app.updating");
  auto run = runTool("ditto", {app, staging});
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(modeOf(staging + "/Contents/MacOS/Vobbin"), 0755u);
  EXPECT_EQ(modeOf(staging + "/Contents/Resources/private.txt"), 0640u);
  EXPECT_EQ(modeOf(staging + "/Contents/MacOS/setuid-helper"), 0755u);  // setuid dropped
  // The link text itself is compared, so a link rewritten to a full path or replaced by its
  // target's content would fail.
  EXPECT_EQ(fs::read_symlink(staging + "/Contents/Resources/settings-link.html"), "pages/settings.html");
  EXPECT_EQ(fs::read_symlink(staging + "/Contents/Resources/absolute-link"), "/usr/share/doc");
  // The folders matter most here: their times survive only if they are set after their contents
  // have been written.
  for (const char* item : {"/Contents/MacOS/Vobbin", "/Contents/Resources", "/Contents",
                           "/Contents/Resources/settings-link.html"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(mtimeOf(staging + item).tv_sec, past[1].tv_sec);
    EXPECT_EQ(mtimeOf(staging + item).tv_nsec, past[1].tv_nsec);
  }
  EXPECT_EQ(readFile(staging + "/Contents/Info.plist"), readFile(app + "/Contents/Info.plist"));

  // A sealed bundle still verifies after the copy.
  fs::remove(app + "/Contents/MacOS/setuid-helper");
  fs::remove(app + "/Contents/Resources/absolute-link");
  ASSERT_EQ(runTool("codesign", {"--force", "--sign", "-", app}).status, 0);
  // Only the source was signed, so verification of the second copy depends on the signature
  // arriving with it intact.
  std::string second = dir.file("second.app");
  ASSERT_EQ(runTool("ditto", {app, second}).status, 0);
  EXPECT_EQ(runTool("codesign", {"--verify", "--deep", "--strict", second}).status, 0);

  // One file, into an existing folder.
  fs::create_directories(dir.file("into"));
  // With an existing folder as destination, the file lands inside it under its own name, giving
  // into/Info.plist.
  ASSERT_EQ(runTool("ditto", {app + "/Contents/Info.plist", dir.file("into")}).status, 0);
  EXPECT_TRUE(exists(dir.file("into/Info.plist")));
}

// Each refusal is checked by exit status, and where a write could have slipped through or the
// reason matters, by the folder or the error text as well.
TEST(DittoCopy, RefusesSpecialFilesAndLinksAtTheDestination) {
  TempDir dir;
  std::string app = makeBundle(dir.path());
  ::mkfifo((app + "/Contents/Resources/pipe").c_str(), 0600);
  auto run = runTool("ditto", {app, dir.file("copy.app")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("fifo"), std::string::npos) << run.err;
  // The pipe goes away so that the next run can fail only because of the planted link.
  fs::remove(app + "/Contents/Resources/pipe");

  // A destination whose Contents is a link elsewhere is not written through.
  std::string elsewhere = dir.file("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directories(dir.file("planted.app"));
  fs::create_symlink(elsewhere, dir.file("planted.app/Contents"));
  run = runTool("ditto", {app, dir.file("planted.app")});
  EXPECT_EQ(run.status, 1);
  // The status alone would not show a partial write before the failure, so the link's target must
  // still be empty.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  run = runTool("ditto", {dir.file("missing.app"), dir.file("copy2.app")});
  EXPECT_EQ(run.status, 1);
  // Status 2 marks a command line that is not accepted, while 1 marks a copy that failed. The
  // source is a valid bundle, so it cannot be the cause.
  EXPECT_EQ(runTool("ditto", {"-x", app, dir.file("copy3.app")}).status, 2);
}

using tools::PlistPtr;

// Records a failed parse with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty pointer, which item() turns into a null node.
PlistPtr readPlist(const std::string& path) {
  auto plist = tools::parsePlist(readFile(path));
  EXPECT_TRUE(plist.ok());
  return plist.ok() ? std::move(plist.value()) : PlistPtr();
}

// The returned node still belongs to the dictionary, so it is valid only while the PlistPtr lives
// and must not be freed.
plist_t item(const PlistPtr& plist, const char* key) {
  return plist ? plist_dict_get_item(static_cast<plist_t>(plist.get()), key) : nullptr;
}

// Applies several edits to one file, one tool run each, and inspects the final result, so a later
// edit that loses an earlier one is noticed too.
TEST(Plutil, ReplacesEachTypeAtomicallyKeepingFormatAndMode) {
  TempDir dir;
  std::string app = makeBundle(dir.path());
  std::string info = app + "/Contents/Info.plist";
  ::chmod(info.c_str(), 0640);
  // A second name for the original: a rewrite in place would show through it.
  const std::string original = readFile(info);
  std::string held = dir.file("Info.plist.before");
  // A hard link shares the inode. A rename over Info.plist gives that name a new inode, while the
  // held name keeps the old bytes.
  ASSERT_EQ(::link(info.c_str(), held.c_str()), 0);

  // Quotes, $, backticks and a line break reach the file unchanged.
  const std::string awkward = "it's \"$HOME\" `id`\nsecond line";
  struct Row {
    const char* key;
    const char* type;
    std::string value;
  };
  // CFBundleIdentifier is already in the fixture and gets overwritten; the other keys are absent,
  // so -replace must also add them.
  const Row rows[] = {{"VobbinDevMode", "-bool", "true"},
                      {"VobbinDataDirectoryName", "-string", awkward},
                      {"CFBundleIdentifier", "-string", "app.vobbin.dev"},
                      {"VobbinCount", "-integer", "42"},
                      {"VobbinScale", "-float", "1.5"}};
  for (const auto& row : rows) {
    auto run = runTool("plutil", {"-replace", row.key, row.type, row.value, info});
    ASSERT_EQ(run.status, 0) << row.key << ": " << run.err;
  }
  auto plist = readPlist(info);
  // Starts at the opposite of the expected value, so a getter that stores nothing fails the check.
  // The binary case below relies on the same thing, with flag still 1 and 0 expected.
  uint8_t flag = 0;
  plist_get_bool_val(item(plist, "VobbinDevMode"), &flag);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(tools::dictString(static_cast<plist_t>(plist.get()), "VobbinDataDirectoryName"), awkward);
  EXPECT_EQ(tools::dictString(static_cast<plist_t>(plist.get()), "CFBundleIdentifier"), "app.vobbin.dev");
  // This key was never edited and must keep the fixture's value.
  EXPECT_EQ(tools::dictString(static_cast<plist_t>(plist.get()), "CFBundleShortVersionString"), "1.0.0");
  uint64_t count = 0;
  plist_get_uint_val(item(plist, "VobbinCount"), &count);
  EXPECT_EQ(count, 42u);
  double scale = 0;
  plist_get_real_val(item(plist, "VobbinScale"), &scale);
  // 1.5 has an exact binary form, so plain equality holds after the trip through text.
  EXPECT_EQ(scale, 1.5);

  // 0640 differs from the 0644 that writeFile gives by default, so a replacement file created with
  // ordinary permissions would show.
  EXPECT_EQ(modeOf(info), 0640u);
  EXPECT_EQ(readFile(held), original);  // replaced by a rename, never rewritten in place
  EXPECT_TRUE(readFile(info).starts_with("<?xml"));
  for (const auto& entry : fs::directory_iterator(app + "/Contents")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }

  // A binary property list stays binary.
  writeFile(dir.file("binary.plist"), tools::plistToBinary(static_cast<plist_t>(plist.get())));
  // The value goes from true to false here, and NO is taken as a spelling of false.
  ASSERT_EQ(runTool("plutil", {"-replace", "VobbinDevMode", "-bool", "NO", dir.file("binary.plist")}).status, 0);
  EXPECT_TRUE(readFile(dir.file("binary.plist")).starts_with("bplist00"));
  auto binary = readPlist(dir.file("binary.plist"));
  plist_get_bool_val(item(binary, "VobbinDevMode"), &flag);
  EXPECT_EQ(flag, 0);
}

// Runs bad input against the tool, then an edit in a folder without write permission, and compares
// Info.plist with its first content after each part.
TEST(Plutil, FailuresLeaveTheFileAsItWas) {
  TempDir dir;
  std::string app = makeBundle(dir.path());
  std::string info = app + "/Contents/Info.plist";
  const std::string original = readFile(info);
  // This parses as a property list, so the refusal has to come from the check on the top-level
  // type.
  writeFile(dir.file("array.plist"), "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  writeFile(dir.file("garbage.plist"), "not a property list");
  std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < 200; ++i) deep += "<array>";
  writeFile(dir.file("deep.plist"), deep);
  // The link leads to a valid Info.plist, so only the link itself can be the reason to refuse.
  // Following it would change the file compared after the loop.
  fs::create_symlink(info, dir.file("link.plist"));
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Row rows[] = {
      {"bad bool", {"-replace", "VobbinDevMode", "-bool", "maybe", info}, 1},
      {"bad integer", {"-replace", "VobbinCount", "-integer", "4x", info}, 1},
      {"missing file", {"-replace", "K", "-string", "v", dir.file("missing.plist")}, 1},
      {"top level not a dictionary", {"-replace", "K", "-string", "v", dir.file("array.plist")}, 1},
      {"not a property list", {"-replace", "K", "-string", "v", dir.file("garbage.plist")}, 1},
      {"nested too deep", {"-replace", "K", "-string", "v", dir.file("deep.plist")}, 1},
      {"a link in place of the file", {"-replace", "K", "-string", "v", dir.file("link.plist")}, 1},
      {"unknown type", {"-replace", "K", "-data", "v", info}, 2},
      {"other verb", {"-insert", "K", "-string", "v", info}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(runTool("plutil", row.args).status, row.status);
  }
  EXPECT_EQ(readFile(info), original);

  // A folder the user cannot write to: run as an unprivileged user, since
  // root writes anywhere; from a copy of the tool that user can reach.
  fs::permissions(dir.path(), fs::perms(0755));
  std::string plutil = dir.file("plutil");
  // copy_file carries the permission bits over, so the copy stays executable.
  fs::copy_file(helperPath("plutil"), plutil);
  ::chmod((app + "/Contents").c_str(), 0555);
  ::chmod(info.c_str(), 0666);
  // The file is writable by everyone but its folder by no one. Only creating a temporary file
  // beside it can fail, so a tool that fell back to writing in place would succeed and be caught
  // here.
  RunOptions nobody;
  // Takes effect only when the tests run as root; otherwise the tool runs as the current user,
  // whom the 0555 folder stops as well.
  nobody.asUser = 65534;
  auto run = runProgram(plutil, {"-replace", "VobbinDevMode", "-bool", "true", info}, nobody);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
  // Write permission is given back afterwards, since an owner other than root cannot remove
  // entries from a 0555 folder.
  EXPECT_EQ(readFile(info), original);
  ::chmod((app + "/Contents").c_str(), 0755);
}

}  // namespace
}  // namespace vobbin::test
