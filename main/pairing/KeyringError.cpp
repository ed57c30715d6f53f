#include "pairing/KeyringError.h"

#include "platform/Localization.h"

namespace vellisto {

KeyringError::KeyringError(Kind errorKind)
    : LocalizedError(localized("Связка ключей недоступна для подключения Tarnquill."))
    , kind(errorKind)
{
}

} // namespace vellisto
