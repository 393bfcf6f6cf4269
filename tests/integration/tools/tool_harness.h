// Running the built stand-ins and the package signer, and the fixture
// bundles and tree snapshots their tests share.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vobbin::test {

struct ToolRun {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<uid_t> asUser;     // run as this user (and its group 65534) when root
  bool leakDescriptor = false;     // keep an extra descriptor open across exec
  bool ignoreSigusr1 = false;      // start the tool with SIGUSR1 ignored
};

// A stand-in from the bundle's Contents/Helpers by name, or the signer as
// "vobbin-package"; standard input is /dev/null.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& args, const RunOptions& options = {});
// The same for a program at `path`.
ToolRun runProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& options = {});

std::string helperPath(const std::string& tool);

struct KeyPair {
  std::string privatePath;
  std::string publicPath;
};
// A fresh Ed25519 pair made by the signer in `folder`.
KeyPair makeKeys(const std::string& folder, const std::string& name);

struct BundleSpec {
  std::string version = "1.0.0";
  std::string executable = "Vobbin";      // CFBundleExecutable
  std::string executableBody = "#!/bin/sh\nexit 0\n";
  bool framePacks = false;                // the ten frame-pack folders, one frame each
};
// Makes `folder/Vobbin.app`: Info.plist, Contents/MacOS/<executable>
// (0755), a page script, a nested folder and a relative link inside;
// returns its path.
std::string makeBundle(const std::string& folder, const BundleSpec& spec = {});

// Every item below `root` (links not followed): type, mode, size, bytes and
// link target, keyed by relative path.
std::map<std::string, std::string> snapshot(const std::string& root);

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string readFile(const std::string& path);
mode_t modeOf(const std::string& path);  // permission and setuid/setgid/sticky bits, links not followed
bool exists(const std::string& path);    // links not followed

}  // namespace vobbin::test
