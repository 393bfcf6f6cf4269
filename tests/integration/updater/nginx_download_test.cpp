// Downloads from nginx on loopback: whole and resumed packages end
// byte-identical, and the installer endpoint's token never reaches nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/updater/nginx_server.h"
#include "integration/updater/updater_rig.h"

namespace vobbin::updater::testing {
namespace {

using vobbin::testing::LoopbackServer;
using vobbin::testing::NginxLogLine;
using vobbin::testing::NginxServer;

// TearDown runs before the members are destroyed, so the served folder goes while nginx still
// runs. The rig is declared last and therefore goes first, before nginx is stopped.
class NginxDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root + "/files");
    writeFile(root + "/files/pkg.dmg", content);
    // The prefix location answers for whatever lies under /moved/ and points it at the one real
    // file, so /moved/pkg.dmg costs two requests.
    nginx = std::make_unique<NginxServer>(root, "    location /moved/ { return 302 /files/pkg.dmg; }\n");
    // A fatal failure in SetUp keeps the test body from running against a server that is not
    // there.
    ASSERT_TRUE(nginx->ok()) << "nginx did not start: " << nginx->errors();
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // The download ended with the package, its digest accepted.
  void expectPackage() {
    // The wait also ends on "error", so the next check tells a delivered package from a failed one
    // and prints the error text.
    ASSERT_TRUE(rig.runToEnd()) << rig.status();
    EXPECT_TRUE(rig.handedToInstaller()) << rig.state()["error"];
    EXPECT_EQ(readFile(rig.paths().final), content);
  }
  // The access log once `count` requests are in it.
  std::vector<NginxLogLine> log(size_t count) {
    // nginx logs a request when it has finished with it, which can be after the client has the
    // last byte. The outcome of the wait is ignored here, since the callers assert the number of
    // lines themselves.
    rig.runUntil([&] { return nginx->log().size() >= count; }, 5);
    return nginx->log();
  }

  std::string root = [] {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array rather than a
    // literal.
    char pattern[] = "/tmp/vobbin-www-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  // 3145851 bytes: the odd 123 at the end keep the size off round buffer boundaries.
  std::string content = patternBytes(3 * 1048576 + 123, 1);
  std::unique_ptr<NginxServer> nginx;
  UpdaterRig rig;
};

TEST_F(NginxDownloadTest, WholePackageArrivesIdentical) {
  rig.download(nginx->url("/files/pkg.dmg"), static_cast<int64_t>(content.size()), sha256Of(content));
  expectPackage();
  // readFile gives no value only when the file cannot be opened, so an empty part file left behind
  // would fail here too.
  EXPECT_FALSE(readFile(rig.paths().part));
  auto lines = log(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].range, "-");
  EXPECT_EQ(lines[0].status, 200);
}

TEST_F(NginxDownloadTest, ResumeAsksForTheRestOnly) {
  UpdateInfo info = UpdaterRig::package(nginx->url("/files/pkg.dmg"), static_cast<int64_t>(content.size()));
  // These 1048583 bytes cover offsets 0 to 1048582, so the request has to start at 1048583.
  rig.leavePart(info, content.substr(0, 1048576 + 7));
  // Version, size and the empty digest equal those stored by leavePart. With no digest given, the
  // byte comparison in expectPackage is what proves that the two pieces were joined correctly.
  rig.download(nginx->url("/files/pkg.dmg"), static_cast<int64_t>(content.size()));
  expectPackage();
  auto lines = log(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].range, "bytes=1048583-");
  EXPECT_EQ(lines[0].status, 206);
}

TEST_F(NginxDownloadTest, FollowedRedirectKeepsTheRange) {
  UpdateInfo info = UpdaterRig::package(nginx->url("/moved/pkg.dmg"), static_cast<int64_t>(content.size()));
  rig.leavePart(info, content.substr(0, 5000));
  rig.download(nginx->url("/moved/pkg.dmg"), static_cast<int64_t>(content.size()));
  expectPackage();
  // Both hops go to the same nginx: first the 302, then the file, where the Range header must
  // still be present.
  auto lines = log(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, 302);
  EXPECT_EQ(lines[1].uri, "/files/pkg.dmg");
  EXPECT_EQ(lines[1].range, "bytes=5000-");
}

TEST_F(NginxDownloadTest, InstallerEndpointRedirectsToNginxWhichNeverSeesTheToken) {
  // The cloud service on loopback: the check offers the update, the installer
  // endpoint sends the client to nginx.
  std::string token(48, 'T');
  std::string sha = sha256Of(content);
  LoopbackServer cloud([&](vobbin::testing::Connection& c, const vobbin::testing::ReceivedRequest& r) {
    // rfind with position 0 is a prefix test, so the query string does not matter for the choice
    // of answer.
    if (r.target.rfind("/api/update/check", 0) == 0) {
      Json answer = {{"hasUpdate", true}, {"latestVersion", "2.5.0"}, {"size", content.size()},
                     {"sha256", sha},     {"filename", "pkg.dmg"},    {"downloadPath", "/api/update/installer?platform=mac"}};
      c.respond(200, {{"Content-Type", "application/json"}}, answer.dump());
    } else if (r.target.rfind("/api/update/installer", 0) == 0) {
      // nginx listens on another port, so this redirect leaves the origin the token was meant for.
      c.respond(302, {{"Location", nginx->url("/files/pkg.dmg")}}, "");
    } else {
      c.respond(404, {}, "");
    }
  });
  // This has to come before the first updater() call, which copies env. The base ends in a slash
  // here and has none in the last test.
  rig.env["VOBBIN_UPDATE_API_BASE"] = cloud.url("/");
  rig.updater().check(token, true);
  // Including "error" ends the wait at once when the check fails, instead of after the full 60
  // seconds.
  ASSERT_TRUE(rig.runUntilStatus({"available", "error"}));
  ASSERT_EQ(rig.status(), "available") << rig.state()["error"];
  rig.updater().startInstall(token);
  expectPackage();

  auto asked = cloud.requests();
  // Just the check and the installer request: the package itself came from nginx.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/api/update/check?platform=mac&version=2.4.8&assetsVersion=2026-12-06&supportsDelta=1");
  EXPECT_EQ(asked[0].header("X-Vobbin-Version"), "2.4.8");
  EXPECT_EQ(asked[1].header("Authorization"), "Bearer " + token);
  auto lines = log(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].authorization, "-");
}

TEST_F(NginxDownloadTest, InstallerBodyBecomesThePackage) {
  LoopbackServer cloud([&](vobbin::testing::Connection& c, const vobbin::testing::ReceivedRequest&) {
    c.respond(200, {{"Content-Type", "application/octet-stream"}}, content);
  });
  rig.env["VOBBIN_UPDATE_API_BASE"] = cloud.url("");
  UpdateInfo info = UpdaterRig::package("", static_cast<int64_t>(content.size()), sha256Of(content));
  // package() sets a URL even when given an empty one. Only without a value is there no direct
  // address, leaving the installer endpoint as the source.
  info.directDownloadURL.reset();
  rig.updater().applyAvailableUpdate(info);
  rig.updater().startInstall("tok");
  expectPackage();
  // Read directly rather than through the waiting helper, because no request is expected.
  EXPECT_TRUE(nginx->log().empty());
}

}  // namespace
}  // namespace vobbin::updater::testing
