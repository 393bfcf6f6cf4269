// An updater on real threads and real libcurl: a serial io queue and a
// global queue of threads, a main queue the test's thread pumps (its virtual
// clock runs on while it waits), a private working folder. Also a scripted
// package server on loopback for the fault cases.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "integration/net/loopback_server.h"
#include "platform/fake/fake_dispatch.h"
#include "platform/posix/thread_queues.h"
#include "updater/app_updater.h"

namespace vobbin::updater::testing {

using vobbin::testing::Connection;
using vobbin::testing::ReceivedRequest;

class RigDispatch final : public platform::Dispatch {
 public:
  platform::MainQueue& main() override { return main_; }
  platform::TaskQueue& global(platform::QualityOfService) override { return global_; }
  std::shared_ptr<platform::TaskQueue> makeSerialQueue(const std::string&) override {
    return std::make_shared<platform::ThreadQueue>(1);
  }
  platform::fake::FakeMainQueue& fakeMain() { return main_; }

 private:
  platform::fake::FakeMainQueue main_;
  platform::ThreadQueue global_{2};
};

class UpdaterRig {
 public:
  UpdaterRig();
  ~UpdaterRig();
  UpdaterRig(const UpdaterRig&) = delete;
  UpdaterRig& operator=(const UpdaterRig&) = delete;

  // Made on first use from the fields below.
  AppUpdater& updater();
  // Pumps the main queue until `done` holds or `seconds` of real time pass.
  bool runUntil(const std::function<bool()>& done, double seconds = 60);
  // Until the status is one of `statuses`.
  bool runUntilStatus(const std::set<std::string>& statuses, double seconds = 60);
  // Until the download hands the package to the installer or ends in
  // "error", then `settle` seconds more.
  bool runToEnd(double settle = 0.3);
  // The finished package passed its digest check and went to the installer.
  bool handedToInstaller() const;
  std::string status() const;
  const Json& state() const { return states.back(); }

  // A package at `url` offered as the update and its download started.
  void download(const std::string& url, int64_t size, const std::string& sha256 = {},
                const std::string& token = "tok");
  PackagePaths paths(const std::string& filename = "pkg.dmg") const { return packagePaths(folder, filename); }
  // A part file with matching metadata, as an earlier run would leave it.
  void leavePart(const UpdateInfo& info, const std::string& bytes);
  static UpdateInfo package(const std::string& url, int64_t size, const std::string& sha256 = {});

  bool devMode = true;  // loopback package hosts are allowed
  Json info = {{"CFBundleShortVersionString", "2.4.8"}};  // the running bundle's Info.plist
  // For installing: the running bundle, the tools' runner, the frame packs.
  std::string bundlePath;
  std::shared_ptr<platform::Processes> processes;
  FramePackOps framePacks;
  std::function<void()> onRequestTerminate;
  int terminateRequests = 0;
  std::vector<std::string> opened;
  std::map<std::string, std::string> env;
  UpdaterSettings settings;
  std::string folder;
  std::vector<Json> states;

 private:
  RigDispatch dispatch_;
  std::string root_;
  std::shared_ptr<AppUpdater> updater_;
};

// SHA-256 of bytes, lower-case hex.
std::string sha256Of(const std::string& bytes);
// Deterministic bytes that differ with `seed`.
std::string patternBytes(size_t size, uint32_t seed);
std::optional<std::string> readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// What the package server does with one request.
struct Reply {
  enum class Kind {
    Serve,        // 200, or 206 for "Range: bytes=N-", or 416 past the end
    WrongRange,   // 206 whose Content-Range starts 7 bytes late, also without a range asked for
    IgnoreRange,  // 200 with the whole file
    Status,       // `status` with a short body
    Redirect,     // 302 to `location`
  };
  Kind kind = Kind::Serve;
  int status = 0;
  std::string location;
  int64_t cutAfter = -1;  // body bytes sent before the connection closes
  int stallMs = 0;        // pause after the cut before closing
  int64_t claimExtra = 0;  // Content-Length claims this many bytes more than the body

  static Reply of(Kind kind, int status = 0) {
    Reply r;
    r.kind = kind;
    r.status = status;
    return r;
  }
};

class PackageServer {
 public:
  using Script = std::function<Reply(size_t index, const ReceivedRequest& request)>;
  explicit PackageServer(std::string content, Script script = {});
  void setContent(std::string content, std::string etag);
  std::string url(std::string_view path) const { return server_->url(path); }
  std::vector<ReceivedRequest> requests() const { return server_->requests(); }

 private:
  void handle(Connection& connection, const ReceivedRequest& request);

  mutable std::mutex mutex_;
  std::string content_;
  std::string etag_ = "\"v1\"";
  Script script_;
  std::atomic<size_t> count_{0};
  std::unique_ptr<vobbin::testing::LoopbackServer> server_;
};

}  // namespace vobbin::updater::testing
