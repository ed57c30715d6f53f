#pragma once

#include "platform/SecretMemory.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vellisto {

// Identifies the one stored item: the application's identifier and a fixed account name.
struct KeyQuery {
    std::string service;
    std::string account;

    bool operator==(const KeyQuery&) const = default;
};

// The place where the installation's secret lives (the user's keyring, or a substitute in
// tests). It keeps at most one value per query and tells apart exactly the outcomes its callers
// act on; every other failure is `unavailable`.
class KeyStore {
public:
    enum class Status {
        success, // the value was found, or stored
        notFound, // nothing is stored for the query
        duplicate, // add: a value is already stored for the query and was left as it is
        unavailable, // the store cannot be used, or refused
    };

    struct Lookup {
        Status status = Status::unavailable;
        SecretBytes bytes; // only with success; any length, exactly as stored
    };

    virtual ~KeyStore() = default;

    // The stored value for `query`.
    virtual Lookup load(const KeyQuery& query) = 0;

    // Stores `value` for `query` unless a value is already stored; never replaces one.
    virtual Status add(const KeyQuery& query, std::span<const std::uint8_t> value) = 0;
};

} // namespace vellisto
