// The digest check of a finished package, before it is installed
// (package_install.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "updater/app_updater.h"

namespace vobbin::updater {

namespace {

// Reading in pieces of 1 MiB keeps memory use independent of the package size.
constexpr size_t kDigestReadSize = 1u << 20;

Error posixError(int err) { return Error{kPosixDomain, err, systemErrorText(err)}; }

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

struct ReadHandle {
  int fd;
  ~ReadHandle() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Returns 64 lowercase hex digits. verifyAndInstall compares them as plain text, so the expected
// digest must be lowercase too. With O_NOFOLLOW, opening fails when the path itself is a symbolic
// link.
Result<std::string> AppUpdater::sha256Hex(const std::string& path) {
  ReadHandle file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return posixError(errno);
  (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) return posixError(ENOMEM);
  std::vector<unsigned char> buffer(kDigestReadSize);
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal has consumed nothing and is simply repeated.
      if (errno == EINTR) continue;
      return posixError(errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(digest.ctx, buffer.data(), static_cast<size_t>(n)) != 1) return posixError(EIO);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.ctx, out, &length) != 1) return posixError(EIO);
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0x3f gives "3f".
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

// Sets the state at once, then hashes on a global queue so that a large file does not hold up the
// caller; results return through postMain. The weak pointer lets the updater go away before the
// work starts, in which case nothing happens.
void AppUpdater::verifyAndInstall(const std::string& path, const UpdateInfo& info) {
  status_ = "verifying";
  errorMessage_.clear();
  message_ = text::kVerifying;
  emitState();
  std::weak_ptr<AppUpdater> weak = weak_from_this();
  deps_.dispatch.global(platform::QualityOfService::UserInitiated).async([weak, path, info] {
    auto self = weak.lock();
    if (!self) return;
    if (!info.sha256.empty()) {
      auto digest = sha256Hex(path);
      if (!digest.ok()) {
        return self->postMain([text = digest.error().description](AppUpdater& updater) {
          updater.setError(text);
        });
      }
      // On a mismatch the file is deleted, so its bytes are not used again. A read error above
      // leaves it in place, since it says nothing about the contents.
      if (digest.value() != info.sha256) {
        (void)removeFile(path);
        return self->postMain([](AppUpdater& updater) { updater.setError(text::kDigestMismatch); });
      }
    }
    self->installAcceptedPackage(path, info);
  });
}

}  // namespace vobbin::updater
