#pragma once

#include <string>
#include <vector>

namespace vellisto {

// The program's own arguments: the process arguments without the program path, with the
// "-AppleLanguages" and "-AppleLocale" switches and their values taken out (a switch given last
// goes alone).
std::vector<std::string> senderArguments(int argc, const char* const* argv);

// True when the arguments ask for nothing but installing the Finder action.
bool isInstallFinderActionOnly(const std::vector<std::string>& arguments);

// True when the arguments ask for nothing but removing the Finder action.
bool isUninstallFinderActionOnly(const std::vector<std::string>& arguments);

} // namespace vellisto
