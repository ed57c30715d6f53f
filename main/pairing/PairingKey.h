#pragma once

#include "pairing/KeyStore.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellisto {

// The installation's pairing key: 32 random bytes made on first need and kept in the user's
// keyring for good. It is the TLS pre-shared key, the key of a folder's source identifier, and,
// as the pairing code, what the user hands to the receiving app.
namespace PairingKey {

    inline constexpr std::size_t byteCount = 32;
    inline constexpr std::size_t codeLength = 43;

    // The item's service when the application has no identifier of its own.
    inline constexpr std::string_view defaultService = "com.quenmoor.vellisto.mac-transfer";
    inline constexpr std::string_view account = "vellisto-folder-transfer-v1";

    // What the receiving app scans: this prefix followed directly by the code.
    inline constexpr std::string_view linkPrefix = "vellisto-transfer://pair/";

    // Fills its buffer with cryptographically secure random bytes or throws.
    using RandomSource = std::function<void(std::span<std::uint8_t>)>;

    // The key stored in the user's keyring (the Secret Service) under `applicationIdentifier`
    // (empty: defaultService), created and stored if there is none. Throws KeyringError.
    // Synchronous: it may wait for the keyring, or for the user to unlock it. The key is kept out
    // of core dumps and wiped when released, like every copy of it made here.
    SecretBytes loadOrCreate(std::string_view applicationIdentifier = {});

    // The same over any store. A stored value of another length than 32 bytes is an error and is
    // left in place. When another process stores its key first, that key is adopted.
    SecretBytes loadOrCreate(
        KeyStore& store, std::string_view applicationIdentifier = {}, const RandomSource& random = {});

    // The pairing code: the key in base64url (RFC 4648 section 5) without padding; 43 characters
    // for a 32-byte key. Pure and never fails.
    std::string code(std::span<const std::uint8_t> key);

    // The pairing link for a code.
    std::string link(std::string_view code);

    // The item's identifying attributes.
    KeyQuery query(std::string_view applicationIdentifier = {});

    // The stored key, or KeyringError: notFound when nothing is stored, unavailable for every
    // other failure, including a stored value that is not exactly 32 bytes.
    SecretBytes load(KeyStore& store, const KeyQuery& query);

} // namespace PairingKey

} // namespace vellisto
