// A ranged download of one large package from nginx on loopback against
// `curl -o` of the same URL, and the package digest against `sha256sum` of
// the same cached file, in the same run. Prints the figures and whether each
// reaches its target (at least 0.9 of the tool's throughput); exits 1 when
// one does not.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/updater/nginx_server.h"
#include "integration/updater/updater_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using vobbin::updater::AppUpdater;
using vobbin::updater::testing::UpdaterRig;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy, so the caller's list keeps its round order. For an even count this is the upper of
// the two middle values: of four, index 2. The list must not be empty, which the minimum of one
// round ensures.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs a tool with its output to /dev/null; the wall time in seconds, or -1.
double timeTool(std::vector<std::string> args) {
  // The clock starts before the spawn, so the tool's process start counts in its time.
  auto start = Clock::now();
  pid_t pid = vobbin::testing::spawnQuiet(std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  double took = secondsSince(start);
  // A non-zero exit or a death by signal also gives -1, so a run that failed early can't pass for
  // a fast one.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// Repeats one 1 MiB block, so memory use stays small whatever the size; the last write is cut to
// the bytes still due.
void writePattern(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block = vobbin::updater::testing::patternBytes(1 << 20, 5);
  for (size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), std::min(block.size(), bytes - done));
}

// Both figures are rates, so a higher ratio is better: 460 against 500 gives 0.92 and passes. The
// test uses the unrounded ratio, so 0.896 prints as 0.90 and still reads BELOW.
bool report(const char* what, double ours, double tool, const char* unit) {
  double ratio = ours / tool;
  bool met = ratio >= 0.9;
  std::printf("%-34s ours %8.1f %s  tool %8.1f %s  ratio %.2f  %s\n", what, ours, unit, tool, unit, ratio,
              met ? "meets >= 0.90" : "BELOW 0.90");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  size_t megabytes = 512;
  // Options come in pairs; a last flag without its value is ignored. A value that isn't a number
  // becomes 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::max(1, std::atoi(argv[i + 1]));
  }
  const size_t size = megabytes << 20;
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/vobbin-bench-XXXXXX";
  std::string root = ::mkdtemp(pattern);
  std::filesystem::create_directories(root + "/www");
  std::string package = root + "/www/pkg.dmg";
  writePattern(package, size);
  vobbin::testing::NginxServer nginx(root + "/www");
  if (!nginx.ok()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.errors().c_str());
    return 2;
  }
  std::string url = nginx.url("/pkg.dmg");
  std::string curlOut = root + "/curl.out";

  std::vector<double> curlRates, ourRates;
  for (int round = 0; round < rounds; ++round) {
    // With -f an HTTP error makes curl exit non-zero, so an error page is never timed as a
    // download.
    double curl = timeTool({"/usr/bin/curl", "-s", "-f", "-o", curlOut, url});
    std::filesystem::remove(curlOut);
    if (curl < 0) {
      std::fprintf(stderr, "curl failed\n");
      return 2;
    }
    curlRates.push_back(static_cast<double>(megabytes) / curl);

    UpdaterRig rig;
    // The update is offered before the clock starts; the time runs from startInstall to the
    // handover to the installer.
    rig.updater().applyAvailableUpdate(UpdaterRig::package(url, static_cast<int64_t>(size)));
    auto start = Clock::now();
    rig.updater().startInstall("tok");
    // Stopping on "error" too avoids waiting out the limit; the second test then tells success
    // from an error or a timeout.
    if (!rig.runUntil([&] { return rig.handedToInstaller() || rig.status() == "error"; }, 600) ||
        !rig.handedToInstaller()) {
      std::fprintf(stderr, "download failed: %s\n", rig.state().dump().c_str());
      return 2;
    }
    ourRates.push_back(static_cast<double>(megabytes) / secondsSince(start));
    if (std::filesystem::file_size(rig.paths().final) != size) {
      std::fprintf(stderr, "download incomplete\n");
      return 2;
    }
  }

  // The digest of the served file, which is in the page cache by now.
  std::vector<double> toolRates, digestRates;
  for (int round = 0; round < rounds; ++round) {
    double tool = timeTool({"/usr/bin/sha256sum", package});
    auto start = Clock::now();
    auto digest = AppUpdater::sha256Hex(package);
    double ours = secondsSince(start);
    if (tool < 0 || !digest.ok()) {
      std::fprintf(stderr, "digest failed\n");
      return 2;
    }
    toolRates.push_back(static_cast<double>(megabytes) / tool);
    digestRates.push_back(static_cast<double>(megabytes) / ours);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  std::printf("%zu MiB, median of %d rounds\n", megabytes, rounds);
  bool ok = report("ranged download vs curl -o", median(ourRates), median(curlRates), "MiB/s");
  // report stands before && so that its line is printed even when the download missed its target.
  ok = report("sha256Hex vs sha256sum", median(digestRates), median(toolRates), "MiB/s") && ok;
  // 1 means a missed target; 2, returned earlier, means the measurement itself failed.
  return ok ? 0 : 1;
}
