// The package signer.
//
//   vobbin-package keygen --private KEY.pem --public KEY.pub.pem [--keep]
//       makes an Ed25519 key pair (private half 0600); --keep leaves a
//       readable existing pair alone.
//   vobbin-package trusted-keys OUT PUBLIC.pem...
//       checks the public keys and writes them to OUT, the trusted-key file
//       a bundle ships.
//   vobbin-package sign --key KEY.pem BUNDLE
//       seals and signs the bundle in place.
//   vobbin-package image --key KEY.pem [--compression gzip|xz|zstd|none] BUNDLE OUT
//       the full package: a signed copy of the bundle in a tar image.
//   vobbin-package code-zip --key KEY.pem BUNDLE OUT
//       the code-only package: a copy without the frame packs, sealed and
//       signed as it is, in a zip archive.
// The bundle given is never changed by image and code-zip.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_write.h"
#include "assets/asset_store.h"
#include "bundle_kit/fs_tree.h"
#include "bundle_kit/seal.h"
#include "bundle_kit/tree_copy.h"

using namespace vobbin::tools;

namespace {

constexpr const char* kUsage =
    "usage: vobbin-package keygen --private key.pem --public key.pub.pem [--keep]\n"
    "       vobbin-package trusted-keys out.pem public.pem...\n"
    "       vobbin-package sign --key key.pem bundle\n"
    "       vobbin-package image --key key.pem [--compression gzip|xz|zstd|none] bundle out\n"
    "       vobbin-package code-zip --key key.pem bundle out\n";
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "vobbin-package: %s\n", text.c_str());
  return 1;
}

Status writeFileAt(const std::string& path, const std::string& bytes, mode_t mode) {
  auto [folder, name] = splitLastPiece(path);
  auto dir = openFolder(folder);
  if (!dir.ok()) return dir.error();
  return writeFileAtomicAt(dir.value().get(), name, bytes, mode, path);
}

// A private key that others cannot read.
Result<SigningKey> loadKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return systemError(errno, path);
  if (st.st_mode & 077) return toolError(path + ": the private key is readable by others (chmod 600 it)");
  auto text = readFile(path, kMaxKeyFileBytes);
  if (!text.ok()) return text.error();
  auto key = SigningKey::fromPem(text.value());
  if (!key.ok()) return toolError(path + ": " + key.error().description);
  return key;
}

int keygen(const std::vector<std::string>& args) {
  std::string privatePath, publicPath;
  bool keep = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--private" && i + 1 < args.size()) privatePath = args[++i];
    else if (args[i] == "--public" && i + 1 < args.size()) publicPath = args[++i];
    else if (args[i] == "--keep") keep = true;
    else return usage();
  }
  if (privatePath.empty() || publicPath.empty()) return usage();
  if (keep) {
    auto existing = loadKey(privatePath);
    auto publicText = readFile(publicPath, kMaxKeyFileBytes);
    if (existing.ok() && publicText.ok()) {
      auto keys = parsePublicKeysPem(publicText.value());
      if (keys.ok() && keys.value() == std::vector<PublicKey>{existing.value().publicKey()}) return 0;
    }
  }
  auto key = SigningKey::generate();
  if (!key.ok()) return fail(key.error().description);
  std::string folder = splitLastPiece(privatePath).first;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError(errno, folder).description);
  Status written = writeFileAt(privatePath, key.value().privatePem(), 0600);
  if (written.ok()) written = writeFileAt(publicPath, key.value().publicPem(), 0644);
  return written.ok() ? 0 : fail(written.error().description);
}

int trustedKeys(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  std::string out;
  for (size_t i = 1; i < args.size(); ++i) {
    auto text = readFile(args[i], kMaxKeyFileBytes);
    if (!text.ok()) return fail(text.error().description);
    auto keys = parsePublicKeysPem(text.value());
    if (!keys.ok()) return fail(args[i] + ": " + keys.error().description);
    for (const auto& key : keys.value()) out += publicKeyPem(key);
  }
  Status written = writeFileAt(args[0], out, 0644);
  return written.ok() ? 0 : fail(written.error().description);
}

// Copies the bundle into a fresh folder beside `out` (for a code-only
// package without the frame packs), seals and signs the copy, checks it and
// packs it.
int package(const std::vector<std::string>& args, bool codeOnly) {
  std::string keyPath, compression = "gzip";
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) keyPath = args[++i];
    else if (args[i] == "--compression" && i + 1 < args.size() && !codeOnly) compression = args[++i];
    else if (!args[i].empty() && args[i][0] != '-') operands.push_back(args[i]);
    else return usage();
  }
  if (keyPath.empty() || operands.size() != 2) return usage();
  PackFormat format = PackFormat::Zip;
  if (!codeOnly) {
    if (compression == "gzip") format = PackFormat::TarGzip;
    else if (compression == "xz") format = PackFormat::TarXz;
    else if (compression == "zstd") format = PackFormat::TarZstd;
    else if (compression == "none") format = PackFormat::Tar;
    else return usage();
  }
  auto key = loadKey(keyPath);
  if (!key.ok()) return fail(key.error().description);
  const std::string& bundle = operands[0];
  const std::string& out = operands[1];
  std::string name = splitLastPiece(bundle).second;

  std::string pattern = splitLastPiece(out).first + "/.vobbin-package-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return fail(systemError(errno, pattern).description);
  std::string staging(buffer.data());
  std::string copy = staging + "/" + name;

  Status done = copyTree(bundle, copy);
  if (done.ok() && codeOnly) {
    for (const auto& pack : vobbin::AssetStore::requiredFrameDirs()) {
      done = removeTree(copy + "/Contents/Resources/" + pack);
      if (!done.ok()) break;
    }
  }
  if (done.ok()) done = sealBundle(copy, &key.value());
  if (done.ok()) done = verifyBundle(copy, VerifyOptions{std::vector<PublicKey>{key.value().publicKey()}, {}});
  if (done.ok()) done = writeArchive(staging, name, out, format);
  (void)removeTree(staging);
  return done.ok() ? 0 : fail(done.error().description);
}

int sign(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != "--key") return usage();
  auto key = loadKey(args[1]);
  if (!key.ok()) return fail(key.error().description);
  Status sealed = sealBundle(args[2], &key.value());
  return sealed.ok() ? 0 : fail(args[2] + ": " + sealed.error().description);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  if (argc < 2) return usage();
  std::string verb = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "keygen") return keygen(args);
  if (verb == "trusted-keys") return trustedKeys(args);
  if (verb == "sign") return sign(args);
  if (verb == "image") return package(args, false);
  if (verb == "code-zip") return package(args, true);
  return usage();
}
