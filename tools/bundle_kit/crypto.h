// Ed25519 keys and SHA-256 (OpenSSL).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vobbin::tools {

// A raw Ed25519 public key: 32 bytes.
using PublicKey = std::string;

class SigningKey {
 public:
  static Result<SigningKey> generate();
  // A PEM private key (PKCS #8) of type Ed25519.
  static Result<SigningKey> fromPem(std::string_view pem);

  PublicKey publicKey() const;
  std::string privatePem() const;
  std::string publicPem() const;
  // The 64-byte signature of `message`.
  Result<std::string> sign(std::string_view message) const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Every PEM public key in `pem`; fails when there is none, or one that is
// not Ed25519 or cannot be read.
Result<std::vector<PublicKey>> parsePublicKeysPem(std::string_view pem);
// The PEM form of a raw public key.
std::string publicKeyPem(const PublicKey& key);

bool verifySignature(const PublicKey& key, std::string_view message, std::string_view signature);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  // Lower-case hexadecimal digest.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string toHex(std::string_view bytes);
// Lower-case hexadecimal only; nullopt otherwise.
std::optional<std::string> fromHex(std::string_view hex);

}  // namespace vobbin::tools
