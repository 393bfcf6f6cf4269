/*
 * Answers web view requests for frames while keeping file reads off the main queue. startTask()
 * turns the URL into a store path and enters the task in `tasks_`, a job on the read queue runs
 * load(), and deliver() answers on the main queue. `tasks_`, guarded by `lock_`, holds whether
 * each live task was stopped: stopTask() just sets the flag, and the read job or deliver() removes
 * the entry. The queued closures capture the handler weakly, so an answer that finds it gone is
 * dropped.
 */
#include "assets/asset_scheme_handler.h"

#include "common/files.h"
#include "common/url.h"

namespace vobbin {

namespace {

// Frames are small still images; anything past this is not one.
constexpr size_t kFrameReadCap = 256u * 1024 * 1024;

}  // namespace

std::shared_ptr<AssetSchemeHandler> AssetSchemeHandler::create(std::shared_ptr<const AssetStore> store,
                                                               platform::TaskQueue& readQueue,
                                                               platform::MainQueue& mainQueue) {
  // The constructor is private, out of reach of make_shared. A shared_ptr must own the handler,
  // since startTask() relies on weak_from_this().
  return std::shared_ptr<AssetSchemeHandler>(new AssetSchemeHandler(std::move(store), readQueue, mainQueue));
}

AssetSchemeHandler::AssetSchemeHandler(std::shared_ptr<const AssetStore> store, platform::TaskQueue& readQueue,
                                       platform::MainQueue& mainQueue)
    : store_(std::move(store)), readQueue_(readQueue), mainQueue_(mainQueue) {}

std::optional<std::string> AssetSchemeHandler::relativeFramePath(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  // A malformed escape leaves a path the store refuses.
  auto host = percentDecode(parsed->host);
  auto path = percentDecode(parsed->path);
  if (!host || !path) return std::string();
  std::string lowerHost = lowerFileName(*host);
  // Host "frames" with path "/cat/idle.png" gives that path, leading slash included; host "Cat"
  // with path "/idle.png" gives "cat/idle.png".
  if (lowerHost == "frames") return *path;
  return lowerHost + *path;
}

std::string AssetSchemeHandler::contentTypeForPath(const std::string& path) {
  std::string name = baseName(path);
  // The last dot of the last path component decides: "a.b.PNG" is a png, and a name without a dot
  // gets the general type.
  auto dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : lowerFileName(name.substr(dot + 1));
  if (extension == "webp") return "image/webp";
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

void AssetSchemeHandler::startTask(std::shared_ptr<platform::URLSchemeTask> task) {
  std::string url = task->url();
  std::optional<std::string> relative = url.empty() ? std::nullopt : relativeFramePath(url);
  if (!relative) {
    task->didFailWithError(kErrorBadURL);
    return;
  }
  uint64_t id = task->taskId();
  {
    // Entered before the job is queued, so that a stop coming straight afterwards finds the task.
    std::lock_guard<std::mutex> hold(lock_);
    tasks_[id] = false;
  }
  std::weak_ptr<AssetSchemeHandler> weak = weak_from_this();
  readQueue_.async([weak, task = std::move(task), id, relative = std::move(*relative)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    {
      // A stop that came before the read saves the read. The entry is erased here because
      // deliver() will not run for this task.
      std::lock_guard<std::mutex> hold(self->lock_);
      auto it = self->tasks_.find(id);
      if (it != self->tasks_.end() && it->second) {
        self->tasks_.erase(it);
        return;
      }
    }
    Answer answer = self->load(relative);
    self->mainQueue_.post([weak, task = std::move(task), answer = std::move(answer)]() mutable {
      if (auto handler = weak.lock()) handler->deliver(task, std::move(answer));
    });
  });
}

void AssetSchemeHandler::stopTask(const platform::URLSchemeTask& task) {
  std::lock_guard<std::mutex> hold(lock_);
  // A task that is not live (never started here, or already settled) leaves nothing behind.
  auto it = tasks_.find(task.taskId());
  if (it != tasks_.end()) it->second = true;
}

AssetSchemeHandler::Answer AssetSchemeHandler::load(const std::string& relativePath) const {
  Answer answer;
  // Only frames are served, and only from inside their copy: a link, even
  // to another file of the copy, or a pack folder that is a link, is never
  // followed, and a pipe or folder is a read failure.
  if (!AssetStore::isFrameFileName(baseName(relativePath))) return answer;
  // Sources are tried in the store's order; an unreadable or empty file passes the turn to the
  // next one.
  for (const auto& source : store_->resolveFrameSources(relativePath)) {
    auto bytes = readFileBeneath(source.root, source.relative, kFrameReadCap);
    if (!bytes || bytes->empty()) continue;
    answer.found = true;
    // The type comes from the file served, not from the request. The max-age is 365 days of 86400
    // s, so a frame changed under the same URL may go on showing its old bytes.
    answer.headers = {
        {"Content-Type", contentTypeForPath(source.relative)},
        {"Content-Length", std::to_string(bytes->size())},
        {"Cache-Control", "max-age=31536000, immutable"},
        {"Access-Control-Allow-Origin", "*"},
    };
    answer.body = std::move(*bytes);
    break;
  }
  return answer;
}

bool AssetSchemeHandler::settle(uint64_t taskId) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = tasks_.find(taskId);
  // An unknown id counts as stopped, so a task already settled is not answered twice.
  if (it == tasks_.end()) return true;
  bool stopped = it->second;
  tasks_.erase(it);
  return stopped;
}

void AssetSchemeHandler::deliver(const std::shared_ptr<platform::URLSchemeTask>& task, Answer answer) {
  // settle() has released `lock_` by the time the task is called, so a task that calls back into
  // stopTask() does not deadlock.
  if (settle(task->taskId())) return;
  if (!answer.found) {
    task->didFailWithError(kErrorFileDoesNotExist);
    return;
  }
  task->didReceiveResponse(200, answer.headers);
  task->didReceiveData(std::move(answer.body));
  task->didFinish();
}

// Stopped tasks are included until their entry is erased, so stoppedTaskCount() counts a part of
// these.
size_t AssetSchemeHandler::liveTaskCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tasks_.size();
}

size_t AssetSchemeHandler::stoppedTaskCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t count = 0;
  for (const auto& [id, stopped] : tasks_) count += stopped ? 1 : 0;
  return count;
}

}  // namespace vobbin
