#pragma once

#include "platform/LocalizedError.h"

namespace vellisto {

// Why the pairing key could not be had. Every case reads the same to the user: the keyring
// cannot be used for pairing.
class KeyringError : public LocalizedError {
public:
    enum class Kind {
        notFound,
        alreadyExists,
        unavailable,
    };

    explicit KeyringError(Kind kind);

    const Kind kind;
};

} // namespace vellisto
