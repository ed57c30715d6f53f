#pragma once

#include "platform/LocalizedError.h"

#include <string>
#include <string_view>

namespace vellisto {

// A failure the user must read. The text given is looked up in the default localisation table
// when the error is made, so `message` is already what the user sees.
class TransferError : public LocalizedError {
public:
    explicit TransferError(std::string_view text);

    const std::string message;
};

} // namespace vellisto
