#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vellisto {

// Fills `bytes` from the operating system's cryptographic random source (OpenSSL RAND_bytes).
// Throws std::runtime_error if no random bytes can be had.
void randomBytes(std::span<std::uint8_t> bytes);

// A new random (version 4) UUID in the canonical upper-case form,
// e.g. "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
std::string randomUUID();

} // namespace vellisto
