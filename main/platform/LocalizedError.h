#pragma once

#include <stdexcept>
#include <string>

namespace vellisto {

// An error that carries its own user-facing, already localised description. Failure messages
// show such an error's description unchanged.
class LocalizedError : public std::runtime_error {
public:
    explicit LocalizedError(const std::string& description) : std::runtime_error(description) { }

    std::string errorDescription() const { return what(); }
};

} // namespace vellisto
