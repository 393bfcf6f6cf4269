// The ranged transfer: Content-Range, the response rules, the failure
// budget with its delays and messages, re-authorisation and progress.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/resource.h>

#include "updater_fixture.h"

namespace vobbin::updater {
namespace {

using ::testing::ElementsAre;

// The outer optional tells whether the header could be read, the inner one whether the total is
// known. A total of "*" or "abc" only leaves the total open, but a missing slash, unit or bound
// rejects the header. "-5" is passed on as a number, and a start of 99999999999999999999 is
// refused because it does not fit into 64 bits.
TEST(ContentRange, EverySpelling) {
  struct Case {
    std::optional<std::string> header;
    std::optional<ContentRange> expected;
  };
  const Case cases[] = {
      {"bytes 100-199/1000", ContentRange{100, 1000}},
      {"BYTES 100-199/*", ContentRange{100, std::nullopt}},
      {" Bytes 0-99/5000\r\n", ContentRange{0, 5000}},
      {"bytes 100-199/abc", ContentRange{100, std::nullopt}},
      {"bytes 100-199/-5", ContentRange{100, -5}},
      {"bytes 100-199", std::nullopt},
      {"bytes=100-199/1000", std::nullopt},
      {"bytes 100/1000", std::nullopt},
      {"bytes -199/1000", std::nullopt},
      {"bytes 100-/1000", std::nullopt},
      {"bytes x-199/1000", std::nullopt},
      {"bytes */1000", std::nullopt},
      {"bytes 99999999999999999999-1/2", std::nullopt},
      {"octets 1-2/3", std::nullopt},
      {"bytes", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppUpdater::parseContentRange(c.header), c.expected) << c.header.value_or("(none)");
  }
}

class TransferTest : public UpdaterTest {
 protected:
  // Index of the newest stream. At least one must exist, since the subtraction would wrap around
  // on an empty list.
  size_t last() const { return downloadHttp->streamed.size() - 1; }
  // "(none)" marks a part file that does not exist, which the tests must tell apart from one that
  // was emptied and reads as "".
  std::string kept(const UpdateInfo& u) const { return readBytes(paths(u.filename).part).value_or("(none)"); }
};

TEST_F(TransferTest, PartialAnswerWithoutTotalAppends) {
  UpdateInfo u = package(200);
  startDownload(u);
  serve(0, 0, std::string(100, 'a'), std::nullopt, false);
  EXPECT_EQ(downloadHttp->decision(0), true);
  EXPECT_EQ(Access::expectedTotalBytes(updater()), 200);
  downloadHttp->data(0, std::string(100, 'b'));
  downloadHttp->complete(0);
  pump();
  EXPECT_TRUE(handedToInstaller());
  EXPECT_EQ(readBytes(paths().final), std::string(100, 'a') + std::string(100, 'b'));
}

// An answer that cannot be appended to a part of 1000 bytes out of 5000: it starts elsewhere, does
// not say where it starts, or refuses the range.
struct RestartCase {
  const char* name;
  int status;
  net::HttpHeaders headers;
};

class RestartTest : public TransferTest, public ::testing::WithParamInterface<RestartCase> {};

// The part is emptied as soon as the response is turned down, but the new request waits until the
// cancelled stream has completed. It then asks without a Range, as nothing is left to resume, and
// neither a delay nor a failure is recorded.
TEST_P(RestartTest, EmptiesThePartAndRestartsAtOnceUncounted) {
  UpdateInfo u = package(5000);
  leavePart(u, std::string(1000, 'p'));
  startDownload(u);
  ASSERT_EQ(downloadHttp->request(0).header("Range"), "bytes=1000-");
  downloadHttp->respond(0, GetParam().status, GetParam().headers);
  pump();
  EXPECT_EQ(downloadHttp->decision(0), false);
  EXPECT_EQ(kept(u), "");
  downloadHttp->complete(0, net::urlerror::kCancelled);
  pump();
  ASSERT_EQ(downloadHttp->streamed.size(), 2u);
  EXPECT_FALSE(downloadHttp->request(1).header("Range"));
  EXPECT_TRUE(delays().empty());
  EXPECT_EQ(Access::consecutiveFailures(updater()), 0);
  EXPECT_EQ(state()["status"], "downloading");
}

INSTANTIATE_TEST_SUITE_P(Answers, RestartTest,
                         ::testing::Values(RestartCase{"OtherStart", 206, {{"Content-Range", "bytes 500-999/5000"}}},
                                           RestartCase{"NoContentRange", 206, {}},
                                           RestartCase{"Unreadable", 206, {{"Content-Range", "bytes 1000-4999"}}},
                                           RestartCase{"NotSatisfiable", 416, {}}),
                         [](const auto& info) { return info.param.name; });

// Restarts after a wrong range are not counted as failures, so the limit on segments has to end
// them. The range starts at 7 where 0 is expected. The 31st answer brings the error, which leaves
// `i` at 31; the bound of 40 only keeps a broken updater from looping for ever.
TEST_F(TransferTest, AlwaysWrongRangeGivesUpWithinTheBudget) {
  UpdateInfo u = package(5000);
  startDownload(u);
  size_t i = 0;
  for (; i < 40 && state()["status"] == "downloading"; ++i) {
    ASSERT_EQ(downloadHttp->streamed.size(), i + 1);
    downloadHttp->respond(i, 206, {{"Content-Range", "bytes 7-9/5000"}});
    pump();
    downloadHttp->complete(i, net::urlerror::kCancelled);
    pump();
  }
  EXPECT_EQ(i, 31u);
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "下载中断（HTTP 206），请点「重试更新」或改用浏览器下载。");
}

// All 5000 bytes arrive before the connection drops, so the next request starts at 5000 and the
// server has nothing left to send. Here 416 means the file is complete, unlike in RestartTest,
// where the part holds only 1000 of 5000 bytes and is thrown away.
TEST_F(TransferTest, CutAfterTheLastByteFinalisesOn416) {
  UpdateInfo u = package(5000);
  startDownload(u);
  downloadHttp->respond(0, 206, {{"Content-Range", "bytes 0-4999/5000"}});
  pump();
  downloadHttp->data(0, std::string(5000, 'z'));
  downloadHttp->complete(0, net::urlerror::kNetworkConnectionLost);
  wait(1.5);
  ASSERT_EQ(downloadHttp->streamed.size(), 2u);
  EXPECT_EQ(downloadHttp->request(1).header("Range"), "bytes=5000-");
  downloadHttp->respond(1, 416);
  pump();
  downloadHttp->complete(1, net::urlerror::kCancelled);
  pump();
  EXPECT_EQ(downloadHttp->streamed.size(), 2u);
  EXPECT_TRUE(handedToInstaller());
  EXPECT_EQ(readBytes(paths().final), std::string(5000, 'z'));
}

// A 200 carries the file from its first byte, so the 1000 old bytes must go before the new ones
// are written. Appending would leave 6000 bytes that begin with the old ones.
TEST_F(TransferTest, WholeFileAnswerStartsTheFileAgain) {
  UpdateInfo u = package(5000);
  leavePart(u, std::string(1000, 'a'));
  startDownload(u);
  downloadHttp->respond(0, 200, {}, 5000);
  pump();
  EXPECT_EQ(downloadHttp->decision(0), true);
  downloadHttp->data(0, std::string(5000, 'b'));
  downloadHttp->complete(0);
  pump();
  EXPECT_EQ(readBytes(paths().final), std::string(5000, 'b'));
}

// Neither the package (size 0) nor the response (length -1) gives a total, so there is no
// percentage to work out. The normal end of the stream is then the only sign that the file is
// complete.
TEST_F(TransferTest, NoTotalKnownKeepsProgressAtZeroAndANormalEndFinishes) {
  startDownload(package(0));
  downloadHttp->respond(0, 200);
  pump();
  downloadHttp->data(0, "abc");
  pump();
  EXPECT_EQ(state()["progress"], 0.0);
  EXPECT_EQ(state()["downloadedBytes"], 3);
  downloadHttp->complete(0);
  pump();
  EXPECT_TRUE(handedToInstaller());
  EXPECT_EQ(readBytes(paths().final), "abc");
}

// Each failure without progress waits 1.5 s longer than the one before, from 1.5 s up to 9 s. Six
// retries are allowed, so the seventh failure in a row ends the download.
TEST_F(TransferTest, SevenShortFailuresInARowGiveUp) {
  startDownload(package(10 << 20));
  std::vector<std::string> messages;
  for (int k = 1; k <= 6; ++k) {
    downloadHttp->complete(last(), net::urlerror::kNetworkConnectionLost);
    pump();
    messages.push_back(state()["message"]);
    wait(k * 1.5);
    ASSERT_EQ(downloadHttp->streamed.size(), static_cast<size_t>(k + 1));
  }
  downloadHttp->complete(last(), net::urlerror::kNetworkConnectionLost);
  pump();
  EXPECT_THAT(delays(), ElementsAre("1.5", "3", "4.5", "6", "7.5", "9"));
  EXPECT_EQ(messages.front(), "网络波动，正在自动断点续传（第 1/6 次）…");
  EXPECT_EQ(messages.back(), "网络波动，正在自动断点续传（第 6/6 次）…");
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "下载中断（网络连接中途断开（-1005）），请点「重试更新」或改用浏览器下载。");
  // Longer than any of the delays, to show that no retry is still scheduled after the error.
  wait(60);
  EXPECT_EQ(downloadHttp->streamed.size(), 7u);
}

// The first timeout counts as a failure. The next segment brings 300 KiB before it breaks, which
// sets the count back to 0 and shortens the wait to 1.2 s. The request after that moves nothing,
// so its failure is again number 1 of 6 with 1.5 s.
TEST_F(TransferTest, ProgressResumesSoonerAndResetsTheCount) {
  UpdateInfo u = package(10 << 20);
  startDownload(u);
  downloadHttp->complete(0, net::urlerror::kTimedOut);
  wait(1.5);
  serve(1, 0, std::string(300 << 10, 'x'), 10 << 20, false);
  downloadHttp->complete(1, net::urlerror::kNetworkConnectionLost);
  pump();
  EXPECT_EQ(state()["message"], "连接抖动，正在自动断点续传…");
  EXPECT_EQ(Access::consecutiveFailures(updater()), 0);
  wait(1.2);
  ASSERT_EQ(downloadHttp->streamed.size(), 3u);
  EXPECT_EQ(downloadHttp->request(2).header("Range"), "bytes=307200-");
  EXPECT_EQ(state()["message"], "正在断点续传安装包…");
  downloadHttp->complete(2, net::urlerror::kTimedOut);
  pump();
  EXPECT_EQ(state()["message"], "网络波动，正在自动断点续传（第 1/6 次）…");
  EXPECT_THAT(delays(), ElementsAre("1.5", "1.2", "1.5"));
}

// Progress resets the failure count each time, so only the limit on segments can end this. 31
// pieces of 307200 bytes are 9523200 bytes, or 9.1 MB at 1048576 bytes each. Every stream ends
// normally but short of the total, which counts as a cut.
TEST_F(TransferTest, ThirtyOneSegmentsEndTheDownloadEvenWithProgress) {
  UpdateInfo u = package(100 << 20);
  startDownload(u);
  const std::string piece(300 << 10, 'x');
  for (int i = 0; i < 31; ++i) {
    ASSERT_EQ(downloadHttp->streamed.size(), static_cast<size_t>(i + 1));
    // Each range must begin where the last one ended; any other start would make the updater empty
    // the part and begin again.
    serve(i, static_cast<int64_t>(i) * piece.size(), piece, 100 << 20);
    wait(1.2);
  }
  EXPECT_EQ(downloadHttp->streamed.size(), 31u);
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "下载中断（传输提前中断），已保留 9.1 MB，点「重试更新」可断点续传或改用浏览器下载。");
}

// A 404 uses up the failure budget but says nothing against the bytes on disk, so the part stays:
// 10 of 20 MiB, shown as 50 %. wait(10) covers even the longest delay of 9 s.
TEST_F(TransferTest, RepeatedRefusalKeepsTheBytesForALaterStart) {
  UpdateInfo u = package(20 << 20);
  leavePart(u, std::string(10 << 20, 'k'));
  startDownload(u);
  for (int k = 1; k <= 7; ++k) {
    downloadHttp->respond(last(), 404);
    pump();
    downloadHttp->complete(last(), net::urlerror::kCancelled);
    wait(10);
  }
  EXPECT_EQ(downloadHttp->streamed.size(), 7u);
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "下载中断（HTTP 404），已保留 10.0 MB，点「重试更新」可断点续传或改用浏览器下载。");
  EXPECT_EQ(state()["progress"], 50.0);
  EXPECT_EQ(state()["downloadedBytes"], 10 << 20);
  EXPECT_EQ(existingResumableBytes(folder, u), 10 << 20);
}

// Without a direct URL the package address comes from the redirect of the installer endpoint,
// which is asked through the other session. After a 403 that address is not tried again: the
// endpoint is asked with the token once more, and the download goes on at the new address.
TEST_F(TransferTest, ForbiddenPackageAsksTheInstallerEndpointAgain) {
  UpdateInfo u = package(5000);
  u.directDownloadURL.reset();
  startDownload(u);
  checkHttp->respond(0, 302, {{"Location", "https://download.vobbin.app/a.dmg"}});
  pump();
  downloadHttp->respond(0, 403);
  pump();
  downloadHttp->complete(0, net::urlerror::kCancelled);
  wait(1.5);
  EXPECT_EQ(downloadHttp->streamed.size(), 1u);
  ASSERT_EQ(checkHttp->streamed.size(), 2u);
  EXPECT_EQ(checkHttp->request(1).header("Authorization"), "Bearer tok");
  checkHttp->respond(1, 302, {{"Location", "https://download.vobbin.app/b.dmg"}});
  pump();
  ASSERT_EQ(downloadHttp->streamed.size(), 2u);
  EXPECT_EQ(downloadHttp->request(1).url, "https://download.vobbin.app/b.dmg");
}

// A full disk or a size limit will not pass by waiting, so a failed write skips the retries.
TEST_F(TransferTest, WriteFailureEndsAtOnceAndKeepsThePart) {
  startDownload(package(1 << 20));
  downloadHttp->respond(0, 206, {{"Content-Range", "bytes 0-1048575/1048576"}});
  pump();
  downloadHttp->data(0, std::string(100 << 10, 'w'));
  // The part file may not grow past 64 KiB while the bytes are written.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so it can be raised again without privileges. SIGXFSZ is
  // ignored meanwhile because its default action ends the process; ignored, the write fails with
  // EFBIG. Both are put back right after the pump that writes, before anything else needs them.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64 << 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  pump();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_TRUE(downloadHttp->streamed[0].task->cancelled);
  downloadHttp->data(0, "late");  // nothing more is written after a failed write
  downloadHttp->complete(0, net::urlerror::kCancelled);
  wait(30);
  EXPECT_EQ(downloadHttp->streamed.size(), 1u);
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "写入本地临时包失败：" + systemErrorText(EFBIG));
  // Only the filename of the package matters for the lookup. Of the 100 KiB sent, the first 65536
  // bytes fit under the limit and are kept.
  EXPECT_EQ(kept(package(1)).size(), 64u << 10);
}

// Stream 0 is replaced after its 416, and its handlers are then called again. The late range
// starts at 0, just as the new request expects, so it has to be ignored for coming from the old
// task and not for its content.
TEST_F(TransferTest, CallbacksOfAReplacedTaskChangeNothing) {
  UpdateInfo u = package(5000);
  leavePart(u, std::string(1000, 'p'));
  startDownload(u);
  downloadHttp->respond(0, 416);
  pump();
  downloadHttp->complete(0, net::urlerror::kCancelled);
  pump();
  ASSERT_EQ(downloadHttp->streamed.size(), 2u);
  size_t shown = states.size();
  downloadHttp->respond(0, 206, {{"Content-Range", "bytes 0-4999/5000"}});
  downloadHttp->data(0, "stale");
  pump();
  EXPECT_EQ(states.size(), shown);
  EXPECT_EQ(kept(u), "");
  serve(1, 0, std::string(5000, 'n'), 5000);
  EXPECT_EQ(readBytes(paths().final), std::string(5000, 'n'));
}

// pump() does not move the clock, so of five chunks only the first is reported: 2500 + 1000 =
// 3500. After 0.16 s the next chunk reports all bytes so far, 2500 + 5000 + 65000 = 72500. The
// last 27000 bring 99500 of 100000, which is shown without waiting for the interval.
TEST_F(TransferTest, ProgressIsReportedAtMostEveryInterval) {
  UpdateInfo u = package(100000);
  leavePart(u, std::string(2500, 'p'));
  startDownload(u);
  downloadHttp->respond(0, 206, {{"Content-Range", "bytes 2500-99999/100000"}});
  pump();
  size_t shown = states.size();
  for (int i = 0; i < 5; ++i) {
    downloadHttp->data(0, std::string(1000, 'd'));
    pump();
  }
  EXPECT_EQ(states.size(), shown + 1);
  EXPECT_EQ(state()["downloadedBytes"], 3500);
  EXPECT_EQ(state()["message"], "正在断点续传安装包…");  // under 64 KiB moved
  wait(0.16);
  downloadHttp->data(0, std::string(65000, 'd'));
  pump();
  EXPECT_EQ(states.size(), shown + 2);
  EXPECT_EQ(state()["downloadedBytes"], 72500);
  EXPECT_EQ(state()["message"], "");
  downloadHttp->data(0, std::string(27000, 'd'));  // 99.5 % reached: reported at once
  pump();
  EXPECT_EQ(states.size(), shown + 3);
  EXPECT_EQ(state()["progress"], 99.5);
}

}  // namespace
}  // namespace vobbin::updater
