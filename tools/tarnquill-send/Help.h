#pragma once

// The help of tarnquill-send and of its commands, in the user's language, and the program's own
// reading of its command line: enough to answer --help, --version and an unknown command or
// option without loading the commands.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::send {

using Arguments = std::vector<std::string>;

std::string programHelp();
std::string scanHelp();
std::string offerHelp();
std::string packageHelp();
std::string pairHelp();
std::string sendHelp();
std::string devicesHelp();
std::string watchHelp();
std::string historyHelp();

// The help of the command `name`; none for a name that is no command.
std::optional<std::string> commandHelp(std::string_view name);

// The program's arguments (argv[0] left out). None when the command they name is to run (and
// reads the rest itself); otherwise the exit status, with the help, the version or the usage
// error said.
std::optional<int> readProgram(const Arguments& arguments);

} // namespace tarnquill::send
