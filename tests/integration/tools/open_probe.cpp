// The executable of the bundle `open` starts in the tests: it writes what it
// inherited (session, folder, descriptors, signal state) to the file named
// by VOBBIN_TEST_OPEN_MARKER, then waits up to 10 s for "<marker>.release".
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main() {
  const char* marker = std::getenv("VOBBIN_TEST_OPEN_MARKER");
  if (marker == nullptr) return 1;
  std::ostringstream out;
  out << "pid=" << ::getpid() << "\nsid=" << ::getsid(0) << "\n";
  char cwd[4096] = "";
  out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\nfds=";
  DIR* dir = ::opendir("/proc/self/fd");
  int own = dir ? ::dirfd(dir) : -1;
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || std::stoi(name) == own) continue;
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    out << name << ":" << std::string(target, n > 0 ? static_cast<size_t>(n) : 0) << " ";
  }
  if (dir) ::closedir(dir);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) out << "\n" << line;
  }
  out << "\n";
  std::string tmp = std::string(marker) + ".tmp";
  std::ofstream(tmp) << out.str();
  std::rename(tmp.c_str(), marker);
  std::string release = std::string(marker) + ".release";
  for (int i = 0; i < 500 && ::access(release.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ofstream(std::string(marker) + ".done") << "done\n";
  return 0;
}
