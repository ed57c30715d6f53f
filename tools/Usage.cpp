/*
 * Formats and prints command-line messages, pairing each with the exit status to return; both
 * error printers end with the same localized hint, built through `filled`.
 */
#include "Usage.h"

#include "platform/Localization.h"

#include <cstdio>

namespace tarnquill {

namespace {

    constexpr auto sender = vellisto::LocalizationTable::sender;

    std::string hint(std::string_view name)
    {
        // TRANSLATORS: the second line of every usage error of the programs; %s is the command
        // ("tarnquill-send send").
        return filled(vellisto::localized("Try '%s --help'.", sender), name);
    }

} // namespace

std::string versionLine(std::string_view program)
{
    return std::string(program) + " (Tarnquill Sender) " + VELLISTO_VERSION;
}

std::string filled(std::string text, std::string_view value)
{
    // Without a %s the text comes back unchanged; a %s inside `value` is not filled in turn.
    if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

int usageError(std::string_view name, std::string_view message)
{
    // A string_view need not end in a null byte, so each length is passed as the precision.
    std::fprintf(stderr, "%.*s: %.*s\n%s\n", static_cast<int>(name.size()), name.data(),
        static_cast<int>(message.size()), message.data(), hint(name).c_str());
    return ExitStatus::usage;
}

int missingArgument(std::string_view name, std::string_view help)
{
    // Help without a newline is taken whole, since `find` then gives npos.
    const std::string_view usage = help.substr(0, help.find('\n'));
    std::fprintf(stderr, "%.*s\n%s\n", static_cast<int>(usage.size()), usage.data(), hint(name).c_str());
    return ExitStatus::usage;
}

int printed(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Buffered output may fail only at the flush; `ferror` also catches an earlier failed write.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? ExitStatus::done : ExitStatus::failed;
}

} // namespace tarnquill
