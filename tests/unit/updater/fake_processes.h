// Processes for unit tests: every run and spawn is recorded and answered by
// the test; nothing is started.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace vobbin::updater {

// Stands in for the platform's process calls. A run or spawn is added to its list before the
// answer is chosen, so a call that the test makes fail is on record too. Tests set the answer
// fields first and read the lists afterwards.
class FakeProcesses final : public platform::Processes {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    // The program's file name and its arguments, space-separated.
    std::string line() const {
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
      std::string out = program.substr(program.rfind('/') + 1);
      for (const auto& arg : args) out += " " + arg;
      return out;
    }
  };
  using Handler = std::function<Result<platform::ProcessOutput>(const Call&)>;

  Result<platform::ProcessOutput> run(const std::string& program, const std::vector<std::string>& args,
                                      size_t outputCap) override {
    calls.push_back(Call{program, args});
    caps.push_back(outputCap);
    // The handler gets a reference into calls, which a nested run could invalidate by growing the
    // vector.
    if (handler) return handler(calls.back());
    return platform::ProcessOutput{};
  }
  Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args) override {
    spawned.push_back(Call{program, args});
    if (spawnError) return *spawnError;
    return 31337;
  }
  int processId() const override { return pid; }
  std::optional<uint64_t> startTime(int asked) const override {
    // Another process has no start time; resetting start makes this one's unknown too.
    return asked == pid ? start : std::nullopt;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.line());
    return out;
  }

  Handler handler;
  std::optional<Error> spawnError;
  int pid = 4242;
  std::optional<uint64_t> start = 987654;
  std::vector<Call> calls;
  std::vector<size_t> caps;
  std::vector<Call> spawned;
};

}  // namespace vobbin::updater
