// An updater on the fake platform: hand-pumped queues on a virtual clock, two
// recording HTTP sessions the tests answer, and a fresh working folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_processes.h"
#include "platform/fake/fake_dispatch.h"
#include "support/temp_dir.h"
#include "updater/app_updater.h"

namespace vobbin::updater {

// Reaches the updater's private state from the tests.
class AppUpdaterTestAccess {
 public:
  // Writes the field only, so no state is emitted and `states` keeps its length.
  static void setStatus(AppUpdater& u, std::string status) { u.status_ = std::move(status); }
  static void setMountedFallback(AppUpdater& u, std::string url) { u.mountedFallbackURL_ = std::move(url); }
  // Refers to the live member, so the value changes as the updater goes on.
  static const std::optional<UpdateInfo>& latest(AppUpdater& u) { return u.latestInfo_; }
  static int consecutiveFailures(AppUpdater& u) { return u.io_.consecutiveFailures; }
  static int totalSegments(AppUpdater& u) { return u.io_.totalSegments; }
  static int64_t currentOffset(AppUpdater& u) { return u.io_.currentOffset; }
  static int64_t expectedTotalBytes(AppUpdater& u) { return u.io_.expectedTotalBytes; }
  // Enters at verification with a file the test has prepared, without a download before it.
  static void verify(AppUpdater& u, const std::string& path, const UpdateInfo& info) { u.verifyAndInstall(path, info); }
  static bool canAutoReplace(AppUpdater& u) { return u.canAutoReplaceTargetApp(); }
};

using Access = AppUpdaterTestAccess;

// Records every request; the test plays the session's worker.
class FakeSession final : public net::HttpSession {
 public:
  class Task final : public net::HttpTask {
   public:
    // Only notes the wish. No completion follows by itself, so a test that plays a cancelled
    // stream must call complete() with kCancelled.
    void cancel() override { cancelled = true; }
    bool cancelled = false;
  };
  struct Buffered {
    net::HttpRequest request;
    size_t cap = 0;
    std::function<void(net::BufferedResult)> completion;
    bool hasRedirectHook = false;
  };
  struct Streamed {
    net::HttpRequest request;
    net::StreamHandlers handlers;
    // Shared with the updater, so a test can see that the updater cancelled the stream.
    std::shared_ptr<Task> task = std::make_shared<Task>();
    // Empty until the updater decides, then true for going on and false for stopping. It lives
    // behind a pointer because the callback may run after `streamed` has grown and moved its
    // elements.
    std::shared_ptr<std::optional<bool>> decision = std::make_shared<std::optional<bool>>();
  };

  // The redirect hook is never called; only whether there was one is kept. The returned task is
  // not recorded, so cancelling a buffered request leaves no trace.
  std::shared_ptr<net::HttpTask> send(net::HttpRequest request, size_t cap,
                                      std::function<void(net::BufferedResult)> completion,
                                      net::RedirectHook hook) override {
    buffered.push_back(Buffered{std::move(request), cap, std::move(completion), static_cast<bool>(hook)});
    return std::make_shared<Task>();
  }
  std::shared_ptr<net::HttpTask> stream(net::HttpRequest request, net::StreamHandlers handlers) override {
    streamed.push_back(Streamed{std::move(request), std::move(handlers)});
    return streamed.back().task;
  }
  // Does nothing, so the recorded handlers can still be called after the updater has dropped the
  // session, as late callbacks would be.
  void invalidateAndCancel() override {}

  void answer(size_t i, int status, std::string body) {
    net::BufferedResult result;
    // The length is read from `body` before the next line moves it away. The response names the
    // URL of the request itself, as if no redirect had taken place.
    result.response = net::HttpResponse{status, buffered.at(i).request.url, {}, static_cast<int64_t>(body.size())};
    result.body = std::move(body);
    finishBuffered(i, std::move(result));
  }
  void failBuffered(size_t i, int code) {
    net::BufferedResult result;
    result.error = net::TransportError::make(code);
    finishBuffered(i, std::move(result));
  }
  void finishBuffered(size_t i, net::BufferedResult result) {
    // Moved out before the call, because the callback may send another request; `buffered` would
    // then grow and could move the function while it runs.
    auto completion = std::move(buffered.at(i).completion);
    ASSERT_TRUE(completion) << "request " << i << " answered twice";
    completion(std::move(result));
  }

  // The response of stream `i`; the updater's decision is read later with decision().
  void respond(size_t i, int status, net::HttpHeaders headers = {}, int64_t length = -1) {
    auto& s = streamed.at(i);
    auto decision = s.decision;
    s.handlers.onResponse(net::HttpResponse{status, s.request.url, std::move(headers), length},
                          [decision](bool allow) {
                            // The first decision counts; a later call for the same response cannot
                            // change what a test reads.
                            if (!decision->has_value()) *decision = allow;
                          });
  }
  void data(size_t i, std::string_view bytes) { streamed.at(i).handlers.onData(bytes); }
  // Without a code the stream ends normally, which is not the same as a complete file: the updater
  // still has to compare the bytes with the total. The handlers for responses and data stay in
  // place, so tests can send stale ones afterwards.
  void complete(size_t i, std::optional<int> errorCode = std::nullopt) {
    auto complete = std::move(streamed.at(i).handlers.onComplete);
    ASSERT_TRUE(complete) << "stream " << i << " completed twice";
    complete(errorCode ? std::optional(net::TransportError::make(*errorCode)) : std::nullopt);
  }
  // Reads what respond() has collected. The updater may decide on a queue, so pump() has to run
  // between the two.
  std::optional<bool> decision(size_t i) const { return *streamed.at(i).decision; }
  const net::HttpRequest& request(size_t i) const { return streamed.at(i).request; }

  std::vector<Buffered> buffered;
  std::vector<Streamed> streamed;
};

using test::TempDir;

// The temporary stream is closed at the end of the statement, so the bytes are in the file on
// return. Folders are not created; leavePart() prepares them first.
inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Gives nothing if the file cannot be opened, but "" for an empty file, a difference the restart
// tests rely on.
inline std::optional<std::string> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Plain fields such as `devMode`, `settings` and `bundlePath` are read when this runs, so tests
  // set them before the first updater() call. The lambdas go through `this` and see later changes
  // to `env`, `info` and `installed` as well.
  AppUpdaterDependencies dependencies() {
    return AppUpdaterDependencies{
        .dispatch = dispatch,
        .sessionFactory =
            [this](const net::SessionConfig& config) -> std::shared_ptr<net::HttpSession> {
              configs.push_back(config);
              // The sessions are told apart by their request timeout alone. The settings must
              // therefore keep the download timeout different from the other one, or every request
              // would land in `downloadHttp`.
              return config.requestTimeout == settings.downloadRequestTimeout ? downloadHttp : checkHttp;
            },
        .infoValue = [this](const std::string& key) -> std::optional<Json> {
          // Checked first because operator[] would insert a null for an unknown key, and the
          // updater would get a null value instead of none.
          if (!info.contains(key)) return std::nullopt;
          return info[key];
        },
        .environment = [this](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .arguments = arguments,
        .installedAssetsVersion =
            [this] {
              ++installedCalls;
              return installed;
            },
        .cloudBaseURL = cloudBase,
        .openURL = [this](const std::string& url) { opened.push_back(url); },
        .workingFolder = folder,
        .bundlePath = bundlePath,
        .processes = processes,
        .framePacks = framePacks,
        .locationProbe = locationProbe,
        .uptime = [this] { return dispatch.fakeMain().uptime(); },
        .devMode = devMode,
        .onStateChange = [this](const Json& state) { states.push_back(state); },
        .onMandatoryRequired = [this] { mandatoryAt.push_back(states.size()); },
        .onRequestTerminate = [this] { ++terminateRequests; },
        .settings = settings,
    };
  }
  // Created on first use, which leaves a test time to change the fixture's fields; later calls
  // return the same updater.
  AppUpdater& updater() {
    if (!updater_) updater_ = AppUpdater::create(dependencies());
    return *updater_;
  }

  // Runs the io, background and main queues until all are idle.
  void pump() { dispatch.drain(); }
  // Moves the virtual clock on, running what falls due.
  void wait(double seconds) {
    // Work already queued may set a timer. It has to run before the clock moves, or its delay
    // would be counted from the later time.
    pump();
    dispatch.fakeMain().advance(seconds);
    pump();
  }
  // The newest state; at least one must have been emitted.
  const Json& state() const { return states.back(); }
  // The finished package went through verification to the image installer.
  bool handedToInstaller(const std::string& filename = "pkg.dmg") const {
    // Both signs are needed: a "verifying" state at some point, and the mounting of the final file
    // as the very first process started. A test in which another process runs earlier cannot use
    // this.
    bool verified = std::any_of(states.begin(), states.end(), [](const Json& s) { return s["status"] == "verifying"; });
    return verified && !processes->calls.empty() &&
           processes->calls[0].line() == "hdiutil attach " + paths(filename).final + " -nobrowse -readonly -plist";
  }

  // A full package at the allowed download host, fetched directly.
  static UpdateInfo package(int64_t size, std::string version = "2.5.0") {
    // A size of 0 stands for an unknown total. The digest is left unset, so tests can serve bytes
    // of their own choice.
    UpdateInfo u;
    u.latestVersion = std::move(version);
    u.size = size;
    u.filename = "pkg.dmg";
    u.directDownloadURL = "https://download.vobbin.app/pkg.dmg";
    return u;
  }
  PackagePaths paths(const std::string& filename = "pkg.dmg") const { return packagePaths(folder, filename); }
  // A part file with matching metadata, as an earlier run would leave it.
  void leavePart(const UpdateInfo& u, const std::string& bytes) {
    // The part and its metadata go into the working folder, which does not exist in a fresh
    // TempDir. A failed ASSERT returns from this helper only, not from the calling test.
    ASSERT_TRUE(prepareWorkingFolder(folder).ok());
    writeBytes(paths(u.filename).part, bytes);
    ASSERT_TRUE(writePartMeta(paths(u.filename).meta, PartMeta{u.latestVersion, u.sha256, u.size}).ok());
  }
  // Offers `u` and starts its download with a token.
  void startDownload(const UpdateInfo& u, std::optional<std::string> token = "tok") {
    // The offer has to be applied first, as it is what startInstall() downloads. After the pump a
    // package with a direct URL has its request in `downloadHttp`; one without has asked the
    // installer endpoint through `checkHttp`.
    updater().applyAvailableUpdate(u);
    updater().startInstall(token);
    pump();
  }
  // Answers the latest range request with 206 from `from` and its bytes.
  void serve(size_t i, int64_t from, const std::string& bytes, std::optional<int64_t> total, bool end = true) {
    // The end of a range is inclusive, hence the minus one: 100 bytes from 0 with a total of 200
    // give "bytes 0-99/200".
    std::string range = "bytes " + std::to_string(from) + "-" + std::to_string(from + bytes.size() - 1) + "/" +
                        (total ? std::to_string(*total) : "*");
    // The pump lets the updater accept the response and set up the file before any bytes arrive.
    // With `end` false the stream stays open, for more data or for an error chosen by the test.
    downloadHttp->respond(i, 206, {{"Content-Range", range}});
    pump();
    if (!bytes.empty()) downloadHttp->data(i, bytes);
    pump();
    if (end) {
      downloadHttp->complete(i);
      pump();
    }
  }
  // Picks the scheduled delays out of the journal in the order they were asked for: "after:1.5"
  // becomes "1.5", with 6 being the length of the prefix.
  std::vector<std::string> delays() const {
    std::vector<std::string> out;
    for (const auto& entry : *journal) {
      if (entry.rfind("after:", 0) == 0) out.push_back(entry.substr(6));
    }
    return out;
  }

  platform::fake::FakeDispatch dispatch;
  // Must be declared after `dispatch`, which its initialiser uses. The journal is attached before
  // the updater exists, so no delay goes unrecorded.
  std::shared_ptr<std::vector<std::string>> journal = [this] {
    auto j = std::make_shared<std::vector<std::string>>();
    dispatch.fakeMain().setJournal(j);
    return j;
  }();
  std::shared_ptr<FakeSession> checkHttp = std::make_shared<FakeSession>();
  std::shared_ptr<FakeSession> downloadHttp = std::make_shared<FakeSession>();
  std::vector<net::SessionConfig> configs;
  std::map<std::string, std::string> env;
  // The running version that offers are compared with; it also appears in the message for an
  // up-to-date app.
  Json info = {{"CFBundleShortVersionString", "2.4.8"}};
  std::vector<std::string> arguments{"/opt/Vobbin.app/Contents/MacOS/Vobbin"};
  std::optional<std::string> installed = std::string("2026-12-06");
  int installedCalls = 0;
  std::string cloudBase = "https://cloud.vobbin.app";
  std::vector<std::string> opened;
  bool devMode = false;
  std::vector<Json> states;
  std::vector<size_t> mandatoryAt;  // states emitted before each mandatory call
  int terminateRequests = 0;
  UpdaterSettings settings;
  TempDir dir;
  // Depends on `dir`, which has to be declared before it. The folders below the temporary one are
  // not created here.
  std::string folder = dir.path() + "/cache/vobbin-video-actions/vobbin-update";
  std::string bundlePath = "/opt/Apps/Vobbin.app";
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
  FramePackOps framePacks;
  // Every place counts as replaceable unless a test says otherwise.
  std::optional<LocationProbe> locationProbe = LocationProbe{
      .inMountFolder = [](const std::string&) { return false; },
      .onReadOnlyFileSystem = [](const std::string&) { return false; },
      .writable = [](const std::string&) { return true; },
  };

 private:
  // Declared last and so destroyed first: the fixture lets go of the updater while the fields its
  // callbacks use through `this` are still alive.
  std::shared_ptr<AppUpdater> updater_;
};

}  // namespace vobbin::updater
