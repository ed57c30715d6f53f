#pragma once

#include "pairing/KeyStore.h"

#include <filesystem>

namespace vellisto {

// The user's keyring through the Secret Service on the session bus (libsecret). An item is
// identified by the attributes "service" and "account" alone and holds its value as a binary
// secret in the default collection. No service on the bus, a locked keyring that stays locked,
// and every other failure read as `unavailable`. Stored values are never changed or removed.
class SecretServiceStore final : public KeyStore {
public:
    // `lockFile` serialises adding between this user's processes; by default a file in
    // $XDG_RUNTIME_DIR, or in the user's cache folder where there is no runtime folder.
    explicit SecretServiceStore(std::filesystem::path lockFile = defaultLockFile());

    Lookup load(const KeyQuery& query) override;
    Status add(const KeyQuery& query, std::span<const std::uint8_t> value) override;

    // Empty when neither folder can be named.
    static std::filesystem::path defaultLockFile();

private:
    std::filesystem::path lockFile_;
};

} // namespace vellisto
