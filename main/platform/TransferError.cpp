#include "platform/TransferError.h"

#include "platform/Localization.h"

namespace vellisto {

TransferError::TransferError(std::string_view text) : LocalizedError(localized(text)), message(what()) { }

} // namespace vellisto
