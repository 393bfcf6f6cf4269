// The frame URL-scheme server: answers vobbin-asset:// requests with frame
// files of the bundle copy or, failing that, of the data copy.
//
//   vobbin-asset://frames/<pack>/<file>   (host "frames")
//   vobbin-asset://<pack>/<file>          (any other host, lower-cased)
//
// Files are read on a concurrent background queue; every call on a task is
// made on the main queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "assets/asset_store.h"
#include "platform/dispatch.h"
#include "platform/webview.h"

namespace vobbin {

class AssetSchemeHandler final : public platform::URLSchemeHandler,
                                 public std::enable_shared_from_this<AssetSchemeHandler> {
 public:
  static constexpr int64_t kErrorBadURL = -1000;
  static constexpr int64_t kErrorFileDoesNotExist = -1100;

  // `readQueue` runs the file reads (a concurrent queue such as the global
  // user-initiated one); answers are posted to `mainQueue`. Both queues must
  // outlive the handler and the work it has queued.
  static std::shared_ptr<AssetSchemeHandler> create(std::shared_ptr<const AssetStore> store,
                                                    platform::TaskQueue& readQueue,
                                                    platform::MainQueue& mainQueue);

  // Main thread. A task without a URL fails with -1000 at once; every other
  // answer arrives later on the main queue.
  void startTask(std::shared_ptr<platform::URLSchemeTask> task) override;
  // Main thread. Nothing is sent to the task afterwards.
  void stopTask(const platform::URLSchemeTask& task) override;

  // Started and not yet settled (answered, or dropped after a stop).
  size_t liveTaskCount() const;
  // Stopped and not yet settled.
  size_t stoppedTaskCount() const;

  // The frame path a request URL names, as handed to the store; nullopt
  // when the text is not a URL.
  static std::optional<std::string> relativeFramePath(const std::string& url);
  // "image/png" and the like, from the file's lower-cased extension.
  static std::string contentTypeForPath(const std::string& path);

 private:
  struct Answer {
    bool found = false;
    std::map<std::string, std::string> headers;
    std::string body;
  };

  AssetSchemeHandler(std::shared_ptr<const AssetStore> store, platform::TaskQueue& readQueue,
                     platform::MainQueue& mainQueue);
  Answer load(const std::string& relativePath) const;
  void deliver(const std::shared_ptr<platform::URLSchemeTask>& task, Answer answer);
  // Forgets the task; true when it had been stopped.
  bool settle(uint64_t taskId);

  std::shared_ptr<const AssetStore> store_;
  platform::TaskQueue& readQueue_;
  platform::MainQueue& mainQueue_;
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, bool> tasks_;  // live task id -> stopped
};

}  // namespace vobbin
