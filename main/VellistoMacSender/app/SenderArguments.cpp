/*
 * Strips the language switches first, so that the two tests on the result still match when the
 * command line carried them as well.
 */
#include "SenderArguments.h"

namespace vellisto {

std::vector<std::string> senderArguments(int argc, const char* const* argv)
{
    std::vector<std::string> kept;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-AppleLanguages" || argument == "-AppleLocale") {
            ++i; // its value goes with it
            continue;
        }
        kept.push_back(std::move(argument));
    }
    return kept;
}

bool isInstallFinderActionOnly(const std::vector<std::string>& arguments)
{
    // The exact count matters: the switch with anything beside it, even itself repeated, does not
    // match.
    return arguments.size() == 1 && arguments.front() == "--install-finder-action";
}

bool isUninstallFinderActionOnly(const std::vector<std::string>& arguments)
{
    return arguments.size() == 1 && arguments.front() == "--uninstall-finder-action";
}

} // namespace vellisto
