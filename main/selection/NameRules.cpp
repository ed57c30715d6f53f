#include "selection/SourceFolder.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vellisto {

namespace {

    // Whitespace as the name rules see it: the space separators (Zs) and the tab.
    bool isWhitespace(UChar32 c)
    {
        return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR;
    }

    // Control and format characters (Cc, Cf): invisible in a name and unsafe to show.
    bool isControl(UChar32 c)
    {
        auto type = u_charType(c);
        return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    }

} // namespace

bool validComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    if (name.size() > 255)
        return false;

    // Decode once; a name that is not UTF-8 cannot be offered to a receiver, so it fails here.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    bool onlyWhitespace = true;
    bool hasSlash = false;
    bool hasControl = false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = bytes[i];
        if (c < 0x80) {
            // ASCII, the common case, without a table lookup.
            ++i;
            if (c != ' ' && c != '\t')
                onlyWhitespace = false;
            if (c == '/')
                hasSlash = true;
            else if (c < 0x20 || c == 0x7F)
                hasControl = true;
            continue;
        }
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
        if (!isWhitespace(c))
            onlyWhitespace = false;
        if (c == U'/')
            hasSlash = true;
        else if (isControl(c))
            hasControl = true;
    }
    return !onlyWhitespace && !hasSlash && !hasControl;
}

} // namespace vellisto
