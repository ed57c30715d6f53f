/*
 * Gives every kind of keyring failure one localized message, leaving only kind to differ.
 */
#include "pairing/KeychainError.h"

#include "platform/Localization.h"

namespace vellisto {

KeychainError::KeychainError(Kind errorKind)
    : LocalizedError(localized("Связка ключей недоступна для подключения Tarnquill."))
    , kind(errorKind)
{
}

} // namespace vellisto
