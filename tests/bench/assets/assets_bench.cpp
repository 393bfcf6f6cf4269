// Seeding against `cp -r` of the same packs, and frames served per second by
// the scheme server against reading the same files directly. Prints the
// figures and whether they meet their targets (seeding at most 1.5 times
// cp -r; serving at least 0.8 of direct reads).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "assets/asset_scheme_handler.h"
#include "assets/asset_store.h"
#include "common/files.h"
#include "platform/posix/thread_queues.h"

// The standard headers need not declare this variable; it hands the benchmark's own environment to
// cp.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vobbin::AssetStore;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy to sort. The list must not be empty, and with an even count the upper of the
// two middle values is returned: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A main queue run by the benchmark's own thread.
class BenchMainQueue final : public vobbin::platform::MainQueue {
 public:
  void post(vobbin::platform::Task task) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      tasks_.push_back(std::move(task));
    }
    // Notifying after the lock is released lets the woken thread take the mutex at once.
    wake_.notify_one();
  }
  // Delayed tasks, timers and turn checks are dropped without being run, so code measured on this
  // queue must get by with post alone.
  std::shared_ptr<vobbin::platform::WorkItem> postAfter(double, vobbin::platform::Task) override { return nullptr; }
  std::unique_ptr<vobbin::platform::Timer> scheduleTimer(double, vobbin::platform::TimerMode,
                                                         vobbin::platform::Task) override {
    return nullptr;
  }
  double uptime() const override { return 0; }
  double wallClock() const override { return 0; }
  void setMenuTracking(bool) override {}
  std::unique_ptr<vobbin::platform::Subscription> addTurnCheck(std::function<bool()>,
                                                               vobbin::platform::Task) override {
    return nullptr;
  }

  // Runs posted tasks on the calling thread until the condition holds. It is tested only between
  // tasks, so a task must be what makes it true; if none ever does, this waits forever.
  template <class Done>
  void runUntil(Done done) {
    while (!done()) {
      vobbin::platform::Task task;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate covers tasks posted before the wait began as well as spurious wake-ups.
        wake_.wait(hold, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs outside the lock, because a task that posts another one would otherwise deadlock on
      // the mutex.
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<vobbin::platform::Task> tasks_;
};

// Adds its outcome to counters owned by the caller, which must outlive the task. They are plain
// numbers without a lock, so the callbacks have to arrive on one thread.
class CountingTask final : public vobbin::platform::URLSchemeTask {
 public:
  CountingTask(uint64_t id, std::string url, size_t& done, size_t& bytes, size_t& failures)
      : id_(id), url_(std::move(url)), done_(done), bytes_(bytes), failures_(failures) {}
  uint64_t taskId() const override { return id_; }
  std::string url() const override { return url_; }
  void didReceiveResponse(int, const std::map<std::string, std::string>&) override {}
  void didReceiveData(std::string bytes) override { bytes_ += bytes.size(); }
  void didFinish() override { ++done_; }
  void didFailWithError(int64_t) override {
    // A failure also counts as done; otherwise the wait for all requests in serveRate would not
    // end.
    ++failures_;
    ++done_;
  }

 private:
  uint64_t id_;
  std::string url_;
  size_t& done_;
  size_t& bytes_;
  size_t& failures_;
};

// Starts cp directly, without a shell, so paths need no quoting. With several sources the
// destination must already be a directory.
bool runCp(const std::vector<std::string>& sources, const std::string& destination) {
  std::vector<std::string> args{"/bin/cp", "-r"};
  args.insert(args.end(), sources.begin(), sources.end());
  args.push_back(destination);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Frames per second through the handler with `readers` reading threads.
double serveRate(const std::shared_ptr<const AssetStore>& store, const std::vector<std::string>& urls, size_t readers,
                 size_t& failures) {
  // The queues are declared before the handler that uses them, so they outlive it. Building all
  // three stays outside the timed part.
  vobbin::platform::ThreadQueue queue(readers);
  BenchMainQueue main;
  auto handler = vobbin::AssetSchemeHandler::create(store, queue, main);
  size_t done = 0, bytes = 0;
  uint64_t id = 1;
  auto start = Clock::now();
  // All requests are started at once, so the rate measures throughput under a full backlog and not
  // the delay of a single frame.
  for (const auto& url : urls) handler->startTask(std::make_shared<CountingTask>(id++, url, done, bytes, failures));
  main.runUntil([&] { return done == urls.size(); });
  return static_cast<double>(urls.size()) / secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string resources = VOBBIN_BENCH_BUNDLE_RESOURCES;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      // At least one round is kept, so the seeding medians have a value to work on.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      resources = arg;
    }
  }
  // Checked up front, because both measurements need the complete packs; exit code 2 marks a setup
  // problem and 1 a failed run.
  if (!AssetStore(".", resources).hasAllBundledFrames()) {
    std::fprintf(stderr, "assets_bench: %s does not hold all ten complete packs\n", resources.c_str());
    return 2;
  }
  namespace fs = std::filesystem;
  // A writable array is needed, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/vobbin-assets-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::string work = pattern;

  std::vector<std::string> sources;
  std::vector<std::string> urls, files;
  size_t treeBytes = 0;
  for (const auto& pack : AssetStore::requiredFrameDirs()) {
    sources.push_back(resources + "/" + pack);
    for (const auto& entry : fs::directory_iterator(resources + "/" + pack)) {
      // The URL and the file path of each frame are added together, so both ways of reading cover
      // the same frames.
      urls.push_back("vobbin-asset://frames/" + pack + "/" + entry.path().filename().string());
      files.push_back(entry.path().string());
      treeBytes += static_cast<size_t>(entry.file_size());
    }
  }
  std::printf("tree: %zu frame files, %.1f MB in ten packs\n", files.size(), treeBytes / 1e6);

  // 1. Seeding an empty data directory against cp -r, alternating the order.
  std::vector<double> seedTimes, cpTimes, ratios;
  // One round more than asked for, since round 0 only warms up the caches and is not recorded.
  for (int r = 0; r < rounds + 1; ++r) {
    std::string cpDest = work + "/cp-" + std::to_string(r);
    std::string data = work + "/data-" + std::to_string(r);
    // Made before the clock starts, as cp needs it; the data directory is left for the seeding
    // itself.
    fs::create_directories(cpDest);
    double cp = 0, seed = 0;
    for (int step = 0; step < 2; ++step) {
      bool seedFirst = r % 2 == 0;
      auto start = Clock::now();
      // Even rounds seed first and odd rounds copy first, so neither side always gains from files
      // the other has just read. In round 1, step 0 compares true with false and runs cp.
      if ((step == 0) == seedFirst) {
        if (!AssetStore(data, resources).seedFromBundleIfNeeded()) return 1;
        seed = secondsSince(start);
      } else {
        if (!runCp(sources, cpDest)) return 1;
        cp = secondsSince(start);
      }
    }
    fs::remove_all(cpDest);
    fs::remove_all(data);
    if (r == 0) continue;  // warm-up
    seedTimes.push_back(seed);
    cpTimes.push_back(cp);
    // The ratio is taken within a round, so a slow spell of the machine weighs on both sides.
    // Seeding in 30 ms against 20 ms for cp gives 1.5, which still meets the target.
    ratios.push_back(seed / cp);
  }
  double seedRatio = median(ratios);
  std::printf("seeding all ten packs: median %.1f ms; cp -r: median %.1f ms; ratio (median of rounds) %.2f  [target <= 1.5: %s]\n",
              median(seedTimes) * 1e3, median(cpTimes) * 1e3, seedRatio, seedRatio <= 1.5 ? "met" : "NOT met");

  // 2. Frames per second: direct reads against the scheme server.
  auto store = std::make_shared<const AssetStore>(work + "/empty-data", resources);
  std::vector<double> direct, served1, served4;
  size_t failures = 0;
  for (int r = 0; r < rounds + 1; ++r) {
    auto start = Clock::now();
    size_t bytes = 0;
    // A read without a result adds no bytes, so the sum then falls short of treeBytes and the
    // round is left out below.
    for (const auto& file : files) bytes += vobbin::readFileCapped(file, 1 << 24).value_or("").size();
    double rate = static_cast<double>(files.size()) / secondsSince(start);
    double one = serveRate(store, urls, 1, failures);
    double four = serveRate(store, urls, 4, failures);
    if (r == 0 || bytes != treeBytes) continue;
    direct.push_back(rate);
    served1.push_back(one);
    served4.push_back(four);
  }
  // The count runs over all rounds, the warm-up included. A failed request may end early and
  // distort the rate, so a single one voids the result.
  if (failures > 0) {
    std::fprintf(stderr, "assets_bench: %zu requests failed\n", failures);
    return 1;
  }
  double d = median(direct), s1 = median(served1), s4 = median(served4);
  std::printf("direct reads (one thread): %.0f frames/s\n", d);
  std::printf("scheme server, 1 reader thread: %.0f frames/s (%.2f of direct)\n", s1, s1 / d);
  // The target applies to four readers only, while the direct figure it is measured against comes
  // from one thread.
  std::printf("scheme server, 4 reader threads: %.0f frames/s (%.2f of direct)  [target >= 0.8: %s]\n", s4, s4 / d,
              s4 / d >= 0.8 ? "met" : "NOT met");
  fs::remove_all(work);
  return 0;
}
