/*
 * Encodes the link PairingKey builds from a code as QR.
 */
#include "controller/PairingQrCode.h"

#include "pairing/PairingKey.h"

namespace vellisto {

QrCode pairingQrCode(std::string_view code)
{
    return QrCode(PairingKey::link(code));
}

} // namespace vellisto
