/*
 * Both constructors hand the localized text to the base first, so what() is ready when `message`
 * copies it.
 */
#include "platform/TransferError.h"

#include "platform/Localization.h"

namespace vellisto {

TransferError::TransferError(std::string_view text) : LocalizedError(localized(text)), message(what()) { }

TransferError::TransferError(std::string_view text, FailureSubject about)
    : LocalizedError(localized(text))
    , message(what())
    , subject(std::move(about))
{
}

} // namespace vellisto
