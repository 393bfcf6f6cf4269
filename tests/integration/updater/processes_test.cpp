// Child processes through posix_spawn: both pipes drained together and
// capped, start failures, exit and signal statuses, nothing inherited, the
// detached start, and the start time that tells a reused process id apart.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "integration/updater/install_fixture.h"
#include "platform/posix/posix_processes.h"

namespace vobbin::updater::testing {
namespace {

using platform::PosixProcesses;

// 1 MiB of "o" on standard output and of "e" on standard error, interleaved
// in 64 KiB pieces, far beyond what a pipe holds.
const std::string kBothPipes =
    "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero | tr '\\0' e >&2; "
    "i=$((i + 1)); done; exit 3";

TEST(PosixProcesses, DrainsBothPipesTogetherAndKeepsTheCap) {
  PosixProcesses processes;
  auto whole = processes.run("/bin/sh", {"-c", kBothPipes}, 2u << 20);
  ASSERT_TRUE(whole.ok()) << whole.error().description;
  EXPECT_EQ(whole.value().status, 3);
  EXPECT_EQ(whole.value().standardOutput, std::string(1u << 20, 'o'));
  EXPECT_EQ(whole.value().standardError, std::string(1u << 20, 'e'));
  EXPECT_FALSE(whole.value().truncated);

  // Past the cap the output is dropped, but still read, so the child ends normally.
  auto capped = processes.run("/bin/sh", {"-c", kBothPipes}, 1000);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped.value().status, 3);
  EXPECT_EQ(capped.value().standardOutput, std::string(1000, 'o'));
  EXPECT_EQ(capped.value().standardError, std::string(1000, 'e'));
  EXPECT_TRUE(capped.value().truncated);
}

TEST(PosixProcesses, StartFailuresAndStatuses) {
  PosixProcesses processes;
  test::TempDir dir;
  dir.write("plain", "#!/bin/sh\n");  // not executable
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<int> startError;
    int status = 0;
  };
  const Case cases[] = {
      {dir.file("missing"), {}, ENOENT},
      {dir.file("plain"), {}, EACCES},
      {"/bin/sh", {"-c", "exit 0"}, std::nullopt, 0},
      {"/bin/sh", {"-c", "exit 7"}, std::nullopt, 7},
      {"/bin/sh", {"-c", "kill -9 $$"}, std::nullopt, 128 + 9},
  };
  for (const auto& c : cases) {
    auto run = processes.run(c.program, c.args, 4096);
    if (c.startError) {
      ASSERT_FALSE(run.ok()) << c.program;
      EXPECT_EQ(run.error().code, *c.startError);
      EXPECT_EQ(run.error().description, std::strerror(*c.startError));
    } else {
      ASSERT_TRUE(run.ok());
      EXPECT_EQ(run.value().status, c.status) << c.args.back();
    }
  }
}

TEST(PosixProcesses, ChildInheritsNoDescriptorAndReadsNothing) {
  PosixProcesses processes;
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  auto run = processes.run("/bin/sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; cat"}, 4096);
  ::close(leaked);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().standardOutput, "0\n1\n2\n/dev/null\n");
}

TEST(PosixProcesses, DetachedChildHasItsOwnSessionNullStreamsAndRoot) {
  PosixProcesses processes;
  test::TempDir dir;
  std::string out = dir.file("out");
  int leaked = ::open("/dev/null", O_RDONLY);
  auto pid = processes.spawnDetached(
      "/bin/sh", {"-c",
                  "exec > " + out + ".tmp; read -r stat < /proc/$$/stat; set -- ${stat##*\") \"}; "
                  "echo \"sid=$4 pid=$$\"; ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 "
                  "/proc/$$/cwd; mv " + out + ".tmp " + out});
  ::close(leaked);
  ASSERT_TRUE(pid.ok()) << pid.error().description;
  ASSERT_TRUE(waitChild(pid.value(), 10));
  ASSERT_TRUE(test::exists(out));
  std::string p = std::to_string(pid.value());
  // Standard output was sent to the file by the child itself.
  EXPECT_EQ(test::readFile(out), "sid=" + p + " pid=" + p + "\n0\n1\n2\n/dev/null\n" + out + ".tmp\n/dev/null\n/\n");
  EXPECT_FALSE(processes.spawnDetached(dir.file("missing"), {}).ok());
}

TEST(PosixProcesses, StartTimeTellsProcessesApart) {
  PosixProcesses processes;
  EXPECT_EQ(processes.processId(), ::getpid());
  auto own = processes.startTime(::getpid());
  ASSERT_TRUE(own);
  StandInProgram child;
  int pid = child.pid();
  auto theirs = processes.startTime(pid);
  ASSERT_TRUE(theirs);
  EXPECT_GE(*theirs, *own);
  child.stop();
  EXPECT_FALSE(processes.startTime(pid));

  // A name may hold spaces and parentheses; the fields count from the last ")".
  EXPECT_EQ(platform::startTimeFromStatLine("12 (a) b (c) S 1 12 12 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 555 "
                                             "9 1 18446744073709551615\n"),
            555u);
  EXPECT_FALSE(platform::startTimeFromStatLine("12 (short) S 1 2"));
  EXPECT_FALSE(platform::startTimeFromStatLine("no parenthesis"));
}

}  // namespace
}  // namespace vobbin::updater::testing
