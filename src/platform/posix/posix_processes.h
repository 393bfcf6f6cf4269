// Child processes through posix_spawn.
#pragma once

#include <string_view>

#include "platform/processes.h"

namespace vobbin::platform {

class PosixProcesses final : public Processes {
 public:
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args,
                            size_t outputCap) override;
  Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args) override;
  int processId() const override;
  std::optional<uint64_t> startTime(int pid) const override;
};

// The starttime field of a /proc/<pid>/stat line; nullopt when the line does
// not have it.
std::optional<uint64_t> startTimeFromStatLine(std::string_view line);

}  // namespace vobbin::platform
