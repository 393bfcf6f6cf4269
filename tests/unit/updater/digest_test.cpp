// The package digest and its check once a download is complete.
#include <gmock/gmock.h>

#include <filesystem>

#include "updater_fixture.h"

namespace vobbin::updater {
namespace {

TEST(Sha256Hex, KnownDigestsAcrossReadBoundaries) {
  // The last content is two mebibytes plus one byte, so reading in blocks of one mebibyte ends
  // with a single byte. A loop that drops a short last read or hashes stale buffer bytes would
  // give another digest.
  TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(2 * 1048576 + 1, 'a'), "16a429a1e5162fcf59e3079724763e9afafcef1e2c7f862571e9267b3d959113"},
  };
  for (const auto& c : cases) {
    dir.write("f", c.content);
    auto digest = AppUpdater::sha256Hex(dir.file("f"));
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(digest.value(), c.digest) << c.content.size();
  }
}

TEST(Sha256Hex, UnreadableFilesFail) {
  TempDir dir;
  EXPECT_FALSE(AppUpdater::sha256Hex(dir.file("missing")).ok());
  // A folder can be opened but not read like a file, so the system's text for EISDIR must come
  // through.
  auto folder = AppUpdater::sha256Hex(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().description, systemErrorText(EISDIR));
}

class VerifyTest : public UpdaterTest {
 protected:
  // Places the package where a finished download would leave it, so verification can run without
  // any transfer.
  std::string packageFile(const std::string& content) {
    std::filesystem::create_directories(folder);
    writeBytes(paths().final, content);
    return paths().final;
  }
};

TEST_F(VerifyTest, MatchingDigestIsAcceptedAndTheInstallerStarts) {
  UpdateInfo u = package(3);
  u.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Access::verify(updater(), packageFile("abc"), u);
  // Emitted before the call returns; the hashing itself waits for the pump.
  EXPECT_EQ(state()["status"], "verifying");
  EXPECT_EQ(state()["message"], "正在校验安装包完整性…");
  EXPECT_EQ(dispatch.userInitiated().pending(), 1u);  // hashing is not done on the main thread
  EXPECT_TRUE(processes->calls.empty());
  size_t shown = states.size();
  pump();
  ASSERT_GT(states.size(), shown);
  // shown was the count before the pump, so this index is the first state emitted after hashing.
  EXPECT_EQ(states[shown]["status"], "installing");
  ASSERT_EQ(processes->calls.size(), 1u);
  EXPECT_EQ(processes->calls[0].line(), "hdiutil attach " + paths().final + " -nobrowse -readonly -plist");
  EXPECT_TRUE(readBytes(paths().final));
}

TEST_F(VerifyTest, MismatchDeletesThePackage) {
  UpdateInfo u = package(3);
  // The right digest in capitals. Digests from the check answer are put in lower case when read,
  // so they are not affected.
  u.sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";  // letter case counts
  Access::verify(updater(), packageFile("abc"), u);
  pump();
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "安装包校验未通过，请点击重试更新。");
  // The failure fills the error field and leaves the message of the verifying step in place.
  EXPECT_EQ(state()["message"], "正在校验安装包完整性…");
  EXPECT_FALSE(readBytes(paths().final));
}

TEST_F(VerifyTest, EmptyDigestSkipsTheCheckAndUnreadablePackageFails) {
  UpdateInfo u = package(3);
  Access::verify(updater(), packageFile("abc"), u);
  pump();
  EXPECT_EQ(processes->calls.size(), 1u);
  // A digest has to be set here, or the missing file would not be read for hashing.
  u.sha256 = "00";
  Access::verify(updater(), dir.file("gone.dmg"), u);
  pump();
  EXPECT_EQ(state()["status"], "error");
  // A read failure keeps the system's own text and is not reported as a mismatch.
  EXPECT_EQ(state()["error"], systemErrorText(ENOENT));
}

TEST_F(VerifyTest, ContentChangedMidDownloadFailsAndTheNextStartBeginsAtZero) {
  UpdateInfo u = package(5000);
  u.sha256 = "260679791fa8da4dddc6aa3b243c514025e83d3a2f60800b9734b990be5d11a0";  // 5000 × "A"
  startDownload(u);
  // Stops at 3000 of 5000 bytes. After the retry delay the second request continues from there,
  // and 3000 + 2000 gives exactly the expected length, so the digest is the one thing that reveals
  // the mixture.
  serve(0, 0, std::string(3000, 'A'), 5000, false);
  downloadHttp->complete(0, net::urlerror::kNetworkConnectionLost);
  wait(1.5);
  serve(1, 3000, std::string(2000, 'B'), 5000);  // the package changed on the server
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "安装包校验未通过，请点击重试更新。");
  EXPECT_FALSE(readBytes(paths().final));
  updater().startInstall("tok");
  pump();
  ASSERT_EQ(downloadHttp->streamed.size(), 3u);
  // Neither package nor part may survive the mismatch, otherwise a retry would resume from the
  // same bad bytes and fail again.
  EXPECT_FALSE(downloadHttp->request(2).header("Range"));
}

}  // namespace
}  // namespace vobbin::updater
