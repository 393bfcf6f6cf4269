// codesign --verify [--deep] [--strict] [--verbose] [--trusted-keys FILE]
//          [--newer-than VERSION] BUNDLE...
//   passes when each bundle matches its seal exactly and any signature on
//   it is valid; with --trusted-keys the seal must be signed by one of the
//   PEM public keys in FILE; with --newer-than the sealed Info.plist's
//   CFBundleShortVersionString must be a newer three-number version.
// codesign --force --sign - [--deep] BUNDLE...
//   writes a new ad hoc (unsigned) seal.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli.h"
#include "bundle_kit/fs_tree.h"
#include "bundle_kit/seal.h"

using namespace vobbin::tools;

namespace {

constexpr const char* kTool = "codesign";
constexpr const char* kUsage =
    "codesign --verify [--deep] [--strict] [--verbose] [--trusted-keys file] [--newer-than version] bundle...\n"
    "       codesign --force --sign - [--deep] bundle...";
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

Result<std::vector<PublicKey>> readTrustedKeys(const std::string& path) {
  auto text = readFile(path, kMaxKeyFileBytes);
  if (!text.ok()) return text.error();
  return parsePublicKeysPem(text.value());
}

bool hasSeal(const std::string& bundle) {
  struct stat st {};
  return ::lstat((bundle + "/" + kSealPath).c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool verify = false, sign = false, force = false, verbose = false;
  VerifyOptions options;
  std::string trustedKeysFile;
  std::vector<std::string> bundles;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--verify" || arg == "-v") {
      verify = true;
    } else if (arg == "--deep" || arg == "--strict") {
      // Always so: the seal covers nested bundles, and every check is strict.
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--force" || arg == "-f") {
      force = true;
    } else if (arg == "--sign" || arg == "-s") {
      std::string identity;
      if (!value(identity)) return usage(kTool, kUsage);
      if (identity != "-") return fail(kTool, "only ad hoc signing (--sign -) is offered here");
      sign = true;
    } else if (arg == "--trusted-keys") {
      if (!value(trustedKeysFile)) return usage(kTool, kUsage);
    } else if (arg == "--newer-than") {
      std::string version;
      if (!value(version)) return usage(kTool, kUsage);
      options.newerThan = version;
    } else if (!arg.empty() && arg[0] != '-') {
      bundles.push_back(arg);
    } else {
      return usage(kTool, kUsage);
    }
  }
  if (verify == sign || bundles.empty()) return usage(kTool, kUsage);
  if (sign && (!trustedKeysFile.empty() || options.newerThan)) return usage(kTool, kUsage);

  if (!trustedKeysFile.empty()) {
    auto keys = readTrustedKeys(trustedKeysFile);
    if (!keys.ok()) return fail(kTool, trustedKeysFile + ": " + keys.error().description);
    options.trustedKeys = std::move(keys.value());
  }
  int status = 0;
  for (const auto& bundle : bundles) {
    if (sign) {
      if (!force && hasSeal(bundle)) {
        status = fail(kTool, bundle + ": is already signed");
        continue;
      }
      Status sealed = sealBundle(bundle, nullptr);
      if (!sealed.ok()) status = fail(kTool, bundle + ": " + sealed.error().description);
      continue;
    }
    Status checked = verifyBundle(bundle, options);
    if (!checked.ok()) {
      status = fail(kTool, bundle + ": " + checked.error().description);
    } else if (verbose) {
      std::fprintf(stderr, "%s: valid on disk\n", bundle.c_str());
    }
  }
  return status;
}
