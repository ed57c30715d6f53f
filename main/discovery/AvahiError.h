#pragma once

#include "platform/LocalizedError.h"

#include <system_error>

namespace vellisto {

// No avahi-daemon answers on the system bus, so nothing on the local network can be found or
// announced. Its description tells the user so plainly, in the "Sender" table.
class AvahiUnavailableError : public LocalizedError {
public:
    AvahiUnavailableError();
};

// The English text of AvahiUnavailableError, looked up in the "Sender" table.
std::string avahiUnavailableText();

// Avahi's error numbers (AVAHI_ERR_*, all negative) as error codes. The codes that mean the
// daemon cannot be reached read as avahiUnavailableText().
const std::error_category& avahiCategory() noexcept;
std::error_code makeAvahiError(int avahiError) noexcept;

// True for the avahi error numbers that mean no daemon is reachable (not running, no system
// bus, or the daemon went away).
bool isAvahiUnavailable(int avahiError) noexcept;

// Throws AvahiUnavailableError for those numbers and std::system_error otherwise.
[[noreturn]] void throwAvahiError(int avahiError, const char* what);

} // namespace vellisto
