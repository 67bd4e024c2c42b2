#pragma once
#include <cstdint>

namespace Bootstrapper {

// The Ed25519 public key that every archive this program downloads and runs must be signed
// with; the build writes it from its release-key setting.
extern const uint8_t kReleasePublicKey[32];

}  // namespace Bootstrapper
