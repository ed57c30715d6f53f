/*
 * Turns keys of the sender table into finished texts. formatSenderText walks the format once from
 * left to right, copies plain characters and hands each parsed directive to appendArgument, which
 * checks the argument's type at run time. What has been inserted is not scanned again, so a
 * percent sign inside an argument stays literal. Calls share no state here.
 */
#include "controller/SenderText.h"

#include "platform/Localization.h"

#include <vector>

namespace vellisto {

namespace {

    // Appends the value of `argument` as the directive `conversion` asks ('@' or an integer).
    bool appendArgument(std::string& out, char conversion, const SenderTextArgument& argument)
    {
        if (conversion == '@') {
            if (const auto* text = std::get_if<std::string>(&argument)) {
                out += *text;
                return true;
            }
            return false;
        }
        if (const auto* number = std::get_if<std::int64_t>(&argument)) {
            out += std::to_string(*number);
            return true;
        }
        return false;
    }

} // namespace

std::string formatSenderText(std::string_view format, std::initializer_list<SenderTextArgument> arguments)
{
    const std::vector<SenderTextArgument> values(arguments);
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0; // the argument a non-positional directive takes
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[n$](@|d|ld|lld)
        std::size_t j = i + 1;
        std::size_t position = 0;
        std::size_t digits = j;
        while (digits < format.size() && format[digits] >= '0' && format[digits] <= '9')
            ++digits;
        // Digits are a position only when '$' follows them. "%2$@" gives position 2 and moves j to
        // the '@'; in "%5d" j stays on the '5', no conversion is found, and the text passes
        // through unchanged.
        bool positional = digits > j && digits < format.size() && format[digits] == '$';
        if (positional) {
            for (std::size_t k = j; k < digits; ++k)
                position = position * 10 + static_cast<std::size_t>(format[k] - '0');
            j = digits + 1;
        }
        char conversion = 0;
        std::size_t end = j;
        if (end < format.size() && format[end] == '@') {
            conversion = '@';
            ++end;
        } else {
            while (end < format.size() && format[end] == 'l' && end - j < 2)
                ++end;
            if (end < format.size() && (format[end] == 'd' || format[end] == 'i')) {
                conversion = 'd';
                ++end;
            }
        }
        std::size_t index = positional ? position - 1 : next;
        // The tests run left to right, so values[index] is read only for an index in range.
        // Position 0 would wrap around in the subtraction above and is refused here.
        if (conversion == 0 || (positional && position == 0) || index >= values.size()
            || !appendArgument(out, conversion, values[index])) {
            // Not a directive this table uses, or nothing to fill it with: keep it as written.
            out.append(format.substr(i, (conversion == 0 ? j : end) - i));
            // `next` does not advance for a directive kept as written: "%d %@" with the one
            // argument "a" gives "%d a".
            i = conversion == 0 ? j : end;
            continue;
        }
        if (!positional)
            ++next;
        i = end;
    }
    return out;
}

std::string senderText(std::string_view key)
{
    return localized(key, LocalizationTable::sender);
}

TransferError senderError(std::string_view key)
{
    return TransferError(senderText(key));
}

std::string senderText(std::string_view key, std::initializer_list<SenderTextArgument> arguments)
{
    return formatSenderText(localized(key, LocalizationTable::sender), arguments);
}

} // namespace vellisto
