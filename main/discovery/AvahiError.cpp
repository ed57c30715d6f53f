/*
 * Turns avahi error numbers into error codes and exceptions. Both the category's message and
 * throwAvahiError ask isAvahiUnavailable first, so an unreachable daemon reads the same either
 * way, while other numbers keep avahi's own wording.
 */
#include "discovery/AvahiError.h"

#include "platform/Localization.h"

#include <avahi-common/error.h>

namespace vellisto {

std::string avahiUnavailableText()
{
    return localized("Cannot look for devices on the local network: the avahi-daemon service is not running on "
                     "this computer. Start avahi-daemon and try again.",
        LocalizationTable::sender);
}

AvahiUnavailableError::AvahiUnavailableError() : LocalizedError(avahiUnavailableText()) { }

bool isAvahiUnavailable(int avahiError) noexcept
{
    return avahiError == AVAHI_ERR_NO_DAEMON || avahiError == AVAHI_ERR_DBUS_ERROR
        || avahiError == AVAHI_ERR_DISCONNECTED;
}

namespace {

    class AvahiCategory final : public std::error_category {
    public:
        const char* name() const noexcept override { return "avahi"; }
        std::string message(int code) const override
        {
            if (isAvahiUnavailable(code))
                return avahiUnavailableText();
            return avahi_strerror(code);
        }
    };

} // namespace

const std::error_category& avahiCategory() noexcept
{
    // Error codes compare categories by address, so every caller must get this one object.
    static const AvahiCategory category;
    return category;
}

std::error_code makeAvahiError(int avahiError) noexcept
{
    return { avahiError, avahiCategory() };
}

void throwAvahiError(int avahiError, const char* what)
{
    // AVAHI_ERR_DISCONNECTED, for example, loses its number and `what` here; AVAHI_ERR_FAILURE
    // keeps both in the system_error.
    if (isAvahiUnavailable(avahiError))
        throw AvahiUnavailableError();
    throw std::system_error(makeAvahiError(avahiError), what);
}

} // namespace vellisto
