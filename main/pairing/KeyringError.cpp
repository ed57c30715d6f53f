/*
 * Gives every kind the same localized message, so callers distinguish failures by kind.
 */
#include "pairing/KeyringError.h"

#include "platform/Localization.h"

namespace vellisto {

KeyringError::KeyringError(Kind errorKind)
    : LocalizedError(localized("The keyring isn’t available for connecting to Tarnquill."))
    , kind(errorKind)
{
}

} // namespace vellisto
