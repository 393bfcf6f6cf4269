/*
 * Runs LocalStore and resolveDataDirectory through their rules for choosing a folder, reading,
 * saving and cutting down documents. The store tests work on real files in a temporary folder: a
 * test writes JSON by hand or lets the store write it, then compares the text on disk or the
 * returned Status. A save has a previous document to back up once a candidate was accepted or an
 * earlier save went through. The folder rule needs no files, just a fake process and a fake
 * bundle.
 */
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/local_store.h"
#include "common/files.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_dir.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;

// The smallest document save takes in these tests: a numeric version and objects for config and
// life. The marker tells one saved document from another.
Json companion(int marker) {
  return Json{{"schemaVersion", 1}, {"config", {{"marker", marker}}}, {"life", Json::object()}};
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// A file that can't be read becomes "<missing>", so a comparison fails with readable text. The cap
// of 16777216 bytes is far above the 524288 the store works with.
std::string readText(const std::string& path) { return readFileCapped(path, 1 << 24).value_or("<missing>"); }

// A JSON object padded with spaces to exactly `size` bytes.
std::string objectOfSize(size_t size) {
  // This text is 19 bytes long, so size must be at least 19 or the subtraction wraps around. For
  // 524288 it gains 524269 spaces, and trailing spaces leave the JSON valid.
  std::string text = "{\"schemaVersion\":1}";
  text.append(size - text.size(), ' ');
  return text;
}

// The steps share one process and one bundle, so each expectation builds on the values set before
// it.
TEST(LocalStoreDirectory, Rule) {
  platform::fake::FakeProcessInfo process;
  platform::fake::FakeBundle bundle;
  process.home = "/home/u";
  EXPECT_EQ(resolveDataDirectory(process, bundle), "/home/u/.local/share/vobbin-video-actions");
  bundle.info["VobbinDataDirectoryName"] = "vobbin-dev";
  process.env["XDG_DATA_HOME"] = "/xdg";
  EXPECT_EQ(resolveDataDirectory(process, bundle), "/xdg/vobbin-dev");
  bundle.info["VobbinDataDirectoryName"] = 5;  // not a string
  EXPECT_EQ(resolveDataDirectory(process, bundle), "/xdg/vobbin-video-actions");
  process.env["XDG_DATA_HOME"] = "relative";  // only an absolute XDG folder counts
  EXPECT_EQ(resolveDataDirectory(process, bundle), "/home/u/.local/share/vobbin-video-actions");
  process.env["VOBBIN_TEST_DATA_DIR"] = "/data/here";
  EXPECT_EQ(resolveDataDirectory(process, bundle), "/data/here");
  // A variable that is set but empty still wins over the XDG and home folders; it doesn't count as
  // absent.
  process.env["VOBBIN_TEST_DATA_DIR"] = "";
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(resolveDataDirectory(process, bundle), cwd) << "empty means the current folder";
}

TEST(LocalStoreCandidates, CapsAndShapes) {
  struct Case {
    std::optional<std::string> main;
    std::optional<std::string> backup;
    size_t expected;
  };
  // 524288 bytes is the last size accepted. A non-object or malformed file is dropped without
  // hiding the other one, and two equal files still count as two candidates.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0},
      {objectOfSize(524288), std::nullopt, 1},
      {objectOfSize(524289), std::string("{}"), 1},  // oversized main skipped, backup read
      {std::string("[1,2]"), std::nullopt, 0},
      {std::string("{bad"), std::string("{\"a\":1}"), 1},
      {std::string("{}"), std::string("{}"), 2},
  };
  for (const auto& c : cases) {
    // A new folder per case keeps one case's files from being counted in the next.
    TempDir dir;
    if (c.main) writeText(dir.file("companion.json"), *c.main);
    if (c.backup) writeText(dir.file("companion.backup.json"), *c.backup);
    LocalStore store(dir.path());
    EXPECT_EQ(store.candidates().size(), c.expected) << (c.main ? c.main->substr(0, 20) : "none");
  }
}

TEST(LocalStoreSave, ShapeAndSizeErrorsWriteNothing) {
  TempDir dir;
  LocalStore store(dir.path());
  Json noLife = companion(1);
  noLife.erase("life");
  Json stringVersion = companion(1);
  stringVersion["schemaVersion"] = "1";
  Json arrayConfig = companion(1);
  arrayConfig["config"] = Json::array();
  // Each value breaks one shape rule: life missing, version not a number, config not an object,
  // root not an object.
  for (const Json& bad : {noLife, stringVersion, arrayConfig, Json::array()}) {
    Status result = store.save(bad);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (Error{"Vobbin", 1, ""}));
  }
  Json big = companion(1);
  // The string alone fills the 524288 bytes, so the keys and quotes around it push the document
  // over. Its shape is right, which is why the code is 2 and not 1.
  big["life"]["blob"] = std::string(524288, 'x');
  Status result = store.save(big);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 2);
  EXPECT_FALSE(fileExists(dir.file("companion.json")));
}

TEST(LocalStoreSave, BackupHoldsThePreviousDocument) {
  TempDir dir;
  writeText(dir.file("companion.json"), companion(0).dump(2));
  LocalStore store(dir.path());
  // One file exists, so 0 is the only valid index; -1 and 1 must change nothing.
  store.accept(-1);
  store.accept(1);
  EXPECT_FALSE(store.accepted());
  store.accept(0);
  ASSERT_TRUE(store.accepted());
  EXPECT_EQ(*store.accepted(), companion(0).dump()) << "compact with sorted keys";

  // The accepted document goes to the backup in compact form, although its file was indented. The
  // second save backs up the indented text that the first one wrote.
  ASSERT_TRUE(store.save(companion(1)).ok());
  EXPECT_EQ(readText(dir.file("companion.backup.json")), companion(0).dump());
  ASSERT_TRUE(store.save(companion(2)).ok());
  EXPECT_EQ(readText(dir.file("companion.backup.json")), companion(1).dump(2));
  EXPECT_EQ(readText(dir.file("companion.json")), companion(2).dump(2));
}

TEST(LocalStoreSave, FirstSaveWithoutAcceptedCandidateWritesNoBackup) {
  TempDir dir;
  // Neither nested nor data exists yet, so save has to create both levels.
  LocalStore store(dir.path() + "/nested/data");
  ASSERT_TRUE(store.save(companion(1)).ok());
  EXPECT_TRUE(fileExists(dir.file("nested/data/companion.json")));
  EXPECT_FALSE(fileExists(dir.file("nested/data/companion.backup.json")));
}

TEST(LocalStoreSave, FailedWritesLeaveThePreviousFiles) {
  TempDir dir;
  LocalStore store(dir.path());
  ASSERT_TRUE(store.save(companion(1)).ok());
  // A folder where the backup file must go makes the backup write fail (also as root).
  std::filesystem::create_directory(dir.file("companion.backup.json"));
  Status result = store.save(companion(2));
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(readText(dir.file("companion.json")), companion(1).dump(2)) << "main untouched after a failed backup";
  std::filesystem::remove(dir.file("companion.backup.json"));

  // A directory that cannot be made (a regular file in the way).
  writeText(dir.file("blocked"), "x");
  // The parent of this path is a regular file, so no folder can be created below it.
  LocalStore blocked(dir.file("blocked") + "/inside");
  EXPECT_FALSE(blocked.save(companion(1)).ok());
  EXPECT_FALSE(blocked.saveReminders({Json::object()}).ok());
}

TEST(LocalStoreReminders, CutToAHundredAndShapeChecked) {
  TempDir dir;
  LocalStore store(dir.path());
  std::vector<Json> many;
  for (int i = 0; i < 150; ++i) many.push_back(Json{{"id", i}});
  // Ids 0 to 149 go in and the first hundred stay, so the last id read back is 99.
  ASSERT_TRUE(store.saveReminders(many).ok());
  auto loaded = store.loadReminders();
  ASSERT_EQ(loaded.size(), 100u);
  EXPECT_EQ(loaded.back()["id"], 99);
  auto saved = parseJson(readText(dir.file("reminders.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["schemaVersion"], 1);

  // Writing the file directly gets round the cut made on saving, so the limit on loading is tested
  // by itself.
  Json file = {{"schemaVersion", 1}, {"items", Json::array()}};
  for (int i = 0; i < 150; ++i) file["items"].push_back(Json{{"id", i}});
  writeText(dir.file("reminders.json"), file.dump());
  EXPECT_EQ(store.loadReminders().size(), 100u) << "a long file reads back its first 100";

  // One item that isn't an object empties the whole list; the valid item beside it isn't kept.
  for (const char* bad : {R"({"items":[{"a":1},2]})", R"({"schemaVersion":1})", "[]", "nope"}) {
    writeText(dir.file("reminders.json"), bad);
    EXPECT_TRUE(store.loadReminders().empty()) << bad;
  }
  // A single item can't be shortened by the cut to a hundred, so the size limit has to reject it.
  Json huge = Json::array();
  huge.push_back(Json{{"text", std::string(524288, 'x')}});
  Status tooBig = store.saveReminders(huge.get<std::vector<Json>>());
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error(), (Error{"Vobbin", 3, ""}));
}

}  // namespace
}  // namespace vobbin::test
