// Downloads through a scripted loopback server that cuts, stalls and
// misanswers; and a download onto a full disk in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "integration/updater/updater_rig.h"

namespace vobbin::updater::testing {
namespace {

using vobbin::testing::LoopbackServer;

// Each fault test scripts a loopback server reply by reply, runs one download through the rig to
// its end, then compares the final file, the status and the Range headers the server recorded.
// Those headers show where each attempt began, so a resume at a wrong offset fails even if the
// file comes out right. The full-disk case needs its own process: one test prepares the small disk
// and executes this binary again, and the child test downloads and reports by exit status.
constexpr int64_t kSize = 1 << 20;

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() {
    // Short pauses keep tests with many retries quick; they are set here, before a test body first
    // uses the updater.
    rig.settings.failureDelayStep = 0.05;
    rig.settings.progressResumeDelay = 0.05;
    rig.settings.installerRetryStep = 0.05;
  }
  // Runs a download of `content` from `server` to its end.
  void downloadAll(PackageServer& server, const std::string& sha = {}) {
    rig.download(server.url("/pkg.dmg"), kSize, sha);
    ASSERT_TRUE(rig.runToEnd()) << rig.status();
  }
  std::vector<std::string> ranges(const PackageServer& server) const {
    std::vector<std::string> out;
    // A request without a Range header is listed as "-", so a start from zero stays visible and
    // the list has one entry per request.
    for (const auto& r : server.requests()) out.push_back(r.header("Range").value_or("-"));
    return out;
  }

  std::string content = patternBytes(kSize, 7);
  UpdaterRig rig;
};

TEST_F(FaultTest, CutsResumeAtTheRightOffset) {
  PackageServer server(content, [](size_t i, const ReceivedRequest&) {
    Reply r;
    if (i == 0) r.cutAfter = 400000;
    // cutAfter counts the bytes of this one reply, not of the file: the second reply starts at
    // 400000 and gives 100 more, so the third request must ask from 400100.
    if (i == 1) r.cutAfter = 100;
    return r;
  });
  downloadAll(server, sha256Of(content));
  EXPECT_TRUE(rig.handedToInstaller()) << rig.state()["error"];
  EXPECT_EQ(readFile(rig.paths().final), content);
  EXPECT_THAT(ranges(server), ::testing::ElementsAre("-", "bytes=400000-", "bytes=400100-"));
}

TEST_F(FaultTest, StallTimesOutAndResumes) {
  // Has to stay below the 4000 ms stall, or the server would move on before the client gave up.
  rig.settings.downloadRequestTimeout = 1;
  PackageServer server(content, [](size_t i, const ReceivedRequest&) {
    Reply r;
    if (i == 0) {
      r.cutAfter = 300000;
      r.stallMs = 4000;
    }
    return r;
  });
  downloadAll(server);
  EXPECT_TRUE(rig.handedToInstaller()) << rig.state()["error"];
  EXPECT_EQ(readFile(rig.paths().final), content);
  EXPECT_THAT(ranges(server), ::testing::ElementsAre("-", "bytes=300000-"));
}

TEST_F(FaultTest, CutAfterTheLastByteGets416AndFinalises) {
  PackageServer server(content, [](size_t i, const ReceivedRequest&) {
    Reply r;
    if (i == 0) r.claimExtra = 1;  // the connection ends one byte short of its claim
    return r;
  });
  downloadAll(server, sha256Of(content));
  EXPECT_TRUE(rig.handedToInstaller()) << rig.state()["error"];
  EXPECT_EQ(readFile(rig.paths().final), content);
  // All 1048576 bytes have arrived although 1048577 were claimed, so the client asks from 1048576,
  // an offset equal to the size, where no byte is left. The part must then be accepted as the
  // whole file.
  EXPECT_THAT(ranges(server), ::testing::ElementsAre("-", "bytes=1048576-"));
}

TEST_F(FaultTest, WrongContentRangeRestartsFromZero) {
  UpdateInfo info = UpdaterRig::package("", kSize);
  rig.leavePart(info, content.substr(0, 5000));
  PackageServer server(content, [](size_t i, const ReceivedRequest&) {
    return i == 0 ? Reply::of(Reply::Kind::WrongRange) : Reply{};
  });
  downloadAll(server);
  EXPECT_EQ(readFile(rig.paths().final), content);
  EXPECT_THAT(ranges(server), ::testing::ElementsAre("bytes=5000-", "-"));
}

TEST_F(FaultTest, AlwaysWrongContentRangeGivesUpWithinTheBudget) {
  PackageServer server(content, [](size_t, const ReceivedRequest&) { return Reply::of(Reply::Kind::WrongRange); });
  downloadAll(server);
  EXPECT_EQ(rig.status(), "error");
  EXPECT_EQ(rig.state()["error"], "下载中断（HTTP 206），请点「重试更新」或改用浏览器下载。");
  EXPECT_EQ(server.requests().size(), 31u);
}

TEST_F(FaultTest, WholeFileForARangeRestartsWithoutDoubledBytes) {
  UpdateInfo info = UpdaterRig::package("", kSize, sha256Of(content));
  rig.leavePart(info, content.substr(0, 300000));
  PackageServer server(content, [](size_t, const ReceivedRequest&) { return Reply::of(Reply::Kind::IgnoreRange); });
  downloadAll(server, sha256Of(content));
  EXPECT_TRUE(rig.handedToInstaller()) << rig.state()["error"];
  EXPECT_EQ(readFile(rig.paths().final), content);
  // One request suffices: the full body that answers the range is taken from its first byte.
  // Appending it to the 300000 kept bytes would give 1348576 instead of 1048576.
  EXPECT_THAT(ranges(server), ::testing::ElementsAre("bytes=300000-"));
}

TEST_F(FaultTest, ChangedContentFailsTheDigestAndTheNextStartBeginsAtZero) {
  std::string changed = patternBytes(kSize, 8);
  // The handler needs the server that is being built from it, so it goes through this pointer,
  // captured by reference and set before the download starts.
  PackageServer* self = nullptr;
  PackageServer server(content, [&](size_t i, const ReceivedRequest&) {
    Reply r;
    if (i == 0) {
      r.cutAfter = 600000;
      self->setContent(changed, "\"v2\"");  // published while the first answer is under way
    }
    return r;
  });
  self = &server;
  downloadAll(server, sha256Of(content));
  EXPECT_EQ(rig.status(), "error");
  EXPECT_EQ(rig.state()["error"], "安装包校验未通过，请点击重试更新。");
  EXPECT_FALSE(readFile(rig.paths().final));
  rig.updater().startInstall("tok");
  // Waits for the third request only, not for the end of that download: its missing Range header
  // shows that nothing of the rejected file is continued.
  ASSERT_TRUE(rig.runUntil([&] { return server.requests().size() >= 3; }));
  EXPECT_THAT(ranges(server), ::testing::ElementsAre("-", "bytes=600000-", "-"));
}

TEST_F(FaultTest, ForbiddenPackageIsAuthorisedAgain) {
  PackageServer server(content, [](size_t, const ReceivedRequest& r) {
    Reply reply;
    // The first redirect carries sig=1 and the second sig=2, so a client that reused the old
    // address would get 403 again.
    if (r.target.find("sig=1") != std::string::npos) reply = Reply::of(Reply::Kind::Status, 403);
    return reply;
  });
  std::atomic<int> asked{0};
  LoopbackServer cloud([&](vobbin::testing::Connection& c, const ReceivedRequest&) {
    ++asked;
    c.respond(302, {{"Location", server.url("/pkg.dmg?sig=" + std::to_string(asked.load()))}}, "");
  });
  rig.env["VOBBIN_UPDATE_API_BASE"] = cloud.url("");
  UpdateInfo info = UpdaterRig::package("", kSize, sha256Of(content));
  info.directDownloadURL.reset();
  rig.updater().applyAvailableUpdate(info);
  rig.updater().startInstall("tok");
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_TRUE(rig.handedToInstaller()) << rig.state()["error"];
  EXPECT_EQ(cloud.requests().size(), 2u);
  EXPECT_EQ(readFile(rig.paths().final), content);
}

// A download onto a disk that fills up, run as a child of this test: in a
// private mount namespace on a 256 KiB tmpfs where that is allowed, else
// under a 256 KiB file-size limit. The child reports through its exit status.
constexpr const char* kFullDiskFolder = "VOBBIN_FULL_DISK_FOLDER";

TEST(FullDisk, Child) {
  const char* folder = std::getenv(kFullDiskFolder);
  if (folder == nullptr) GTEST_SKIP() << "run by FullDisk.WriteFailureKeepsThePartAndStops";
  std::string content = patternBytes(kSize, 3);
  PackageServer server(content);
  UpdaterRig rig;
  rig.folder = std::string(folder) + "/vobbin-update";
  rig.settings.failureDelayStep = 0.05;
  rig.download(server.url("/pkg.dmg"), kSize);
  ASSERT_TRUE(rig.runToEnd(0.5));  // no resume follows
  EXPECT_EQ(rig.status(), "error");
  std::string error = rig.state()["error"];
  EXPECT_EQ(error.rfind("写入本地临时包失败：", 0), 0u) << error;
  EXPECT_EQ(server.requests().size(), 1u);
  auto kept = readFile(rig.paths().part);
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->size(), 0u);
  // How much fits depends on the limit in force, so the kept part is checked as a prefix of the
  // content, not by an exact size.
  EXPECT_EQ(*kept, content.substr(0, kept->size()));
  EXPECT_TRUE(readFile(rig.paths().meta));
}

TEST(FullDisk, WriteFailureKeepsThePartAndStops) {
  char pattern[] = "/tmp/vobbin-full-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  std::string folder = pattern;
  std::string variable = std::string(kFullDiskFolder) + "=" + folder;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=FullDisk.Child";
  // Built before fork because growing a vector may allocate, which the child must not do before
  // exec. The entries point into environ and `variable`, and the final null ends the list for
  // execve.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(variable.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tmpfs", pattern, "tmpfs", 0, "size=256k") == 0;
    if (!mounted) {
      // 256 << 10 is 262144 bytes. With SIGXFSZ ignored, which survives exec, a write past the
      // limit fails with EFBIG instead of killing the child.
      rlimit limit{256 << 10, 256 << 10};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_IGN);
    }
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Done before the checks, since a failed ASSERT returns at once and would leave the folder
  // behind. A tmpfs mounted by the child went away with its namespace.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed; its output is above";
}

}  // namespace
}  // namespace vobbin::updater::testing
