// The seal of a bundle: a file in Contents/ that lists every other folder,
// file and link of the bundle (files with size, SHA-256 and executable bit,
// links with their target), optionally signed with Ed25519.
//
// Text form, one entry a line, sorted by path bytes, each line ending in a
// line break:
//   vobbin-seal 1
//   d <path>
//   f <x|-> <size> <sha256> <path>
//   l <path> <target>
//   s ed25519 <public key hex> <signature hex>      (last, when signed)
// Paths and targets keep the bytes 0x21-0x7E except "%"; every other byte is
// written %XX (upper-case hex). The signature covers every byte before the
// "s" line. A seal is accepted only in exactly this form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "status.h"

namespace vobbin::tools {

inline constexpr const char* kSealPath = "Contents/CodeSeal";

struct SealEntry {
  enum class Kind { Folder, File, Link };
  Kind kind = Kind::File;
  std::string path;  // relative to the bundle folder, "/"-separated
  uint64_t size = 0;
  bool executable = false;  // owner execute bit
  std::string sha256;       // lower-case hex
  std::string linkTarget;
  bool operator==(const SealEntry&) const = default;
};

struct SealSignature {
  PublicKey publicKey;    // raw, 32 bytes
  std::string signature;  // raw, 64 bytes
};

struct Seal {
  std::vector<SealEntry> entries;
  std::optional<SealSignature> signature;
};

// Lists the bundle's tree as a seal would, hashing every file. Refuses a
// special file (device, fifo, socket), a setuid or setgid bit and a link
// that leaves the bundle. The bundle folder itself may not be a link.
Result<std::vector<SealEntry>> scanBundle(const std::string& bundlePath);

// The signed part: header and entries.
std::string sealBody(const std::vector<SealEntry>& entries);
std::string serializeSeal(const Seal& seal);
Result<Seal> parseSeal(std::string_view text);

// Scans the bundle and writes its seal, signed with `key` when given
// (ad hoc otherwise), replacing any earlier seal atomically.
Status sealBundle(const std::string& bundlePath, const SigningKey* key);

struct VerifyOptions {
  // When set, the seal must be signed by one of these keys.
  std::optional<std::vector<PublicKey>> trustedKeys;
  // When set, Contents/Info.plist's CFBundleShortVersionString must be newer.
  std::optional<std::string> newerThan;
};

// The tree matches the seal exactly (nothing added, missing or changed, no
// special file, setuid bit or link leaving the bundle), a signature present
// is valid, and the options hold.
Status verifyBundle(const std::string& bundlePath, const VerifyOptions& options);

}  // namespace vobbin::tools
