#pragma once

#include "pairing/QrCode.h"

#include <string_view>

namespace vellisto {

// The QR code of the pairing link for `code`, which the phone scans to pair: the window draws it
// and the command line prints it. Throws std::system_error when it cannot be encoded.
QrCode pairingQrCode(std::string_view code);

} // namespace vellisto
