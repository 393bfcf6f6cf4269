/*
 * Runs the import and export of settings from the page's message through the file dialog to real
 * files in a temporary folder. An import ends either in one applySettings message to the pet page
 * or in one error on the settings page. An export writes the config and dialogue of the last pet
 * status and reports the outcome. The dialogs are fakes that wait to be answered, so a test can
 * change state or send more messages while one is open.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "app/settings_transfer.h"
#include "unit/app/pages_fixture.h"

namespace vobbin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::FileChoice;

// The same text answers each refused import, whether the file is missing, too large or not valid.
const Json kReadError = {{"type", "settingsResult"}, {"ok", false}, {"error", "无法读取配置，请选择Vobbin导出的 JSON 文件。"}};
const Json kExported = {{"type", "settingsResult"}, {"ok", true}, {"message", "配置已导出。"}};
const Json kExportError = {{"type", "settingsResult"}, {"ok", false}, {"error", "导出失败，请选择一个可以写入的位置。"}};

// `{"schemaVersion":1,"pad":"xxx…"}` of exactly `size` bytes.
std::string paddedDocument(size_t size) {
  const std::string head = R"({"schemaVersion":1,"pad":")";
  const std::string tail = R"("})";
  // The fixed parts take 28 bytes, so a size of 100 gets 72 fill characters. A size below 28 would
  // wrap around in the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The arrays sit inside the object, so the document is one level deeper than `depth`: nested(2)
// gives "a":[[]], three levels in all.
std::string nested(size_t depth) {
  return R"({"schemaVersion":1,"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

class TransferTest : public PagesTest {
 protected:
  // The status supplies both members an export needs; the clearing then removes what the start
  // sent.
  void SetUp() override {
    start();
    petStatus(status);
    clearAll();
  }
  std::vector<Json> settingsResults() { return ofType(*settings, "VobbinSettings", "settingsResult"); }
  std::vector<Json> applied() { return ofType(pet(), "VobbinHost", "applySettings"); }
  void import(const FileChoice& choice) {
    fromSettings({{"type", "importSettings"}});
    // Exactly one dialog must be waiting, since the answer is meant for that one.
    ASSERT_EQ(platform.dialogs.requests.size(), 1u);
    EXPECT_FALSE(platform.dialogs.requests[0].save);
    platform.dialogs.answer(choice);
  }
  void exportTo(const FileChoice& choice) {
    fromSettings({{"type", "exportSettings"}});
    ASSERT_EQ(platform.dialogs.requests.size(), 1u);
    EXPECT_TRUE(platform.dialogs.requests[0].save);
    EXPECT_EQ(platform.dialogs.requests[0].proposedName, "Vobbin陪伴配置.json");
    platform.dialogs.answer(choice);
  }

  // Declared below SetUp but usable there, because members are initialised before SetUp runs.
  const Json status = {{"nightLocked", false},
                       {"config", {{"sleepAt", "23:30"}, {"scale", 1.25}}},
                       {"dialogue", {{"greeting", "你好"}}}};
  TempDir files;
};

TEST_F(TransferTest, ImportAcceptsOnlyAVersionOneObjectWithinTheCap) {
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // The cap itself is still accepted and one byte more is not. The version is compared as a
  // number, so 1.0 passes, while 1.5, true and the text "1" do not.
  const Case cases[] = {
      {"exactly the cap", paddedDocument(kConfigurationFileCap), true},
      {"one byte more", paddedDocument(kConfigurationFileCap + 1), false},
      {"version 1.0", R"({"schemaVersion":1.0,"config":{}})", true},
      {"version as text", R"({"schemaVersion":"1"})", false},
      {"version 2", R"({"schemaVersion":2})", false},
      {"version 1.5", R"({"schemaVersion":1.5})", false},
      {"version true", R"({"schemaVersion":true})", false},
      {"no version", R"({"config":{}})", false},
      {"an array", R"([{"schemaVersion":1}])", false},
      {"bad UTF-8", "{\"schemaVersion\":1,\"a\":\"\xff\xfe\"}", false},
      {"truncated", R"({"schemaVersion":1,"config":{"a")", false},
      {"empty", "", false},
      {"nested within the limit", nested(60), true},
      {"nested past the limit", nested(300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearAll();
    // Each row overwrites the same file, so the bytes are the only thing that differs.
    files.write("in.json", c.bytes);
    import(FileChoice::chosen(files.file("in.json")));
    if (c.accepted) {
      ASSERT_EQ(applied().size(), 1u);
      // Unknown members such as "pad" are forwarded too, not just the ones an export writes.
      EXPECT_EQ(applied()[0]["payload"], Json::parse(c.bytes)) << "the whole object goes on";
      EXPECT_THAT(settingsResults(), IsEmpty());
    } else {
      EXPECT_THAT(applied(), IsEmpty());
      EXPECT_THAT(settingsResults(), ElementsAre(kReadError));
    }
  }
}

TEST_F(TransferTest, ImportRefusesWhatIsNoReadableLocalFile) {
  // An ordinary open of a pipe for reading blocks until a writer comes, and none does here, so
  // waiting would hang the test.
  ASSERT_EQ(::mkfifo(files.file("pipe.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(files.file("folder.json").c_str(), 0700), 0);
  const FileChoice choices[] = {
      FileChoice::chosen(files.file("pipe.json")),  // refused at once, never waited on
      FileChoice::chosen(files.file("folder.json")),
      FileChoice::chosen(files.file("missing.json")),
      FileChoice::notLocal(),
  };
  for (const auto& choice : choices) {
    clearAll();
    import(choice);
    EXPECT_THAT(settingsResults(), ElementsAre(kReadError)) << choice.path;
    EXPECT_THAT(applied(), IsEmpty());
  }
}

TEST_F(TransferTest, CancelledDialogsSendNothing) {
  import(FileChoice::cancelled());
  exportTo(FileChoice::cancelled());
  EXPECT_THAT(own(*settings, "VobbinSettings"), IsEmpty());
  EXPECT_THAT(own(pet(), "VobbinHost"), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(files.path()));
}

TEST_F(TransferTest, OneDialogAtATime) {
  fromSettings({{"type", "importSettings"}});
  fromSettings({{"type", "importSettings"}});
  // An export is held off by an open import dialog as well; the two kinds share one slot.
  fromSettings({{"type", "exportSettings"}});
  EXPECT_EQ(platform.dialogs.requests.size(), 1u);
  platform.dialogs.answer(FileChoice::cancelled());
  fromSettings({{"type", "exportSettings"}});
  EXPECT_EQ(platform.dialogs.requests.size(), 1u) << "a finished dialog lets the next one open";
}

TEST_F(TransferTest, ExportNeedsConfigAndDialogue) {
  for (const Json& partial : {Json{{"config", Json::object()}}, Json{{"dialogue", Json::object()}}, Json::object()}) {
    petStatus(partial);
    fromSettings({{"type", "exportSettings"}});
    EXPECT_THAT(platform.dialogs.requests, IsEmpty()) << partial.dump();
  }
  // An export that cannot start is dropped silently, without an error for the page.
  EXPECT_THAT(settingsResults(), IsEmpty());
  // Presence alone decides: null and the number 3 are enough to open the dialog.
  petStatus({{"config", nullptr}, {"dialogue", 3}});
  fromSettings({{"type", "exportSettings"}});
  EXPECT_EQ(platform.dialogs.requests.size(), 1u) << "present members of any kind are exported";
}

TEST_F(TransferTest, ExportTakesTheValuesWhenStartedAndImportsBackUnchanged) {
  fromSettings({{"type", "exportSettings"}});
  petStatus({{"config", {{"sleepAt", "21:00"}}}, {"dialogue", Json::object()}});  // changed while the dialog is up
  platform.dialogs.answer(FileChoice::chosen(files.file("out.json")));
  EXPECT_THAT(settingsResults(), ElementsAre(kExported));
  // nightLocked is part of the status but not of the exported document.
  const Json document = {{"schemaVersion", 1}, {"config", status["config"]}, {"dialogue", status["dialogue"]}};
  EXPECT_EQ(files.read("out.json"), document.dump(2)) << "pretty, sorted";
  struct stat st {};
  ASSERT_EQ(::stat(files.file("out.json").c_str(), &st), 0);
  // The mask removes the file type bits; only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  clearAll();
  import(FileChoice::chosen(files.file("out.json")));
  EXPECT_THAT(applied(), ElementsAre(Json{{"type", "applySettings"}, {"payload", document}}));
}

TEST_F(TransferTest, ExportToAFolderThatCannotBeWrittenLeavesNothing) {
  const std::string folder = files.file("locked");
  // The child below runs as another user and must be able to pass through this folder to reach the
  // locked one.
  ASSERT_EQ(::chmod(files.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
  // Returns a bool because a forked child can hand its verdict to the parent only through the exit
  // code.
  auto attempt = [&] {
    exportTo(FileChoice::chosen(folder + "/out.json"));
    return settingsResults() == std::vector<Json>{kExportError} &&
           std::filesystem::is_empty(folder);
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(attempt());
  } else {
    // Root writes into any folder: a child without its rights answers the dialog.
    pid_t child = ::fork();
    // The child leaves by _exit, which skips the destructors and exit handlers it shares with the
    // parent. Code 2 means the rights could not be dropped, 1 that the check failed, 0 that it
    // passed.
    if (child == 0) {
      // The group goes first: once the user is no longer root, setgid would be refused.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(attempt() ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  clearAll();
  // A target that is not a local file gives the same error as a folder without write permission.
  exportTo(FileChoice::notLocal());
  EXPECT_THAT(settingsResults(), ElementsAre(kExportError));
}

}  // namespace
}  // namespace vobbin::test
