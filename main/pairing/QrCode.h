#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellisto {

// A QR code as its square matrix of modules (libqrencode, byte mode, error correction level M).
// Drawing it is up to the caller; no quiet zone is included.
class QrCode {
public:
    // Throws std::system_error when the text cannot be encoded (too long, out of memory).
    explicit QrCode(std::string_view text);

    int size() const noexcept { return size_; }
    // Out-of-range coordinates are light, which is what the quiet zone around a code needs.
    bool isDark(int x, int y) const noexcept;

private:
    int size_ = 0;
    std::vector<bool> modules_;
};

// The recommended quiet zone around a code, in modules.
inline constexpr int qrQuietZone = 4;

// Draws `code` for a text terminal with a quiet zone: one character cell holds two modules one
// above the other, drawn with the Unicode half blocks. With `colours`, every line sets black on
// white explicitly, so the code reads the same on dark and light terminal themes; without, a
// full block stands for two dark modules and the terminal is assumed to show dark on light.
std::string terminalText(const QrCode& code, bool colours);

} // namespace vellisto
