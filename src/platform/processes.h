// Child processes: run a program and collect what it printed, or start one
// that outlives us. Programs are named by absolute path and get an argument
// list; no shell is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vobbin::platform {

struct ProcessOutput {
  int status = 0;  // the exit status; 128 + the signal number when killed by one
  std::string standardOutput;
  std::string standardError;
  bool truncated = false;  // output beyond the cap was dropped
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Runs `program` with `args` (argv[0] is the program path), standard input
  // on /dev/null, and waits for it. Standard output and error are read
  // together while it runs, each kept up to `outputCap` bytes. Fails only
  // when the program cannot be started; the exit status is the caller's to
  // judge.
  virtual Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args,
                                    size_t outputCap) = 0;

  // Starts `program` with `args` in a session of its own, in "/", with
  // standard input, output and error on /dev/null, no other descriptor and
  // default signal handling, and does not wait for it. Returns its id.
  virtual Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args) = 0;

  // This process's id.
  virtual int processId() const = 0;
  // When the process `pid` started, in clock ticks since boot (the
  // starttime field of /proc/<pid>/stat); nullopt when it cannot be read.
  virtual std::optional<uint64_t> startTime(int pid) const = 0;
};

}  // namespace vobbin::platform
