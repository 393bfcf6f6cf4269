// open starts a bundle's executable detached and clean.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool_harness.h"

namespace vobbin::test {
namespace {

namespace fs = std::filesystem;

// Waits up to 10 s for a file to appear.
bool waitFor(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string field(const std::string& text, const std::string& name) {
  size_t at = text.find(name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 1;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(Open, StartsTheExecutableDetachedOnDevNullWithNothingInherited) {
  TempDir dir;
  BundleSpec spec;
  spec.executable = "Vobbin Cat";  // a name with a space, from the Info.plist
  spec.executableBody = readFile(VOBBIN_TEST_OPEN_PROBE);
  std::string app = makeBundle(dir.path(), spec);
  std::string marker = dir.file("marker");
  ::setenv("VOBBIN_TEST_OPEN_MARKER", marker.c_str(), 1);

  RunOptions options;
  options.leakDescriptor = true;
  options.ignoreSigusr1 = true;
  auto run = runTool("open", {app}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(waitFor(marker));
  // open returned while its program still runs: it is not waited for.
  EXPECT_FALSE(exists(marker + ".done"));
  writeFile(marker + ".release", "");
  EXPECT_TRUE(waitFor(marker + ".done"));

  std::string report = readFile(marker);
  EXPECT_EQ(field(report, "sid"), field(report, "pid")) << report;  // its own session
  EXPECT_EQ(field(report, "cwd"), "/");
  EXPECT_EQ(field(report, "fds"), "0:/dev/null 1:/dev/null 2:/dev/null ") << report;
  // No standard signal (1-31) ignored or blocked, SIGUSR1 included; glibc
  // keeps its own two internal ones ignored across posix_spawn.
  auto mask = [&](const char* name) {
    size_t at = report.find(name);
    return at == std::string::npos ? ~0ull : std::stoull(report.substr(at + std::string(name).size()), nullptr, 16);
  };
  EXPECT_EQ(mask("SigIgn:\t") & 0x7fffffffull, 0u) << report;
  EXPECT_EQ(mask("SigBlk:\t"), 0u) << report;
  ::unsetenv("VOBBIN_TEST_OPEN_MARKER");
}

TEST(Open, RefusesWhatIsNotABundleWithAnExecutable) {
  TempDir dir;
  BundleSpec outsideName;
  outsideName.executable = "Vobbin";
  std::string app = makeBundle(dir.path(), outsideName);
  std::string info = readFile(app + "/Contents/Info.plist");
  struct Row {
    const char* name;
    std::string executable;  // CFBundleExecutable written into the Info.plist
  };
  const Row rows[] = {{"a path out of the bundle", "../../../../bin/sh"}, {"a missing executable", "Nobody"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string edited = info;
    edited.replace(edited.find("<string>Vobbin</string>"), 23, "<string>" + row.executable + "</string>");
    writeFile(app + "/Contents/Info.plist", edited);
    EXPECT_EQ(runTool("open", {app}).status, 1);
  }
  EXPECT_EQ(runTool("open", {dir.file("missing.app")}).status, 1);
  EXPECT_EQ(runTool("open", {}).status, 2);
}

}  // namespace
}  // namespace vobbin::test
