/*
 * Encodes text into a square matrix of modules and renders that matrix as terminal lines. The
 * constructor copies libqrencode's result into modules_, so the library's object is freed as soon
 * as construction ends. terminalText reads the matrix through isDark alone and relies on its
 * "light" answer outside the matrix to draw the margin.
 */
#include "pairing/QrCode.h"

#include "platform/System.h"

#include <memory>
#include <qrencode.h>
#include <system_error>

namespace vellisto {

namespace {

    struct QRcodeFree {
        void operator()(QRcode* code) const noexcept { QRcode_free(code); }
    };

} // namespace

QrCode::QrCode(std::string_view text)
{
    // libqrencode tells why through errno (EINVAL, ERANGE for a text too long, ENOMEM).
    sys::clearErrno();
    std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(
        static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code)
        sys::throwErrno("QR code", EINVAL);
    size_ = code->width;
    modules_.resize(static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_));
    for (std::size_t i = 0; i < modules_.size(); ++i)
        modules_[i] = (code->data[i] & 1) != 0; // bit 0 is the module's colour
}

bool QrCode::isDark(int x, int y) const noexcept
{
    // Tested before the casts below, which would turn a negative coordinate into a huge index.
    if (x < 0 || y < 0 || x >= size_ || y >= size_)
        return false;
    // Rows lie one after another: at size 21, x = 2 and y = 1 give index 23.
    return modules_[static_cast<std::size_t>(y) * static_cast<std::size_t>(size_) + static_cast<std::size_t>(x)];
}

std::string terminalText(const QrCode& code, bool colours)
{
    // Black foreground on bright white; the reset keeps the colours from running past the line.
    constexpr std::string_view start = "\x1b[30;107m";
    constexpr std::string_view reset = "\x1b[0m";
    const int first = -qrQuietZone;
    const int end = code.size() + qrQuietZone;
    std::string text;
    // Each line takes two module rows. At size 21, y runs from -4 to 24, so 29 rows make 15 lines
    // and the last line has no lower row.
    for (int y = first; y < end; y += 2) {
        if (colours)
            text += start;
        for (int x = first; x < end; ++x) {
            const bool top = code.isDark(x, y);
            const bool bottom = y + 1 < end && code.isDark(x, y + 1);
            if (top && bottom)
                text += "█";
            else if (top)
                text += "▀";
            else if (bottom)
                text += "▄";
            else
                text += ' ';
        }
        if (colours)
            text += reset;
        text += '\n';
    }
    return text;
}

} // namespace vellisto
