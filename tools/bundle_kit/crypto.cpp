/*
 * Wraps OpenSSL for signing and checking messages with Ed25519, moving keys between PEM and raw
 * bytes, and hashing with SHA-256. A SigningKey holds the private key behind a shared pointer; its
 * public half leaves as a raw byte string, the form that verifySignature and publicKeyPem take and
 * parsePublicKeysPem returns. Reading PEM, failed signing and verifying empty OpenSSL's per-thread
 * error queue, so that their errors do not show up in later, unrelated calls.
 */
#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>

namespace vobbin::tools {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kMaxKeysPerFile = 64;

// Takes ownership of key. A null key is allowed, because EVP_PKEY_free ignores null; the result
// then tests false.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

Result<SigningKey> SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return toolError("cannot make an Ed25519 key");
  return SigningKey(owned(key));
}

Result<SigningKey> SigningKey::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (key == nullptr) return toolError("not a PEM private key");
  // PEM can hold other key types, such as RSA. key has no owner yet, so this path frees it by
  // hand.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return toolError("the private key is not an Ed25519 key");
  }
  return SigningKey(owned(key));
}

PublicKey SigningKey::publicKey() const {
  std::string raw(kKeySize, '\0');
  size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
  raw.resize(size);
  return raw;
}

std::string SigningKey::privatePem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string SigningKey::publicPem() const { return publicKeyPem(publicKey()); }

Result<std::string> SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(kSignatureSize, '\0');
  size_t size = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and it works only in one
  // shot: EVP_DigestSign gets the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != kSignatureSize) {
    ERR_clear_error();
    return toolError("signing failed");
  }
  return signature;
}

Result<std::vector<PublicKey>> parsePublicKeysPem(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kPublicBegin = "-----BEGIN PUBLIC KEY-----";
  static constexpr std::string_view kPublicEnd = "-----END PUBLIC KEY-----";
  std::vector<PublicKey> keys;
  // Searches for any BEGIN marker, not only the public one, so that a private key or certificate
  // in the file is an error rather than skipped. Text between blocks is ignored, and repeated keys
  // stay repeated.
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    if (pem.substr(at, kPublicBegin.size()) != kPublicBegin) return toolError("the key file holds something other than public keys");
    size_t end = pem.find(kPublicEnd, at);
    if (end == std::string_view::npos) return toolError("a public key in the key file is cut off");
    end += kPublicEnd.size();
    std::string_view block = pem.substr(at, end - at);
    // Moves past this block's END line, so the next search finds the following block and the loop
    // advances.
    at = end;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                  BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    if (key == nullptr) return toolError("a public key in the key file cannot be read");
    auto holder = owned(key);
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return toolError("a key in the key file is not an Ed25519 key");
    std::string raw(kKeySize, '\0');
    size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 || size != kKeySize) {
      return toolError("a public key in the key file cannot be read");
    }
    keys.push_back(std::move(raw));
    // Checked after adding, so 64 keys pass and the 65th fails.
    if (keys.size() > kMaxKeysPerFile) return toolError("too many keys in the key file");
  }
  if (keys.empty()) return toolError("the key file holds no public key");
  return keys;
}

std::string publicKeyPem(const PublicKey& key) {
  auto pkey = owned(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  // OpenSSL refuses a raw key of the wrong length, which gives an empty string here.
  if (!pkey) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), pkey.get());
  return bioText(bio.get());
}

bool verifySignature(const PublicKey& key, std::string_view message, std::string_view signature) {
  // Wrong lengths, unusable keys and wrong signatures all give the same false.
  if (key.size() != kKeySize || signature.size() != kSignatureSize) return false;
  auto pkey = owned(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool good = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return good;
}

// Keeps OpenSSL's digest context out of the header.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr); }
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(state_->ctx.get(), data, size); }

// Ends the hash: update and finishHex must not be called on this object afterwards. The 32 digest
// bytes become 64 characters.
std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest, &size);
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127; 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Upper-case digits and odd lengths are refused, while empty input gives an empty string. "a7"
// decodes to the byte 10 * 16 + 7 = 167.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace vobbin::tools
