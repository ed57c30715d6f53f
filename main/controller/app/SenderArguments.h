#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellisto {

// The program's own arguments: the process arguments without the program path, with the
// "-AppleLanguages" and "-AppleLocale" switches and their values taken out (a switch given last
// goes alone).
std::vector<std::string> senderArguments(int argc, const char* const* argv);

// The toolkit's own options taken out: those the application object reads (-platform NAME,
// -style NAME, -reverse, …, with one dash or two, a value after a space or "=") and those of the
// X11 platform (-display NAME, -title TEXT, -nograb, …), which another platform leaves in place.
// Lets the command line be read before there is an application object, and after it on every
// platform alike.
std::vector<std::string> withoutToolkitOptions(const std::vector<std::string>& arguments);

// An option that runs on its own, without any window ("--install-file-manager-entries"): it counts
// only as the one argument; with others it is passed on to the controller like any of them.
struct StandaloneAction {
    std::string_view name; // without the dashes
    std::string_view description; // a key of the sender table, for --help
    std::string_view alias = {}; // an earlier name that does the same, without the dashes; or none
};

// What the command line asks of the program.
struct SenderCommandLine {
    enum class Kind {
        launch, // open the window and hand the controller `launch`
        help, // print `text` on standard output
        version, // the same
        action, // run the standalone action `action`
        usageError, // print `text` on standard error; nothing else happens
    };
    Kind kind = Kind::launch;
    std::vector<std::string> launch;
    std::string action; // the action's name, also when its alias was given
    std::string text;
};

// Reads the program's arguments, with the locale switches and the toolkit's options already out:
// -h/--help and -V/--version answered, an unknown option refused, "--local-network" and one path
// handed on, a standalone action alone run. Texts in the user's language.
SenderCommandLine readCommandLine(const std::vector<std::string>& arguments, std::span<const StandaloneAction> actions);

} // namespace vellisto
