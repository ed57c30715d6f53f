#pragma once

// The command line of tarnquill-send: the program's help, and each command's options. The
// program reads them by itself to answer --help, --version and usage errors without loading the
// commands; each command reads them again when it runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::send {

using Arguments = std::vector<std::string>;

struct ScanOptions {
    std::string path;
};

struct OfferOptions {
    std::string path;
    std::optional<std::string> keyHex; // "-": read from standard input
};

struct PackageOptions {
    std::string path;
    std::optional<std::string> output;
};

struct PairOptions {
    bool showCode = false;
};

struct SendOptions {
    std::string path;
    std::optional<std::string> to; // HOST:PORT, as given
    std::optional<std::string> device;
};

// Each reads its command's arguments, those after the command's name. None when the command is
// to run; otherwise its exit status, with --help or --version answered, or the usage error told.
std::optional<int> read(const Arguments& arguments, ScanOptions& options);
std::optional<int> read(const Arguments& arguments, OfferOptions& options);
std::optional<int> read(const Arguments& arguments, PackageOptions& options);
std::optional<int> read(const Arguments& arguments, PairOptions& options);
std::optional<int> read(const Arguments& arguments, SendOptions& options);

// The program's own help (tarnquill-send --help), in the user's language.
std::string programHelp();

// The help of the command `name`; none for a name that is no command.
std::optional<std::string> commandHelp(std::string_view name);

// Reads the arguments of the command `name` as the command will: none when it is to run,
// otherwise the exit status as above. Sets `known` to whether `name` is a command at all.
std::optional<int> check(std::string_view name, const Arguments& arguments, bool& known);

// The whole command line of the program (argv[0] left out). None when a command is to run,
// argv[0] of `arguments` naming it; otherwise the exit status, everything said.
std::optional<int> readProgram(const Arguments& arguments);

} // namespace tarnquill::send
