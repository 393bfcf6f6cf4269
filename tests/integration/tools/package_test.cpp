// The package signer end to end with the stand-ins: keys, the code-only
// zip through the ditto/hydrate/re-seal steps, the image through attach.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "assets/asset_store.h"
#include "bundle_kit/plist_file.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace vobbin::test {
namespace {

namespace fs = std::filesystem;

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = makeKeys(dir.path(), "release");
    fs::create_directories(dir.file("src"));
    BundleSpec spec;
    spec.framePacks = true;
    app = makeBundle(dir.file("src"), spec);
  }

  ToolRun verifyTrusted(const std::string& bundle) {
    return runTool("codesign", {"--verify", "--deep", "--strict", "--trusted-keys", keys.publicPath, bundle});
  }

  TempDir dir;
  KeyPair keys;
  std::string app;
};

TEST_F(PackageTest, KeysArePrivateAndKeptOnRequest) {
  EXPECT_EQ(modeOf(keys.privatePath), 0600u);
  EXPECT_EQ(modeOf(keys.publicPath), 0644u);
  const std::string pem = readFile(keys.privatePath);
  ASSERT_EQ(runTool("vobbin-package", {"keygen", "--keep", "--private", keys.privatePath, "--public", keys.publicPath})
                .status,
            0);
  EXPECT_EQ(readFile(keys.privatePath), pem);

  // A private key others can read is not used.
  ::chmod(keys.privatePath.c_str(), 0644);
  auto run = runTool("vobbin-package", {"sign", "--key", keys.privatePath, app});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("readable by others"), std::string::npos) << run.err;

  // The trusted-key file takes public keys only.
  EXPECT_EQ(runTool("vobbin-package", {"trusted-keys", dir.file("t.pem"), keys.privatePath}).status, 1);
  ASSERT_EQ(runTool("vobbin-package", {"trusted-keys", dir.file("t.pem"), keys.publicPath}).status, 0);
  EXPECT_EQ(readFile(dir.file("t.pem")), readFile(keys.publicPath));
}

TEST_F(PackageTest, CodeZipThroughUnpackHydrateAndAdHocReseal) {
  auto before = snapshot(app);
  std::string zip = dir.file("Vobbin-code.zip");
  auto packed = runTool("vobbin-package", {"code-zip", "--key", keys.privatePath, app, zip});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(snapshot(app), before);  // the source bundle is not touched

  std::string extract = dir.file("code-extract");
  ASSERT_EQ(runTool("ditto", {"-xk", zip, extract}).status, 0);
  std::string unpacked = extract + "/Vobbin.app";
  for (const auto& pack : AssetStore::requiredFrameDirs()) EXPECT_FALSE(exists(unpacked + "/Contents/Resources/" + pack));
  EXPECT_TRUE(exists(unpacked + "/Contents/Resources/pet.js"));
  // The first check: signed by a trusted key, as packed.
  auto first = verifyTrusted(unpacked);
  EXPECT_EQ(first.status, 0) << first.err;

  // The packs put back break the seal until it is re-made ad hoc; then the
  // integrity check passes and the trusted-key check no longer does.
  for (const auto& pack : AssetStore::requiredFrameDirs()) {
    fs::copy(app + "/Contents/Resources/" + pack, unpacked + "/Contents/Resources/" + pack);
  }
  EXPECT_EQ(runTool("codesign", {"--verify", "--deep", "--strict", unpacked}).status, 1);
  ASSERT_EQ(runTool("codesign", {"--force", "--sign", "-", unpacked}).status, 0);
  EXPECT_EQ(runTool("codesign", {"--verify", "--deep", "--strict", unpacked}).status, 0);
  EXPECT_EQ(verifyTrusted(unpacked).status, 1);
}

TEST_F(PackageTest, ImageInEveryCompressionAttachesAndVerifies) {
  for (const char* compression : {"gzip", "xz", "zstd", "none"}) {
    SCOPED_TRACE(compression);
    std::string image = dir.file(std::string("Vobbin-") + compression + ".img");
    auto packed = runTool("vobbin-package", {"image", "--key", keys.privatePath, "--compression", compression, app, image});
    ASSERT_EQ(packed.status, 0) << packed.err;
    auto attached = runTool("hdiutil", {"attach", image, "-nobrowse", "-readonly", "-plist"});
    ASSERT_EQ(attached.status, 0) << attached.err;
    auto plist = tools::parsePlist(attached.out);
    ASSERT_TRUE(plist.ok());
    plist_t list = plist_dict_get_item(static_cast<plist_t>(plist.value().get()), "system-entities");
    ASSERT_NE(list, nullptr);
    auto mountPoint = tools::dictString(plist_array_get_item(list, plist_array_get_size(list) - 1), "mount-point");
    ASSERT_TRUE(mountPoint);
    std::string bundle = *mountPoint + "/Vobbin.app";
    for (const auto& pack : AssetStore::requiredFrameDirs()) EXPECT_TRUE(exists(bundle + "/Contents/Resources/" + pack));
    auto verified = verifyTrusted(bundle);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(runTool("hdiutil", {"detach", *mountPoint, "-force"}).status, 0);
  }
  // No staging folder is left beside the packages.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".vobbin-package-")) << entry.path();
  }
}

}  // namespace
}  // namespace vobbin::test
