/*
 * Records the folders, files and links of a bundle in a canonical text, the seal, and later checks
 * the tree against it. Scanner walks the tree through folder descriptors and its entries are
 * sorted by path; sealBundle writes them out, signed when a key is given. verifyBundle parses the
 * seal, checks signature and trusted keys before it hashes the files, then compares the sealed and
 * found lists. The signature covers sealBody, the text without the signature line, so signing and
 * verifying must build the same bytes.
 */
#include "seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "fs_tree.h"
#include "plist_file.h"
#include "version.h"

namespace vobbin::tools {

namespace {

constexpr std::string_view kHeader = "vobbin-seal 1\n";
constexpr size_t kMaxSealBytes = 64 * 1024 * 1024;
constexpr size_t kMaxEntries = 1'000'000;
// Bounds the recursion of scanFolder, which holds one more folder descriptor open at each level.
constexpr size_t kMaxDepth = 128;
constexpr size_t kHashBuffer = 256 * 1024;

// ---- text form ----

bool keptAsIs(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; }

// Spaces separate fields, newlines end entries and "%" starts an escape, so these bytes may not
// appear raw in a path. "a b" becomes "a%20b".
void appendEncoded(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // As unsigned char, c >> 4 stays within 0 to 15; a negative char would index outside kDigits.
  for (unsigned char c : bytes) {
    if (keptAsIs(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
}

// Reverses appendEncoded and refuses raw bytes that it would have escaped. A needless escape such
// as "%41" does decode, to "A", but then fails the canonical check in parseSeal.
std::optional<std::string> decodeField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      if (!keptAsIs(c)) return std::nullopt;
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Two characters must follow the "%": in "a%2", i is 1 and i + 2 equals the size 3, so the
    // field is refused.
    if (i + 2 >= field.size()) return std::nullopt;
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    int hi = hex(field[i + 1]), lo = hex(field[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Empty fields are kept, so a doubled space changes the field count and parseEntry refuses the
// line. An empty line still gives one empty field, which makes fields[0] valid there.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// A relative path of plain pieces: no empty piece, ".", ".." or outer "/".
bool isPlainPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  auto pieces = splitPath(path);
  // splitPath drops empty pieces, so "a//b" joins back as "a/b" and differs from the input.
  if (joinPieces(pieces, pieces.size()) != path) return false;
  return std::none_of(pieces.begin(), pieces.end(), [](const std::string& p) { return p == "." || p == ".."; });
}

// parseEntry reads these fields by position, so both must change together. An executable of 12
// bytes gives "f x 12", its digest and its path, separated by spaces.
void appendEntry(std::string& out, const SealEntry& entry) {
  switch (entry.kind) {
    case SealEntry::Kind::Folder:
      out += "d ";
      appendEncoded(out, entry.path);
      break;
    case SealEntry::Kind::File:
      out += entry.executable ? "f x " : "f - ";
      out += std::to_string(entry.size);
      out.push_back(' ');
      out += entry.sha256;
      out.push_back(' ');
      appendEncoded(out, entry.path);
      break;
    case SealEntry::Kind::Link:
      out += "l ";
      appendEncoded(out, entry.path);
      out.push_back(' ');
      appendEncoded(out, entry.linkTarget);
      break;
  }
  out.push_back('\n');
}

Result<SealEntry> parseEntry(std::string_view line) {
  auto fields = splitFields(line);
  SealEntry entry;
  std::optional<std::string> path;
  if (fields[0] == "d" && fields.size() == 2) {
    entry.kind = SealEntry::Kind::Folder;
    path = decodeField(fields[1]);
  } else if (fields[0] == "f" && fields.size() == 5) {
    entry.kind = SealEntry::Kind::File;
    if (fields[1] != "x" && fields[1] != "-") return toolError("seal: bad executable mark");
    entry.executable = fields[1] == "x";
    auto [end, err] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), entry.size);
    // The number must fill the whole field: for "12a" parsing stops at the "a" and end falls
    // short.
    if (fields[2].empty() || err != std::errc() || end != fields[2].data() + fields[2].size()) {
      return toolError("seal: bad size");
    }
    if (fields[3].size() != 64 || !fromHex(fields[3])) return toolError("seal: bad digest");
    entry.sha256 = std::string(fields[3]);
    path = decodeField(fields[4]);
  } else if (fields[0] == "l" && fields.size() == 3) {
    entry.kind = SealEntry::Kind::Link;
    path = decodeField(fields[1]);
    auto target = decodeField(fields[2]);
    // The target is not held to isPlainPath, because ".." is allowed in a link as long as
    // linkStaysInside accepts it during a scan.
    if (!target || target->empty()) return toolError("seal: bad link target");
    entry.linkTarget = std::move(*target);
  } else {
    return toolError("seal: unknown entry");
  }
  // The scan skips the seal file, so an entry for it could never match a found item.
  if (!path || !isPlainPath(*path) || *path == kSealPath) return toolError("seal: bad path");
  entry.path = std::move(*path);
  return entry;
}

// ---- the tree ----

class Scanner {
 public:
  // rootFd is borrowed and must stay open for the whole scan. One read buffer serves all files.
  explicit Scanner(int rootFd) : rootFd_(rootFd), buffer_(kHashBuffer) {}

  // `pieces` is the path of dirFd below the root. Each name is popped before its result is
  // checked, so the caller gets `pieces` back unchanged on failure too.
  Status scanFolder(int dirFd, std::vector<std::string>& pieces) {
    if (pieces.size() > kMaxDepth) return toolError(joinPieces(pieces, pieces.size()) + ": folders nested too deep");
    auto names = listFolder(dirFd, joinPieces(pieces, pieces.size()));
    if (!names.ok()) return names.error();
    for (const auto& name : names.value()) {
      pieces.push_back(name);
      Status one = scanEntry(dirFd, name, pieces);
      pieces.pop_back();
      if (!one.ok()) return one;
    }
    return {};
  }

  std::vector<SealEntry> take() { return std::move(entries_); }

 private:
  Status scanEntry(int dirFd, const std::string& name, std::vector<std::string>& pieces) {
    std::string rel = joinPieces(pieces, pieces.size());
    // The seal cannot contain its own hash, and sealBundle replaces this file after the scan.
    if (rel == kSealPath) return {};
    if (entries_.size() >= kMaxEntries) return toolError("too many entries in the bundle");
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return systemError(errno, rel);
    // A seal line has no field for these bits, so a bundle that carries them is refused instead of
    // being sealed without a record of them.
    if (st.st_mode & (S_ISUID | S_ISGID)) return toolError(rel + ": setuid or setgid bit");
    SealEntry entry;
    entry.path = rel;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = SealEntry::Kind::Folder;
      // The folder gets its own entry before its contents, so an empty folder that appears or
      // vanishes is noticed as well.
      entries_.push_back(std::move(entry));
      auto sub = openSubfolder(dirFd, name, rel);
      if (!sub.ok()) return sub.error();
      return scanFolder(sub.value().get(), pieces);
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
      if (n < 0) return systemError(errno, rel);
      // readlinkat cuts a long target without an error, so a result that fills the buffer may be
      // incomplete. The longest accepted target is 4095 bytes.
      if (n == 0 || static_cast<size_t>(n) >= target.size()) return toolError(rel + ": bad link");
      target.resize(static_cast<size_t>(n));
      // A relative target starts from the folder that holds the link, hence all pieces but the
      // last.
      std::vector<std::string> folder(pieces.begin(), pieces.end() - 1);
      if (!linkStaysInside(rootFd_, folder, target)) return toolError(rel + ": link leaves the bundle");
      entry.kind = SealEntry::Kind::Link;
      entry.linkTarget = std::move(target);
      entries_.push_back(std::move(entry));
      return {};
    }
    if (!S_ISREG(st.st_mode)) return toolError(rel + ": special file");
    entry.kind = SealEntry::Kind::File;
    // Only the owner's execute bit enters the seal; changes to the other permission bits do not
    // alter the entry.
    entry.executable = (st.st_mode & S_IXUSR) != 0;
    auto hashed = hashFile(dirFd, name, rel, entry);
    if (!hashed.ok()) return hashed;
    entries_.push_back(std::move(entry));
    return {};
  }

  Status hashFile(int dirFd, const std::string& name, const std::string& rel, SealEntry& entry) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return systemError(errno, rel);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return systemError(errno, rel);
    // The type is checked again on the open descriptor, since the name may have been replaced
    // after fstatat.
    if (!S_ISREG(st.st_mode)) return toolError(rel + ": special file");
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hash;
    // The size is counted from the bytes read, not taken from st_size, so size and digest describe
    // the same data.
    uint64_t size = 0;
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError(errno, rel);
      }
      if (n == 0) break;
      hash.update(buffer_.data(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
    }
    entry.size = size;
    entry.sha256 = hash.finishHex();
    return {};
  }

  int rootFd_;
  std::vector<char> buffer_;
  std::vector<SealEntry> entries_;
};

Result<UniqueFd> openBundle(const std::string& bundlePath) {
  struct stat st {};
  // openFolder follows links, so a bundle path that is itself a link has to be refused here.
  if (::lstat(bundlePath.c_str(), &st) != 0) return systemError(errno, bundlePath);
  if (!S_ISDIR(st.st_mode)) return toolError(bundlePath + ": not a bundle folder");
  return openFolder(bundlePath);
}

Result<std::vector<SealEntry>> scanOpenBundle(int rootFd) {
  Scanner scanner(rootFd);
  std::vector<std::string> pieces;
  Status scanned = scanner.scanFolder(rootFd, pieces);
  if (!scanned.ok()) return scanned.error();
  auto entries = scanner.take();
  // The walk order is not the byte order of whole paths: it yields "a", "a/b", "a-b", but "-"
  // sorts before "/". parseSeal and describeDifference both depend on the sorted order.
  std::sort(entries.begin(), entries.end(), [](const SealEntry& a, const SealEntry& b) { return a.path < b.path; });
  return entries;
}

// Walks both lists in step and reports the first difference, or an empty string for none. Both
// must be sorted by path: with "a", "c" sealed and "a", "b" found, "b" comes before "c" and is
// reported as not in the seal.
std::string describeDifference(const std::vector<SealEntry>& sealed, const std::vector<SealEntry>& found) {
  size_t i = 0, j = 0;
  while (i < sealed.size() || j < found.size()) {
    if (j == found.size() || (i < sealed.size() && sealed[i].path < found[j].path)) {
      return "sealed item missing: " + sealed[i].path;
    }
    if (i == sealed.size() || found[j].path < sealed[i].path) return "item not in the seal: " + found[j].path;
    if (!(sealed[i] == found[j])) return "item changed: " + found[j].path;
    ++i;
    ++j;
  }
  return {};
}

}  // namespace

std::string sealBody(const std::vector<SealEntry>& entries) {
  std::string out(kHeader);
  for (const auto& entry : entries) appendEntry(out, entry);
  return out;
}

std::string serializeSeal(const Seal& seal) {
  std::string out = sealBody(seal.entries);
  if (seal.signature) {
    out += "s ed25519 ";
    out += toHex(seal.signature->publicKey);
    out.push_back(' ');
    out += toHex(seal.signature->signature);
    out.push_back('\n');
  }
  return out;
}

Result<Seal> parseSeal(std::string_view text) {
  if (text.size() > kMaxSealBytes) return toolError("seal too large");
  if (!text.starts_with(kHeader)) return toolError("seal: unknown format");
  // A final newline guarantees that each find in the loop below succeeds, so end + 1 stays within
  // rest.
  if (text.back() != '\n') return toolError("seal: truncated");
  Seal seal;
  std::string_view rest = text.substr(kHeader.size());
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.starts_with("s ")) {
      auto fields = splitFields(line);
      // The signature line must be the last one, as anything after it would lie outside the signed
      // text.
      if (!rest.empty() || fields.size() != 4 || fields[1] != "ed25519") return toolError("seal: bad signature line");
      auto key = fromHex(fields[2]);
      auto signature = fromHex(fields[3]);
      // An ed25519 public key has 32 bytes and a signature 64.
      if (!key || key->size() != 32 || !signature || signature->size() != 64) {
        return toolError("seal: bad signature line");
      }
      seal.signature = SealSignature{std::move(*key), std::move(*signature)};
      break;
    }
    auto entry = parseEntry(line);
    if (!entry.ok()) return entry.error();
    // The order is strict, so a path listed twice is refused too.
    if (!seal.entries.empty() && !(seal.entries.back().path < entry.value().path)) {
      return toolError("seal: entries out of order");
    }
    seal.entries.push_back(std::move(entry.value()));
  }
  // Writing the parsed seal again must give the same bytes, so a size such as "007" is refused.
  // This lets verifyBundle rebuild the signed text from the entries.
  if (serializeSeal(seal) != text) return toolError("seal: not in canonical form");
  return seal;
}

Result<std::vector<SealEntry>> scanBundle(const std::string& bundlePath) {
  auto root = openBundle(bundlePath);
  if (!root.ok()) return root.error();
  return scanOpenBundle(root.value().get());
}

// A null key gives a seal without a signature line. Contents is opened before the scan, so a
// folder without it fails before any hashing.
Status sealBundle(const std::string& bundlePath, const SigningKey* key) {
  auto root = openBundle(bundlePath);
  if (!root.ok()) return root.error();
  auto contents = openSubfolder(root.value().get(), "Contents", bundlePath + "/Contents");
  if (!contents.ok()) return contents.error();
  auto entries = scanOpenBundle(root.value().get());
  if (!entries.ok()) return entries.error();
  Seal seal{std::move(entries.value()), std::nullopt};
  if (key != nullptr) {
    auto signature = key->sign(sealBody(seal.entries));
    if (!signature.ok()) return signature.error();
    seal.signature = SealSignature{key->publicKey(), std::move(signature.value())};
  }
  // Written last, so an error in scanning or signing leaves an existing seal untouched.
  return writeFileAtomicAt(contents.value().get(), "CodeSeal", serializeSeal(seal), 0644,
                           bundlePath + "/" + kSealPath);
}

Status verifyBundle(const std::string& bundlePath, const VerifyOptions& options) {
  auto root = openBundle(bundlePath);
  if (!root.ok()) return root.error();
  // The seal, the tree and Info.plist are all read through this descriptor, so they come from the
  // same folder even if the path is replaced meanwhile.
  int rootFd = root.value().get();
  auto text = readFileBelow(rootFd, kSealPath, kMaxSealBytes);
  if (!text.ok()) {
    if (text.error().code == ENOENT) return toolError("code object is not signed at all");
    return text.error();
  }
  auto seal = parseSeal(text.value());
  if (!seal.ok()) return seal.error();
  const auto& signature = seal.value().signature;
  // This only shows that the seal matches the key it carries; whether that key is accepted is
  // decided next.
  if (signature && !verifySignature(signature->publicKey, sealBody(seal.value().entries), signature->signature)) {
    return toolError("invalid signature (the seal was modified)");
  }
  // When no list is given, unsigned seals and unknown signers pass. An empty list refuses every
  // bundle.
  if (options.trustedKeys) {
    const auto& trusted = *options.trustedKeys;
    if (!signature) return toolError("not signed by a trusted key (ad hoc seal)");
    if (std::find(trusted.begin(), trusted.end(), signature->publicKey) == trusted.end()) {
      return toolError("not signed by a trusted key");
    }
  }
  auto found = scanOpenBundle(rootFd);
  if (!found.ok()) return found.error();
  std::string difference = describeDifference(seal.value().entries, found.value());
  if (!difference.empty()) return toolError(difference);
  // The version is read after the comparison, when Info.plist has already been checked against the
  // seal. A missing version counts as not newer.
  if (options.newerThan) {
    auto info = readFileBelow(rootFd, "Contents/Info.plist", kMaxPlistBytes);
    if (!info.ok()) return info.error();
    auto plist = parsePlist(info.value());
    if (!plist.ok()) return toolError("Contents/Info.plist: " + plist.error().description);
    auto version = dictString(static_cast<plist_t>(plist.value().get()), "CFBundleShortVersionString");
    if (!version || !isNewerVersion(*version, *options.newerThan)) {
      return toolError("version " + version.value_or("(none)") + " is not newer than " + *options.newerThan);
    }
  }
  return {};
}

}  // namespace vobbin::tools
