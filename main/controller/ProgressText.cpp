/*
 * Formats sizes and remaining time with integer arithmetic, settling the unit before the
 * translated text.
 */
#include "controller/ProgressText.h"

#include "controller/SenderText.h"

#include <array>

namespace vellisto {

std::string byteCount(std::int64_t bytes)
{
    if (bytes < 1000)
        return senderText("%ld B", { bytes });
    // TRANSLATORS: a size with one decimal: the whole part, the decimal, the unit's text.
    static constexpr std::array units { senderKey("%1$ld.%2$ld kB"), senderKey("%1$ld.%2$ld MB"),
        senderKey("%1$ld.%2$ld GB"), senderKey("%1$ld.%2$ld TB") };
    std::int64_t scale = 1000;
    std::size_t unit = 0;
    // Moves up a unit half a tenth early, so rounding doesn't reach 1000.0 kB: 999,949 gives 999.9
    // kB, 999,950 gives 1.0 MB.
    while (unit + 1 < units.size() && bytes >= scale * 1000 - scale / 20) {
        scale *= 1000;
        ++unit;
    }
    // Tenths, rounded to the nearest.
    const std::int64_t tenths = (bytes * 10 + scale / 2) / scale;
    return senderText(units[unit], { tenths / 10, tenths % 10 });
}

std::string timeLeft(std::int64_t seconds)
{
    if (seconds < 60)
        return senderText("About %ld s left", { seconds });
    // Rounding up comes before the hour test, so 3541 s becomes 60 minutes and reads 1 h 0 min.
    const std::int64_t minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return senderText("About %ld min left", { minutes });
    return senderText("About %1$ld h %2$ld min left", { minutes / 60, minutes % 60 });
}

} // namespace vellisto
