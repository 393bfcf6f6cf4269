// The frame URL-scheme server on the fake queues.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "assets/asset_scheme_handler.h"
#include "pack_fixture.h"
#include "recording_task.h"
#include "support/special_files.h"
#include "platform/fake/fake_dispatch.h"

namespace vobbin::test {
namespace {

// Lays out a bundle copy and a data copy of the frames, then serves URLs from them through a
// handler on two fake queues. start() hands over a task and returns with the work still queued; a
// read then runs on one queue and its answer on the main one. Tests that stop a task or drop the
// handler step the queues by hand to land between those stages, and fetch() runs them to the end.
class SchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files outside the frame folders, at the root of each copy and one level above, give the
    // traversal URLs something real to hit. A leak would then show as a served body and not just
    // as a missing file.
    for (const auto& root : {f.bundle, f.frames}) {
      makeDir(root + "/idle-frames");
      writeFile(root + "/secret.png", "secret");
    }
    writeFile(f.root.file("secret.png"), "secret");
    // The same name with different contents in each copy, so the body tells which one was served.
    writeFile(f.bundle + "/idle-frames/quiet-000.png", "bundle quiet");
    writeFile(f.frames + "/idle-frames/quiet-000.png", "data quiet");
    writeFile(f.bundle + "/idle-frames/empty.png", "");
    writeFile(f.frames + "/idle-frames/empty.png", "data empty");
    writeFile(f.bundle + "/idle-frames/both-empty.png", "");
    writeFile(f.frames + "/idle-frames/both-empty.png", "");
    // A folder with the name of a frame: it exists in the bundle but cannot be served, so the
    // search has to go on to the data copy.
    makeDir(f.bundle + "/idle-frames/folder.png");
    writeFile(f.frames + "/idle-frames/folder.png", "data folder");
    writeFile(f.frames + "/idle-frames/LOUD.PNG", "loud");
    writeFile(f.frames + "/idle-frames/a b.webp", "spaced");
  }

  std::shared_ptr<RecordingTask> start(const std::string& url) {
    // Each task gets its own id, from 101 up.
    auto task = std::make_shared<RecordingTask>(++nextId, url);
    handler->startTask(task);
    return task;
  }
  // Loops because a read that runs posts its answer to the main queue. It ends when both queues
  // are empty, so it must not be used where a test needs to stop between the two.
  void pump() {
    while (reads.pending() > 0 || main.pendingTasks() > 0) {
      reads.run();
      main.runUntilIdle();
    }
  }
  std::shared_ptr<RecordingTask> fetch(const std::string& url) {
    auto task = start(url);
    pump();
    return task;
  }

  StoreFolders f;
  platform::fake::FakeTaskQueue reads;
  platform::fake::FakeMainQueue main;
  // Members are initialised in the order they are declared, and the handler is built from the
  // folders and both queues, so it has to stay below them. It is also destroyed before them.
  std::shared_ptr<AssetSchemeHandler> handler =
      AssetSchemeHandler::create(std::make_shared<AssetStore>(f.data, f.bundle), reads, main);
  uint64_t nextId = 100;
};

// The calls of a served task, in order and once each.
const std::vector<std::string> kAnswered{"response", "data", "finish"};

TEST_F(SchemeTest, BothUrlFormsAndHostCaseServeTheBundleFile) {
  // The folder may follow the host "frames" or be the host itself, and the host ignores case. %2D
  // is decoded to a hyphen, the query and fragment are dropped, and an extra slash right after the
  // host or at the end does no harm.
  for (const auto& url : {
           "vobbin-asset://frames/idle-frames/quiet-000.png",
           "vobbin-asset://idle-frames/quiet-000.png",
           "vobbin-asset://IDLE-Frames/quiet-000.png",
           "vobbin-asset://FRAMES/idle-frames/quiet-000.png",
           "vobbin-asset://frames/idle-frames/quiet%2D000.png?v=2#x",
           "vobbin-asset://frames//idle-frames/quiet-000.png/",
       }) {
    auto task = fetch(url);
    EXPECT_EQ(task->calls, kAnswered) << url;
    EXPECT_EQ(task->status, 200) << url;
    EXPECT_EQ(task->body, "bundle quiet") << url;
    // Compares the whole map, so an added header fails too. The length 12 is that of "bundle
    // quiet".
    EXPECT_EQ(task->headers, (std::map<std::string, std::string>{
                                 {"Content-Type", "image/png"},
                                 {"Content-Length", "12"},
                                 {"Cache-Control", "max-age=31536000, immutable"},
                                 {"Access-Control-Allow-Origin", "*"},
                             }))
        << url;
  }
}

TEST_F(SchemeTest, FirstNonEmptyCandidateWins) {
  struct Case {
    const char* file;
    const char* body;
    const char* type;
  };
  // The bundle has an empty file for the first and a folder for the second, so both fall through
  // to the data copy. The other two exist only there: one checks that the extension ignores case,
  // the other that %20 becomes a space before the lookup.
  for (const auto& c : {Case{"empty.png", "data empty", "image/png"}, Case{"folder.png", "data folder", "image/png"},
                        Case{"LOUD.PNG", "loud", "image/png"}, Case{"a%20b.webp", "spaced", "image/webp"}}) {
    auto task = fetch(std::string("vobbin-asset://frames/idle-frames/") + c.file);
    EXPECT_EQ(task->calls, kAnswered) << c.file;
    EXPECT_EQ(task->body, c.body) << c.file;
    EXPECT_EQ(task->headers["Content-Type"], c.type) << c.file;
    // The length is that of the copy served: 10 for "data empty", not the 0 of the bundle's file.
    EXPECT_EQ(task->headers["Content-Length"], std::to_string(std::string(c.body).size())) << c.file;
  }
}

TEST_F(SchemeTest, UnreadableBundleFileComesFromTheDataCopy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // The file is still there and not empty but cannot be opened, which must also lead on to the
  // data copy.
  std::filesystem::permissions(f.bundle + "/idle-frames/quiet-000.png", std::filesystem::perms::none);
  EXPECT_EQ(fetch("vobbin-asset://frames/idle-frames/quiet-000.png")->body, "data quiet");
}

TEST_F(SchemeTest, EverythingElseFailsWithFileDoesNotExist) {
  // Covers files missing or empty in both copies, URLs that name no file, and climbing out with
  // dots or slashes, plain or percent-encoded. Two rows mark limits of the lenient forms: a folder
  // in the path is matched with its case, unlike the host, and a double slash is accepted only
  // right after the host.
  for (const auto& url : {
           "vobbin-asset://frames/idle-frames/both-empty.png",
           "vobbin-asset://frames/idle-frames/missing.png",
           "vobbin-asset://frames/idle-frames",
           "vobbin-asset://frames/",
           "vobbin-asset://frames",
           "vobbin-asset://frames/secret.png",
           "vobbin-asset://frames/idle-frames/../secret.png",
           "vobbin-asset://frames/idle-frames/../../secret.png",
           "vobbin-asset://frames/idle-frames/%2e%2e/%2E%2E/secret.png",
           "vobbin-asset://%2e%2e/secret.png",
           "vobbin-asset://frames/idle-frames%5Cquiet-000.png",
           "vobbin-asset://frames/idle-frames/%2Fetc%2Fpasswd",
           "vobbin-asset://frames/%2Fetc/passwd",
           "vobbin-asset://frames/idle-frames//quiet-000.png",
           "vobbin-asset://frames/idle-frames/quiet-000.png%00",
           "vobbin-asset://frames/idle-frames/quiet%0A-000.png",
           "vobbin-asset://frames/idle-frames/quiet-000%zz.png",
           "vobbin-asset://frames/Idle-Frames/quiet-000.png",
           "vobbin-asset://idle.frames/quiet-000.png",
           "vobbin-asset:idle-frames/quiet-000.png/..",
       }) {
    // Even a URL that can be refused by its text alone is answered later, from the queue, so the
    // caller is never called back while still inside startTask().
    auto task = start(url);
    EXPECT_TRUE(task->calls.empty()) << url << ": answered inside the start call";
    pump();
    // Exactly one call: no response or data goes out ahead of the failure.
    EXPECT_EQ(task->calls, std::vector<std::string>{"fail"}) << url;
    EXPECT_EQ(task->error, -1100) << url;
  }
  // Failed tasks must leave the live set as well, or it would grow with each bad URL.
  EXPECT_EQ(handler->liveTaskCount(), 0u);
}

TEST_F(SchemeTest, NothingButFramesFromInsideACopyIsServed) {
  writeFile(f.data + "/evolink-key.txt", "sk-secret");
  writeFile(f.data + "/x.png", "data folder file");
  writeFile(f.frames + "/idle-frames/notes.txt", "not a frame");
  // The link has the name of a frame, so a check of the name alone would let the key file through.
  std::filesystem::create_symlink(f.data + "/evolink-key.txt", f.frames + "/idle-frames/key.png");
  // The target is relative to the folder of the link, so it points at a good frame beside it. It
  // is refused all the same: the rule is no links, not just no links that lead outside.
  std::filesystem::create_symlink("quiet-000.png", f.frames + "/idle-frames/alias.png");
  // Here the pack folder is the link and x.png in it is an ordinary file, so checking only the
  // last part of the path would miss it.
  std::filesystem::create_directory_symlink(f.data, f.frames + "/office-20261119-frames");
  // A plain blocking open of a pipe for reading waits until a writer comes, and none does here. A
  // handler that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((f.frames + "/idle-frames/fifo.png").c_str(), 0600), 0);
  ASSERT_TRUE(makeSocketFile(f.frames + "/idle-frames/s.png"));

  struct Case {
    const char* what;
    const char* url;
  };
  for (const auto& c : {
           Case{"link to a file outside", "vobbin-asset://frames/idle-frames/key.png"},
           Case{"link to a frame of the copy", "vobbin-asset://frames/idle-frames/alias.png"},
           Case{"pack folder linking to the data folder", "vobbin-asset://frames/office-20261119-frames/x.png"},
           Case{"the same, a file that is no frame", "vobbin-asset://frames/office-20261119-frames/evolink-key.txt"},
           Case{"a file that is no frame", "vobbin-asset://frames/idle-frames/notes.txt"},
           Case{"a pipe", "vobbin-asset://frames/idle-frames/fifo.png"},
           Case{"a socket", "vobbin-asset://frames/idle-frames/s.png"},
       }) {
    auto task = fetch(c.url);
    EXPECT_EQ(task->calls, std::vector<std::string>{"fail"}) << c.what;
    EXPECT_EQ(task->error, -1100) << c.what;
  }
  // The links and special files beside it do not stop an ordinary frame from being served.
  EXPECT_EQ(fetch("vobbin-asset://frames/idle-frames/quiet-000.png")->body, "bundle quiet");
}

TEST_F(SchemeTest, UrlWithoutHostIsTheSecondForm) {
  // Without the two slashes the URL has no host, so the folder is taken from the path.
  auto task = fetch("vobbin-asset:idle-frames/quiet-000.png");
  EXPECT_EQ(task->body, "bundle quiet");
}

TEST_F(SchemeTest, NoUrlFailsAtOnce) {
  for (const auto& url : {"", "not a url"}) {
    auto task = start(url);
    // Checked without pumping: with no usable URL the failure comes inside the start call and, as
    // checked below, no read is queued. The code differs from the -1100 of a missing file.
    EXPECT_EQ(task->calls, std::vector<std::string>{"fail"});
    EXPECT_EQ(task->error, -1000);
    EXPECT_EQ(reads.pending(), 0u);
  }
}

TEST_F(SchemeTest, AnswersComeOnlyFromTheMainQueue) {
  auto task = start("vobbin-asset://frames/idle-frames/quiet-000.png");
  EXPECT_EQ(reads.pending(), 1u);
  reads.run();
  // The read is done but the task has heard nothing; its answer waits for the main queue.
  EXPECT_TRUE(task->calls.empty());
  main.runUntilIdle();
  EXPECT_EQ(task->calls, kAnswered);
}

TEST_F(SchemeTest, StopBeforeTheLoaderRuns) {
  auto task = start("vobbin-asset://frames/idle-frames/quiet-000.png");
  handler->stopTask(*task);
  // The stop is remembered because the read is still queued and has to find out about it.
  EXPECT_EQ(handler->stoppedTaskCount(), 1u);
  reads.run();
  // The read sees the stop and posts no answer. It also clears both records, as the last two
  // checks show.
  EXPECT_EQ(main.pendingTasks(), 0u);
  EXPECT_TRUE(task->calls.empty());
  EXPECT_EQ(handler->liveTaskCount(), 0u);
  EXPECT_EQ(handler->stoppedTaskCount(), 0u);
}

TEST_F(SchemeTest, StopWhileTheAnswerIsQueued) {
  auto found = start("vobbin-asset://frames/idle-frames/quiet-000.png");
  auto missing = start("vobbin-asset://frames/idle-frames/missing.png");
  reads.run();
  // The reads have finished, so the stop can only be noticed when the queued answer runs. Both
  // kinds of answer are tried, a served frame and a failure.
  handler->stopTask(*found);
  handler->stopTask(*missing);
  main.runUntilIdle();
  EXPECT_TRUE(found->calls.empty());
  EXPECT_TRUE(missing->calls.empty());
  EXPECT_EQ(handler->liveTaskCount(), 0u);
  EXPECT_EQ(handler->stoppedTaskCount(), 0u);
}

TEST_F(SchemeTest, StopOfATaskNoLongerLiveLeavesNothing) {
  auto done = fetch("vobbin-asset://frames/idle-frames/quiet-000.png");
  // No queued work is left that would clear a record of this stop, so keeping one would leave it
  // there for good.
  handler->stopTask(*done);
  // The id 7 is never given out by start(), so the handler has not seen this task.
  RecordingTask stranger(7, "vobbin-asset://frames/idle-frames/quiet-000.png");
  handler->stopTask(stranger);
  EXPECT_EQ(handler->liveTaskCount(), 0u);
  EXPECT_EQ(handler->stoppedTaskCount(), 0u);
  EXPECT_EQ(done->calls, kAnswered);
}

TEST_F(SchemeTest, StoppingOneTaskLeavesTheOthers) {
  auto first = start("vobbin-asset://frames/idle-frames/quiet-000.png");
  auto second = start("vobbin-asset://frames/idle-frames/quiet-000.png");
  auto third = start("vobbin-asset://idle-frames/quiet-000.png");
  // The first and second tasks have the same URL, so a stop that matched by URL would silence
  // both.
  handler->stopTask(*second);
  pump();
  EXPECT_EQ(first->calls, kAnswered);
  EXPECT_TRUE(second->calls.empty());
  EXPECT_EQ(third->calls, kAnswered);
  EXPECT_EQ(first->body, "bundle quiet");
  EXPECT_EQ(third->body, "bundle quiet");
  EXPECT_EQ(handler->liveTaskCount(), 0u);
}

TEST_F(SchemeTest, GoneHandlerAnswersNothing) {
  auto task = start("vobbin-asset://frames/idle-frames/quiet-000.png");
  // The read is still queued. pump() runs it without a handler, and it must neither crash nor
  // answer.
  handler.reset();
  pump();
  EXPECT_TRUE(task->calls.empty());

  handler = AssetSchemeHandler::create(std::make_shared<AssetStore>(f.data, f.bundle), reads, main);
  auto queued = start("vobbin-asset://frames/idle-frames/quiet-000.png");
  reads.run();
  // The second case: the read is done and only the answer on the main queue outlives the handler.
  handler.reset();
  main.runUntilIdle();
  EXPECT_TRUE(queued->calls.empty());
}

TEST(SchemePaths, RelativeFramePath) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  // The "frames" form keeps the slash before the folder; the other form has none and its host
  // comes out in lower case. Escapes are decoded as UTF-8, so %E7%8C%AB becomes one character. A
  // broken escape gives an empty path, while only text that is no URL gives nullopt.
  for (const auto& c : {
           Case{"vobbin-asset://frames/idle-frames/a.png", "/idle-frames/a.png"},
           Case{"vobbin-asset://Idle-Frames/a.png", "idle-frames/a.png"},
           Case{"vobbin-asset://frames", ""},
           Case{"vobbin-asset:idle-frames/a.png", "idle-frames/a.png"},
           Case{"vobbin-asset://frames/%E7%8C%AB-frames/a%20b.png", "/猫-frames/a b.png"},
           Case{"vobbin-asset://frames/bad%zz", ""},
           Case{"no scheme", std::nullopt},
       }) {
    EXPECT_EQ(AssetSchemeHandler::relativeFramePath(c.url), c.path) << c.url;
  }
}

TEST(SchemePaths, ContentTypes) {
  // Only the extension of the last path component counts, in either case. In "/x.png/noext" the
  // dot belongs to the folder, so the type falls back to the generic one, as it does for an
  // extension not in the list, such as gif.
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/x/a.webp", "image/webp"},
           {"/x/a.PNG", "image/png"},
           {"/x/a.jpg", "image/jpeg"},
           {"/x/a.JPEG", "image/jpeg"},
           {"/x/a.svg", "image/svg+xml"},
           {"/x/a.gif", "application/octet-stream"},
           {"/x/noext", "application/octet-stream"},
           {"/x.png/noext", "application/octet-stream"},
       }) {
    EXPECT_EQ(AssetSchemeHandler::contentTypeForPath(path), type) << path;
  }
}

}  // namespace
}  // namespace vobbin::test
