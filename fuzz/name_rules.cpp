// The name rules and the canonical order on arbitrary bytes: never crash, and stay consistent
// (an order that is antisymmetric, equality that agrees with it, NFC that keeps valid names valid).
#include "platform/Unicode.h"
#include "selection/SourceFolder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool valid = vellisto::validComponent(input);
    if (valid) {
        const std::string composed = vellisto::unicode::nfc(input);
        if (!vellisto::unicode::isValidUtf8(composed))
            __builtin_trap();
    }

    // The input split at its first NUL byte (or in half) gives two names to compare.
    std::size_t cut = input.find('\0');
    if (cut == std::string_view::npos)
        cut = size / 2;
    const std::string_view a = input.substr(0, cut);
    const std::string_view b = input.substr(cut < size ? cut + 1 : cut);
    const int ab = vellisto::unicode::compareCanonical(a, b);
    const int ba = vellisto::unicode::compareCanonical(b, a);
    if (ab != -ba)
        __builtin_trap();
    if (vellisto::unicode::canonicallyEqual(a, b) != (ab == 0))
        __builtin_trap();
    if (vellisto::unicode::compareCanonical(a, a) != 0)
        __builtin_trap();
    return 0;
}
