// Starting a download: the guards, the resumable rule and the part files,
// the installer endpoint and the redirect policies.
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "updater_fixture.h"

namespace vobbin::updater {
namespace {

using ::testing::ElementsAre;

// Uses lstat so that a symbolic link reports its own mode and not that of its target. A missing
// path gives 0, which matches none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Part file and metadata on disk, and the number of bytes a download may continue from; 0 means
// starting over.
struct ResumableCase {
  const char* name;
  int64_t partBytes;                       // -1: no part file
  std::optional<std::string> meta;         // the metadata text; nullopt: none
  int64_t updateSize;
  int64_t expected;
};

class ResumableTest : public UpdaterTest, public ::testing::WithParamInterface<ResumableCase> {};

TEST_P(ResumableTest, Rule) {
  const auto& c = GetParam();
  UpdateInfo u = package(c.updateSize);
  u.sha256 = "abc";
  // The folder has to be made private first, because the rule refuses one that is open to others
  // and every case would then give 0.
  ASSERT_TRUE(prepareWorkingFolder(folder).ok());
  // An empty part file and a missing one are different cases, which is why -1 and not 0 stands for
  // none.
  if (c.partBytes >= 0) writeBytes(paths().part, std::string(static_cast<size_t>(c.partBytes), 'p'));
  if (c.meta) writeBytes(paths().meta, *c.meta);
  EXPECT_EQ(existingResumableBytes(folder, u), c.expected);
}

// The update is version 2.5.0 with digest "abc", and all three metadata values must match it in
// kind and content. A part of 6000 bytes cannot belong to a package of 5000, but is accepted when
// the size is 0, meaning unknown. Exactly 5000 of 5000 counts as resumable and leaves nothing to
// fetch.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumableTest,
    ::testing::Values(
        ResumableCase{"Matching", 2500, R"({"size":5000,"sha256":"abc","version":"2.5.0"})", 5000, 2500},
        ResumableCase{"ExtraKeysIgnored", 2500, R"({"size":5000,"sha256":"abc","version":"2.5.0","x":1})", 5000, 2500},
        ResumableCase{"Complete", 5000, R"({"size":5000,"sha256":"abc","version":"2.5.0"})", 5000, 5000},
        ResumableCase{"LongerThanUpdate", 6000, R"({"size":5000,"sha256":"abc","version":"2.5.0"})", 5000, 0},
        ResumableCase{"LongerButSizeUnknown", 6000, R"({"size":0,"sha256":"abc","version":"2.5.0"})", 0, 6000},
        ResumableCase{"DigestCaseDiffers", 2500, R"({"size":5000,"sha256":"ABC","version":"2.5.0"})", 5000, 0},
        ResumableCase{"OtherVersion", 2500, R"({"size":5000,"sha256":"abc","version":"2.4.9"})", 5000, 0},
        ResumableCase{"OtherSize", 2500, R"({"size":5001,"sha256":"abc","version":"2.5.0"})", 5000, 0},
        ResumableCase{"SizeAsText", 2500, R"({"size":"5000","sha256":"abc","version":"2.5.0"})", 5000, 0},
        ResumableCase{"MissingKey", 2500, R"({"size":5000,"version":"2.5.0"})", 5000, 0},
        ResumableCase{"Damaged", 2500, "{\"size\":5000,", 5000, 0},
        ResumableCase{"NoMeta", 2500, std::nullopt, 5000, 0},
        ResumableCase{"EmptyPart", 0, R"({"size":5000,"sha256":"abc","version":"2.5.0"})", 5000, 0},
        ResumableCase{"NoPart", -1, R"({"size":5000,"sha256":"abc","version":"2.5.0"})", 5000, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdaterTest, ResumableRuleNeverFollowsLinksNorTrustsAnOpenFolder) {
  UpdateInfo u = package(5000);
  leavePart(u, std::string(2500, 'p'));
  // Shows that the same part is accepted first, so the zeros that follow come from the one thing
  // changed each time.
  ASSERT_EQ(existingResumableBytes(folder, u), 2500);
  std::string elsewhere = dir.file("elsewhere.part");
  // The link's target has the right length and the metadata is untouched, so the link itself must
  // be the reason for the refusal.
  writeBytes(elsewhere, std::string(2500, 'e'));
  // symlink fails if the name exists, so the real part file has to go first.
  ASSERT_EQ(::unlink(paths().part.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), paths().part.c_str()), 0);
  EXPECT_EQ(existingResumableBytes(folder, u), 0);

  leavePart(u, std::string(2500, 'p'));
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(existingResumableBytes(folder, u), 0);
  // An open folder is refused as it stands; its mode is not quietly repaired.
  EXPECT_FALSE(prepareWorkingFolder(folder).ok());
  // Giving a folder to another user needs root, so this part is skipped in an ordinary run.
  if (::geteuid() == 0) {  // someone else's folder
    // The private mode is restored so that the owner is the one remaining reason to refuse.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(existingResumableBytes(folder, u), 0);
    EXPECT_FALSE(prepareWorkingFolder(folder).ok());
  }
}

TEST_F(UpdaterTest, RefusedFolderIsNeverWrittenTo) {
  ASSERT_TRUE(prepareWorkingFolder(folder).ok());
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  writeBytes(paths().part, "planted");
  // The request still goes out. The answer is then declined, because there is no folder its bytes
  // may be written to.
  startDownload(package(5000));
  downloadHttp->respond(0, 200, {}, 5000);
  pump();
  EXPECT_EQ(downloadHttp->decision(0), false);
  // The end of the declined transfer arrives as a cancellation and must not replace the error
  // text.
  downloadHttp->complete(0, net::urlerror::kCancelled);
  pump();
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "写入本地临时包失败：" + systemErrorText(EACCES));
  // The file already in the folder is neither emptied nor removed.
  EXPECT_EQ(readBytes(paths().part), "planted");
}

TEST_F(UpdaterTest, FreshStartMakesAPrivateFolderEmptyPartAndCompactMeta) {
  UpdateInfo u = package(5000);
  u.sha256 = "abc";
  ASSERT_TRUE(prepareWorkingFolder(folder).ok());
  // 6000 bytes against an update of 5000, so the download has to start over.
  writeBytes(paths().part, std::string(6000, 'x'));  // longer than the update: not resumable
  startDownload(u);
  EXPECT_EQ(modeOf(folder), 0700u);
  // Already emptied before the first byte arrives, so old bytes cannot end up in front of new
  // ones.
  EXPECT_EQ(readBytes(paths().part), "");
  EXPECT_EQ(modeOf(paths().part), 0600u);
  EXPECT_EQ(modeOf(paths().meta), 0600u);
  // These are the same three values that the resumable rule compares later. If a key or its kind
  // changed here, parts already on disk would stop being resumable.
  auto meta = parseJsonObject(readBytes(paths().meta).value_or(""));
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, (Json{{"version", "2.5.0"}, {"sha256", "abc"}, {"size", 5000}}));
  EXPECT_EQ(readBytes(paths().meta)->find(' '), std::string::npos);
  ASSERT_EQ(downloadHttp->streamed.size(), 1u);
  EXPECT_FALSE(downloadHttp->request(0).header("Range"));
  EXPECT_EQ(state()["message"], "");
}

TEST_F(UpdaterTest, ResumedStartShowsProgressAndAsksForTheRest) {
  UpdateInfo u = package(5000);
  leavePart(u, std::string(2500, 'p'));
  updater().applyAvailableUpdate(u);
  updater().startInstall("tok");
  // Read before the pump: the resumed progress shows at once, while the request follows later and
  // brings its own message.
  EXPECT_EQ(state()["status"], "downloading");
  EXPECT_EQ(state()["progress"], 50.0);
  EXPECT_EQ(state()["message"], "正在从已下载进度继续续传…");
  pump();
  ASSERT_EQ(downloadHttp->streamed.size(), 1u);
  // Bytes 0 to 2499 are on disk, so the first missing one has offset 2500. The open end asks for
  // the rest.
  EXPECT_EQ(downloadHttp->request(0).header("Range"), "bytes=2500-");
  // A token was passed to startInstall, but it must not travel to the package host.
  EXPECT_FALSE(downloadHttp->request(0).header("Authorization"));
  EXPECT_EQ(downloadHttp->request(0).timeout, 60);
  EXPECT_EQ(state()["message"], "正在断点续传安装包…");
  // No check was made, so the download session is the sole one created.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].requestTimeout, 60);
  // The request timeout limits the wait for data, while 7200 seconds, two hours, limit the
  // transfer as a whole.
  EXPECT_EQ(configs[0].resourceTimeout, 7200);
}

TEST_F(UpdaterTest, CompletePartGoesStraightToVerification) {
  UpdateInfo u = package(5000);
  leavePart(u, std::string(5000, 'p'));
  startDownload(u);
  // Asking for a range from byte 5000 of 5000 would have nothing to return, so no request is made.
  EXPECT_TRUE(downloadHttp->streamed.empty());
  EXPECT_TRUE(handedToInstaller());
  EXPECT_EQ(state()["progress"], 100.0);
  EXPECT_EQ(readBytes(paths().final), std::string(5000, 'p'));
  // The part has become the final package. Metadata left behind would describe a part that no
  // longer exists.
  EXPECT_FALSE(readBytes(paths().part));
  EXPECT_FALSE(readBytes(paths().meta));
}

TEST_F(UpdaterTest, StartGuards) {
  // No update known: a manual check instead.
  updater().startInstall("tok");
  ASSERT_EQ(checkHttp->buffered.size(), 1u);
  EXPECT_EQ(state()["status"], "checking");

  // No token outside developer mode.
  UpdateInfo u = package(5000);
  updater().applyAvailableUpdate(u);
  // A token of blanks and line breaks counts as none.
  updater().startInstall(std::string("  \n"));
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "请先激活内测邀请码后再下载更新。");

  // Busy: nothing is emitted.
  for (const char* busy : {"verifying", "installing"}) {
    Access::setStatus(updater(), busy);
    size_t shown = states.size();
    updater().startInstall("tok");
    // The pump brings out a state that would have been queued for later, not just one emitted
    // during the call.
    pump();
    EXPECT_EQ(states.size(), shown) << busy;
  }
  Access::setStatus(updater(), "available");
  updater().startInstall("tok");
  pump();
  size_t shown = states.size();
  updater().startInstall("tok");
  updater().check("tok", true);
  pump();
  EXPECT_EQ(downloadHttp->streamed.size(), 1u);
  // The second start is silent while a download runs, and the check adds the one extra state.
  EXPECT_EQ(states.size(), shown + 1);  // the check re-sent the state once
  // Still the request from the first guard: the check during the download sent nothing.
  EXPECT_EQ(checkHttp->buffered.size(), 1u);
}

TEST_F(UpdaterTest, NoPackageURLAtAll) {
  // An unusable cloud base rules out the installer endpoint, and the direct URL is removed as
  // well, so neither source is left.
  cloudBase = "::";
  UpdateInfo u = package(5000);
  u.directDownloadURL.reset();
  startDownload(u);
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "更新下载地址无效。");
  // A direct URL that is not allowed is ignored: the installer endpoint is asked.
  cloudBase = "https://cloud.vobbin.app";
  auto other = AppUpdater::create(dependencies());
  u.directDownloadURL = "http://download.vobbin.app/pkg.dmg";
  other->applyAvailableUpdate(u);
  other->startInstall("tok");
  pump();
  // The endpoint is asked through the check session, but as a stream, because its answer may be
  // the package itself.
  ASSERT_EQ(checkHttp->streamed.size(), 1u);
  EXPECT_EQ(checkHttp->request(0).url, "https://cloud.vobbin.app/api/update/installer?platform=mac");
}

TEST_F(UpdaterTest, ReopensTheManualPackageWhileItExists) {
  std::string mounted = dir.file("mounted");
  std::filesystem::create_directory(mounted);
  updater().applyAvailableUpdate(package(5000));
  Access::setMountedFallback(updater(), "file://" + mounted);
  Access::setStatus(updater(), "manual_fallback");
  size_t shown = states.size();
  updater().startInstall("tok");
  // Opened during the call, without a pump, and no state is emitted since nothing has changed.
  EXPECT_THAT(opened, ElementsAre("file://" + mounted));
  EXPECT_EQ(states.size(), shown);
  // With the mounted package gone there is nothing to reopen, so the next start downloads again.
  std::filesystem::remove(mounted);
  updater().startInstall("tok");
  EXPECT_EQ(state()["status"], "downloading");
}

class InstallerTest : public UpdaterTest {
 protected:
  // A cloud update without a direct URL, started with a token.
  void start(std::optional<std::string> token = "tok", int64_t size = 5000) {
    UpdateInfo u = package(size);
    // Without a direct URL the download has to ask the installer endpoint for an address.
    u.directDownloadURL.reset();
    startDownload(u, std::move(token));
  }
  void redirect(size_t i, net::HttpHeaders headers, int status = 302) {
    checkHttp->respond(i, status, std::move(headers));
    pump();
  }
};

TEST_F(InstallerTest, RedirectLeadsToARangeRequestWithoutTheToken) {
  start();
  EXPECT_EQ(state()["message"], "正在获取更新包地址…");
  ASSERT_EQ(checkHttp->streamed.size(), 1u);
  const auto& asked = checkHttp->request(0);
  EXPECT_EQ(asked.url, "https://cloud.vobbin.app/api/update/installer?platform=mac");
  EXPECT_EQ(asked.header("Authorization"), "Bearer tok");
  EXPECT_EQ(asked.header("X-Vobbin-Version"), "2.4.8");
  EXPECT_EQ(asked.timeout, 30);
  // Without a hook the redirect is delivered as an answer, so the updater reads Location and
  // checks the address itself.
  EXPECT_FALSE(checkHttp->streamed[0].handlers.onRedirect);
  // A relative address is resolved against the endpoint's own URL, which gives the absolute one
  // expected below.
  redirect(0, {{"Location", "/files/pkg.dmg?sig=1"}});
  // The body of the redirect is declined; the package comes from the new request.
  EXPECT_EQ(checkHttp->decision(0), false);
  ASSERT_EQ(downloadHttp->streamed.size(), 1u);
  EXPECT_EQ(downloadHttp->request(0).url, "https://cloud.vobbin.app/files/pkg.dmg?sig=1");
  EXPECT_FALSE(downloadHttp->request(0).header("Authorization"));
  checkHttp->complete(0, net::urlerror::kCancelled);  // the cancelled answer's end changes nothing
  pump();
  EXPECT_EQ(state()["status"], "downloading");
}

TEST_F(InstallerTest, DeveloperModeAsksWithoutAuthorization) {
  devMode = true;
  // A blank token would stop the start outside developer mode. Here the request goes out without
  // the header.
  start(std::string("   "));
  ASSERT_EQ(checkHttp->streamed.size(), 1u);
  EXPECT_FALSE(checkHttp->request(0).header("Authorization"));
}

TEST_F(InstallerTest, PathWithoutLeadingSlashIsReplaced) {
  UpdateInfo u = package(5000);
  u.directDownloadURL.reset();
  // Appended as it stands, this path would run into the host name and ask a different host.
  u.downloadPath = "api/update/installer";
  startDownload(u);
  ASSERT_EQ(checkHttp->streamed.size(), 1u);
  EXPECT_EQ(checkHttp->request(0).url, "https://cloud.vobbin.app/api/update/installer?platform=mac");
}

struct RefusalCase {
  const char* name;
  int status;
  net::HttpHeaders headers;
  std::string body;
  std::string error;
};

class InstallerRefusalTest : public InstallerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InstallerRefusalTest, EndsTheDownload) {
  const auto& c = GetParam();
  start();
  checkHttp->respond(0, c.status, c.headers);
  pump();
  // Redirects are declined at the headers, while other refusals may be read first to find the
  // service's error text. Sending a body is right just for an accepted answer.
  if (checkHttp->decision(0) == true) {
    checkHttp->data(0, c.body);
    checkHttp->complete(0);
    pump();
  }
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], c.error);
  EXPECT_TRUE(downloadHttp->streamed.empty());
}

// 301, 302 and 307 count as redirects and need an allowed address. 303 does not, so it fails by
// its status even though its address would pass. Error text from the service is preferred to the
// general sentence. A 200 with no bytes is a failure too, and status 0 stands for an answer that
// is not HTTP.
INSTANTIATE_TEST_SUITE_P(
    Answers, InstallerRefusalTest,
    ::testing::Values(
        RefusalCase{"ForeignHost", 302, {{"Location", "https://evil.example/pkg.dmg"}}, "",
                    "更新包地址未通过安全校验，已中止下载。"},
        RefusalCase{"PlainHttp", 301, {{"Location", "http://download.vobbin.app/pkg.dmg"}}, "",
                    "更新包地址未通过安全校验，已中止下载。"},
        RefusalCase{"NoLocation", 307, {}, "", "更新包地址未通过安全校验，已中止下载。"},
        RefusalCase{"SeeOther", 303, {{"Location", "https://download.vobbin.app/x"}}, "",
                    "下载授权失败（HTTP 303），请稍后重试。"},
        RefusalCase{"ServiceText", 403, {}, R"({"error":"邀请码已过期"})", "邀请码已过期"},
        RefusalCase{"NoText", 500, {}, "oops", "下载授权失败（HTTP 500），请稍后重试。"},
        RefusalCase{"EmptyBody", 200, {}, "", "下载授权失败（HTTP 200），请稍后重试。"},
        RefusalCase{"NotHttp", 0, {}, "", "更新服务器响应异常，请重试或改用浏览器下载。"}),
    [](const auto& info) { return info.param.name; });

TEST_F(InstallerTest, WholeBodyBecomesThePackage) {
  // Size 0 means unknown, so the bytes that arrive have to supply the total.
  UpdateInfo u = package(0);
  u.directDownloadURL.reset();
  // With an unknown size this part could be resumed, but a whole body starts at byte 0 and must
  // replace it, or "stale" would precede the package.
  leavePart(u, "stale");
  startDownload(u);
  checkHttp->respond(0, 200, {}, 6);
  pump();
  ASSERT_EQ(checkHttp->decision(0), true);
  // Two chunks of 3 and 4 bytes are joined in order. The answer announced 6, yet the state reports
  // the 7 actually received.
  checkHttp->data(0, "pac");
  checkHttp->data(0, "kage");
  checkHttp->complete(0);
  pump();
  EXPECT_EQ(readBytes(paths().final), "package");
  EXPECT_FALSE(readBytes(paths().meta));
  EXPECT_TRUE(downloadHttp->streamed.empty());
  EXPECT_TRUE(handedToInstaller());
  EXPECT_EQ(state()["downloadedBytes"], 7);
  EXPECT_EQ(state()["totalBytes"], 7);
}

TEST_F(InstallerTest, BodyPastTheKnownSizeIsRefused) {
  start("tok", 4);
  checkHttp->respond(0, 200);
  pump();
  // Five bytes against a known size of 4. The transfer is cancelled as soon as the limit is
  // passed, without waiting for its end.
  checkHttp->data(0, "12345");
  pump();
  EXPECT_TRUE(checkHttp->streamed[0].task->cancelled);
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"], "写入更新包失败：" + systemErrorText(EFBIG));
  checkHttp->complete(0, net::urlerror::kCancelled);
  pump();
  // The late cancellation must leave the first error standing.
  EXPECT_EQ(state()["error"], "写入更新包失败：" + systemErrorText(EFBIG));
}

TEST_F(InstallerTest, ThreeAttemptsOnTransportErrors) {
  start();
  checkHttp->complete(0, net::urlerror::kTimedOut);
  pump();
  EXPECT_EQ(state()["message"], "正在重试获取下载地址（第 2/3 次）…");
  // 1.4 seconds is short of the 1.5 second delay, and another 0.2 passes it, which pins the second
  // attempt between the two.
  wait(1.4);
  EXPECT_EQ(checkHttp->streamed.size(), 1u);
  wait(0.2);
  ASSERT_EQ(checkHttp->streamed.size(), 2u);
  checkHttp->complete(1, net::urlerror::kNetworkConnectionLost);
  pump();
  EXPECT_EQ(state()["message"], "正在重试获取下载地址（第 3/3 次）…");
  wait(3);
  ASSERT_EQ(checkHttp->streamed.size(), 3u);
  checkHttp->complete(2, net::urlerror::kTimedOut);
  pump();
  // The delay doubles from 1.5 to 3, and no third one follows because the third failure ends the
  // download.
  EXPECT_THAT(delays(), ElementsAre("1.5", "3"));
  EXPECT_EQ(state()["status"], "error");
  // The reason shown is that of the last attempt, a timeout, and not the lost connection of the
  // second.
  EXPECT_EQ(state()["error"], "获取更新包地址失败（连接超时（-1001）），可点「重试更新」或改用浏览器下载。");
}

TEST_F(InstallerTest, TwoErrorsThenSuccessProceeds) {
  start();
  checkHttp->complete(0, net::urlerror::kTimedOut);
  wait(1.5);
  checkHttp->complete(1, net::urlerror::kTimedOut);
  wait(3);
  // The third and last attempt still counts in full: its redirect starts the download as a first
  // one would.
  redirect(2, {{"Location", "https://download.vobbin.app/pkg.dmg"}});
  EXPECT_EQ(downloadHttp->streamed.size(), 1u);
  EXPECT_EQ(state()["status"], "downloading");
}

TEST_F(UpdaterTest, DownloadRedirectPolicy) {
  devMode = true;  // loopback hosts are allowed, so only the downgrade rule refuses http
  startDownload(package(10));
  ASSERT_EQ(downloadHttp->streamed.size(), 1u);
  const auto& hook = downloadHttp->streamed[0].handlers.onRedirect;
  ASSERT_TRUE(hook);
  net::HttpResponse from{302, "https://download.vobbin.app/pkg.dmg", {}, 0};
  net::HttpRequest proposed;
  proposed.url = "https://cloud.vobbin.app/mirror/pkg.dmg";
  // The proposed request carries a token and a foreign timeout. The hook must drop the first and
  // reset the second to the session's 60 seconds, but keep Range, or a resumed download would
  // start again from byte 0.
  proposed.setHeader("Authorization", "Bearer leaked");
  proposed.setHeader("Range", "bytes=5-");
  proposed.timeout = 999;
  auto followed = hook(from, proposed);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->url, proposed.url);
  EXPECT_FALSE(followed->header("Authorization"));
  EXPECT_EQ(followed->header("Range"), "bytes=5-");
  EXPECT_EQ(followed->timeout, 60);

  proposed.url = "https://evil.example/pkg.dmg";
  EXPECT_FALSE(hook(from, proposed));
  proposed.url = "http://127.0.0.1:8080/pkg.dmg";
  EXPECT_FALSE(hook(from, proposed));  // https to http
  // Coming from plain http there is no downgrade, so the same loopback host is now accepted.
  net::HttpResponse plain{302, "http://127.0.0.1:8080/a", {}, 0};
  proposed.url = "http://127.0.0.1:8080/b";
  // Three calls came before this loop, and the refused ones count as well, so it begins with hop 4
  // and runs up to the limit. One call more is then refused, although its address is still
  // allowed.
  for (int hop = 4; hop <= settings.maxDownloadRedirects; ++hop) EXPECT_TRUE(hook(plain, proposed)) << hop;
  EXPECT_FALSE(hook(plain, proposed));  // a few hops at most
}

}  // namespace
}  // namespace vobbin::updater
