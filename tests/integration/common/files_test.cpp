// The file helpers on the real file system: modes, links, special files and
// the leftovers of interrupted writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/files.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace vobbin {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

// lstat looks at the entry itself, so a symbolic link would report its own mode. The 07777 mask
// drops the file type bits and keeps the permissions, which lets callers compare with 0600u or
// 0700u directly.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the destructor puts the old one back even when a
// failed ASSERT leaves the test early.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Whether another, unprivileged user can read the file: only testable as root,
// by a child that gives its rights away.
std::optional<bool> readableByOthers(const std::string& path) {
  if (::geteuid() != 0) return std::nullopt;
  // Rights given up by setuid cannot be taken back, so a child gives them up while the test
  // process stays root.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once setuid has given root away, setgid would be refused. Exit code 2
    // keeps a failed switch apart from 0 (opened) and 1 (not opened), and _exit skips the exit
    // handlers inherited from the test process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `read` on a thread of its own; a read stuck on a pipe is released by
// opening the pipe's other end, and counts as a failure.
std::optional<std::string> readWithin(const std::string& fifo, std::function<std::optional<std::string>()> read) {
  // Shared ownership, because the thread is detached and may still be inside set_value when this
  // function has returned.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = done->get_future();
  std::thread([done, read] { done->set_value(read()); }).detach();
  if (future.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the read blocked on a pipe";
    // O_NONBLOCK keeps this open from waiting itself; it fails at once when nobody has the pipe
    // open for reading. Opening and closing the write end lets a stuck open return and a stuck
    // read see end of file, so the wait below can finish.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    future.wait();
  }
  return future.get();
}

TEST(Files, WhatWeWriteIsPrivateWhateverTheUmask) {
  // Under 077 the umask alone would hide a mode that is too wide; under 0 nothing is stripped, so
  // 0600 and 0700 must come from the helpers.
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    SCOPED_TRACE(mask);
    Umask scoped(mask);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));  // only our own modes stand between others and the files
    std::string folder = dir.file("data/nested");
    ASSERT_TRUE(createDirectories(folder).ok());
    // The parent made on the way must be as private as the folder asked for.
    EXPECT_EQ(modeOf(dir.file("data")), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);

    std::string plain = folder + "/companion.json";
    ASSERT_TRUE(writeFileAtomic(plain, "{}").ok());
    ASSERT_TRUE(writeFileAtomic(plain, "{\"a\":1}").ok());  // a replacement too
    EXPECT_EQ(modeOf(plain), 0600u);
    std::string secret = folder + "/evolink-key.txt";
    ASSERT_TRUE(writePrivateFileAtomic(secret, "sk-1").ok());
    EXPECT_EQ(modeOf(secret), 0600u);
    std::ofstream(dir.file("open.txt")) << "x";
    // The control for the checks below. The mode is set explicitly because under the 077 mask the
    // stream creates the file as 0600. Without root the helper returns no value and the check is
    // skipped.
    fs::permissions(dir.file("open.txt"), fs::perms(0644));
    if (auto readable = readableByOthers(dir.file("open.txt"))) {
      EXPECT_TRUE(*readable) << "the unprivileged reader can read what is open to all";
    }
    for (const auto& path : {plain, secret}) {
      if (auto readable = readableByOthers(path)) {
        EXPECT_FALSE(*readable) << path;
      }
    }
    // The two entries are companion.json, written twice, and evolink-key.txt.
    size_t entries = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    EXPECT_EQ(entries, 2u) << "no temporary file or folder stays behind";
  }
}

TEST(Files, ReadsFollowNoLinkAndNeverWaitOnAPipe) {
  TempDir dir;
  dir.write("real.json", "{}");
  fs::create_symlink(dir.file("real.json"), dir.file("link.json"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  ASSERT_TRUE(test::makeSocketFile(dir.file("socket.json")));
  fs::create_directory(dir.file("folder.json"));

  EXPECT_EQ(readFileCapped(dir.file("real.json"), 100), "{}");
  // The content has two bytes, so a cap of 1 gives no value rather than a shortened text.
  EXPECT_FALSE(readFileCapped(dir.file("real.json"), 1)) << "over the cap";
  EXPECT_FALSE(readFileCapped(dir.file("link.json"), 100));
  EXPECT_FALSE(readFileCapped(dir.file("socket.json"), 100));
  EXPECT_FALSE(readFileCapped(dir.file("folder.json"), 100));
  std::string fifo = dir.file("fifo.json");
  // Nobody writes to this pipe, so an ordinary open for reading would wait; readWithin turns that
  // into a failure after three seconds instead of a hanging test.
  EXPECT_FALSE(readWithin(fifo, [fifo] { return readFileCapped(fifo, 100); }));
}

TEST(Files, ReadsBeneathAFolderNeverLeaveIt) {
  TempDir dir;
  std::string root = dir.file("frames");
  fs::create_directories(root + "/idle-frames/sub");
  dir.write("frames/idle-frames/a.png", "frame");
  dir.write("frames/idle-frames/sub/b.png", "deeper");
  // The secret lies beside the root and really exists, so an empty result for a path that leads
  // out means a refusal and not a missing target.
  dir.write("secret.txt", "secret");
  fs::create_symlink(dir.file("secret.txt"), root + "/idle-frames/out.png");
  fs::create_symlink("a.png", root + "/idle-frames/alias.png");
  fs::create_directory_symlink(dir.path(), root + "/linked-frames");
  fs::create_directory_symlink("idle-frames", root + "/alias-frames");
  ASSERT_EQ(::mkfifo((root + "/idle-frames/fifo.png").c_str(), 0600), 0);
  ASSERT_TRUE(test::makeSocketFile(root + "/idle-frames/socket.png"));

  using Reader = std::optional<std::string> (*)(const std::string&, std::string_view, size_t);
  // Both readers go through the same table, so they must agree on every row.
  for (auto [name, read] : {std::pair<const char*, Reader>{"openat2", readFileBeneath},
                            std::pair<const char*, Reader>{"segments", readFileBeneathBySegments}}) {
    SCOPED_TRACE(name);
    struct Row {
      const char* relative;
      std::optional<std::string> content;
    } rows[] = {
        {"idle-frames/a.png", "frame"},
        {"idle-frames/./sub/b.png", "deeper"},
        {"idle-frames/out.png", std::nullopt},          // a link out of the folder
        {"idle-frames/alias.png", std::nullopt},        // a link inside it
        {"linked-frames/secret.txt", std::nullopt},     // a folder link out
        {"alias-frames/a.png", std::nullopt},           // a folder link inside
        {"idle-frames/../../secret.txt", std::nullopt},
        {"../secret.txt", std::nullopt},
        {"/etc/hostname", std::nullopt},
        {"idle-frames", std::nullopt},
        {"idle-frames/socket.png", std::nullopt},
        {"idle-frames/missing.png", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(read(root, row.relative, 100), row.content) << row.relative;
    EXPECT_FALSE(read(root, "idle-frames/a.png", 4)) << "over the cap";
    std::string fifo = root + "/idle-frames/fifo.png";
    // Capturing by reference works because readWithin returns only after the read has finished,
    // even when it had to release it.
    EXPECT_FALSE(readWithin(fifo, [&] { return read(root, "idle-frames/fifo.png", 100); }));
  }
}

// Gives the entry an age of `seconds`.
void age(const std::string& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  // Without AT_SYMLINK_NOFOLLOW the call would follow the link row to its target, which does not
  // exist yet at that point.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Files, TidyingRemovesOnlyOurOldLeftovers) {
  TempDir dir;
  std::string data = dir.file("data");
  fs::create_directory(data);
  // Starts out open, so the 0700 expected at the end can only come from the tidying.
  fs::permissions(data, fs::perms(0755));
  auto at = [&](const std::string& name) { return data + "/" + name; };
  struct Row {
    const char* name;
    enum { File, Folder, Link } kind;
    int ageSeconds;
    bool removed;
  } rows[] = {
      {".companion.json.tmp-a1B2c3", Row::File, 3600, true},
      {".private-Zz09aB", Row::Folder, 3600, true},
      {".reminders.json.tmp-x9Y8z7", Row::File, 5, false},   // perhaps a write under way elsewhere
      {".private-young1", Row::Folder, 5, false},
      {"companion.json", Row::File, 3600, false},
      {".companion.json.tmp-abc", Row::File, 3600, false},   // not our pattern
      {".companion.json.tmp-abcdefg", Row::File, 3600, false},
      {".private-abc123", Row::File, 3600, false},           // our name, but a file
      {".x.tmp-AAAAAA", Row::Link, 3600, false},             // links are not ours
      {".idle-frames.tmp-4F1C2A3B-0000-4000-8000-000000000000", Row::Folder, 3600, false},  // the frame store's own
  };
  for (const auto& row : rows) {
    switch (row.kind) {
      case Row::File:
        std::ofstream(at(row.name)) << "x";
        break;
      case Row::Folder:
        fs::create_directory(at(row.name));
        std::ofstream(at(row.name) + "/file") << "sk-secret";
        // The file inside is aged as well, so the whole folder looks equally old.
        age(at(row.name) + "/file", row.ageSeconds);
        break;
      case Row::Link:
        fs::create_symlink(dir.file("elsewhere"), at(row.name));
        break;
    }
    // Comes after the entry is complete: creating a file in a folder renews the folder's
    // modification time and would undo its age.
    age(at(row.name), row.ageSeconds);
  }
  std::ofstream(dir.file("elsewhere")) << "kept";

  // Two rows are marked removed: one old temporary file, and one old private folder that goes
  // together with the file in it.
  EXPECT_EQ(tidyPrivateDirectory(data), 2u);
  for (const auto& row : rows) {
    // symlink_status asks about the entry itself, so the link row is judged by the link and not by
    // its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(at(row.name))), !row.removed) << row.name;
  }
  EXPECT_TRUE(fs::exists(dir.file("elsewhere")));
  EXPECT_EQ(modeOf(data), 0700u) << "an old 0755 data folder is made private";
  EXPECT_EQ(tidyPrivateDirectory(dir.file("missing")), 0u);
}

}  // namespace
}  // namespace vobbin
