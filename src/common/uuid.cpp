/*
 * Makes random version 4 UUIDs as text, from the kernel's random source or, failing that, from
 * std::random_device.
 */
#include "common/uuid.h"

#include <cctype>
#include <cstdio>
#include <random>

#include <sys/random.h>

namespace vobbin {

namespace {

std::string randomUuid() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    // A short read goes round again for the rest, while an error ends the loop.
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled < sizeof bytes) {
    std::random_device device;
    // Refills all sixteen bytes, including those already read.
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the closing zero byte.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}

}  // namespace

std::string newLowercaseUuid() { return randomUuid(); }

std::string makeUuidString() {
  std::string text = randomUuid();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace vobbin
