/*
 * Starts child processes with posix_spawn and reads a process's start time from /proc. Both ways
 * of starting a child first add their own redirections and then call SpawnSetup::spawn, which adds
 * the shared attributes and builds the argument list. To collect output, the parent closes its
 * write ends, drains both pipes and only then reaps the child. A detached start returns as soon as
 * the child exists. No state is kept between calls.
 */
#include "platform/posix/posix_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

extern char** environ;

namespace vobbin::platform {

namespace {

// Owns one descriptor, -1 meaning none; a copy would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Spawn attributes every child gets: an empty signal mask, default handling
// of every signal, no descriptor beyond the three standard ones.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int spawn(const std::string& program, const std::vector<std::string>& args, short extraFlags, pid_t* pid) {
    // File actions run in the order they were added, so this must follow the caller's
    // redirections: run() duplicates from its pipe ends, which closing everything from 3 up would
    // take away.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself instead of setting errno, so callers pass the
    // result on to Error::posix.
    return ::posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// A child that exits with 3 gives 3; one killed by SIGKILL, signal 9, gives 128 + 9 = 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Result<ProcessOutput> PosixProcesses::run(const std::string& program, const std::vector<std::string>& args,
                                          size_t outputCap) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; the copies
  // dup2 makes on 1 and 2 do not inherit the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error::posix(errno);
  Fd outRead, outWrite, errRead, errWrite;
  outRead.fd = outPipe[0];
  outWrite.fd = outPipe[1];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error::posix(errno);
  errRead.fd = errPipe[0];
  errWrite.fd = errPipe[1];

  pid_t pid = 0;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.fd, 2);
    int err = setup.spawn(program, args, 0, &pid);
    if (err != 0) return Error::posix(err);
  }
  // The parent's write ends must be closed before reading: a pipe reports end of file only when no
  // writer is left, so the loop below would otherwise never finish.
  outWrite.reset();
  errWrite.reset();

  // Both pipes are drained together, so a child filling one of them while
  // we wait on the other cannot stall.
  ProcessOutput output;
  struct Stream {
    Fd* fd;
    std::string* into;
  } streams[2] = {{&outRead, &output.standardOutput}, {&errRead, &output.standardError}};
  char buffer[65536];
  while (outRead.fd >= 0 || errRead.fd >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* polled[2];
    for (auto& stream : streams) {
      if (stream.fd->fd < 0) continue;
      fds[count] = pollfd{stream.fd->fd, POLLIN, 0};
      polled[count++] = &stream;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event leads to a read, hang-up included, because data may still sit in the pipe after
      // the writer is gone; a read of 0 then ends the stream.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        polled[i]->fd->reset();
        continue;
      }
      std::string& into = *polled[i]->into;
      // Beyond the cap the pipe is still read and the bytes dropped, so the child never blocks on
      // a full pipe. With a cap of 100, 90 bytes held and 30 read, 10 are kept and truncated is
      // set.
      size_t room = outputCap > into.size() ? outputCap - into.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      into.append(buffer, keep);
      if (keep < static_cast<size_t>(n)) output.truncated = true;
    }
  }
  outRead.reset();
  errRead.reset();

  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return Error::posix(errno);
  }
  output.status = statusOf(raw);
  return output;
}

Result<int> PosixProcesses::spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&setup.actions, "/");
  pid_t pid = 0;
  int err = setup.spawn(program, args, POSIX_SPAWN_SETSID, &pid);
  if (err != 0) return Error::posix(err);
  return static_cast<int>(pid);
}

int PosixProcesses::processId() const { return static_cast<int>(::getpid()); }

std::optional<uint64_t> startTimeFromStatLine(std::string_view line) {
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
  // so the fields are counted from the last ")"; starttime is field 22.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // The name before the parenthesis is field 2, so the increment below numbers the first word
  // after it 3, and field 22 is the twentieth word of the rest.
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t end = rest.find(' ', i);
    if (end == std::string_view::npos) end = rest.size();
    if (i == end) break;
    if (++field == 22) {
      std::string_view text = rest.substr(i, end - i);
      while (!text.empty() && (text.back() == '\n')) text.remove_suffix(1);
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole word must be a number that fits 64 bits; a partly parsed one is refused.
      if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
      return value;
    }
    i = end;
  }
  return std::nullopt;
}

std::optional<uint64_t> PosixProcesses::startTime(int pid) const {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(file.fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return startTimeFromStatLine(std::string_view(buffer, static_cast<size_t>(n)));
}

}  // namespace vobbin::platform
