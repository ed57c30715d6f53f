#pragma once

// What the command-line tools share in reading their arguments: the exit statuses, the version
// line, and one command's parser, which answers --help and --version by itself and turns every
// mistake into a usage error in the user's language.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill {

// The exit statuses the tools' help and manual pages give.
enum ExitStatus : int {
    done = 0,
    failed = 1, // the reason is on standard error
    usage = 2, // the command line is wrong; nothing was done
    declined = 3, // the device declined the transfer
    interrupted = 130, // stopped by SIGINT or SIGTERM
};

// "tarnquill-send (Tarnquill Sender) 0.1.0": the first line of --version.
std::string versionLine(std::string_view program);

// `text` with its first %s replaced by `value`.
std::string filled(std::string text, std::string_view value);

// Prints "NAME: MESSAGE" and the hint at NAME's help on standard error; returns the usage status.
int usageError(std::string_view name, std::string_view message);

// The command line of one program or command. `name` is what the user typed to reach it
// ("tarnquill-send send"); `help` is its --help text, already in the user's language, whose
// first line is the one-line usage. Define the options on `app()`, then `parse`.
class CommandLine {
public:
    CommandLine(std::string name, std::string help);

    CLI::App& app() { return app_; }
    const std::string& name() const { return name_; }

    // Reads `arguments` (those after the name). None when the command is to run; otherwise the
    // exit status, after --help or --version was answered on standard output or a usage error
    // was reported on standard error.
    std::optional<int> parse(const std::vector<std::string>& arguments);

    // A usage error found after parsing ("\"x\" is not HOST:PORT."), reported the same way.
    int error(std::string_view message) const { return usageError(name_, message); }

    // A required argument is missing: the one-line usage and the hint.
    int missing() const;

private:
    std::string name_;
    std::string help_;
    CLI::App app_;
};

} // namespace tarnquill
