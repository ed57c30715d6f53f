#pragma once

// One command's parser over CLI11: it answers --help and --version by itself and turns every
// mistake into a usage error in the user's language.
#include "Usage.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnquill {

// The command line of one command. `name` is what the user typed to reach it ("tarnquill-send
// send"); `help` is its --help text, already in the user's language, whose first line is the
// one-line usage. Define the options on `app()`, then `parse`.
class CommandLine {
public:
    CommandLine(std::string name, std::string help);

    CLI::App& app() { return app_; }

    // An option with a value that may be left out: after `parse`, `value` holds what was given, or
    // nothing when the option was not.
    void addOptional(const std::string& name, std::optional<std::string>& value);

    // Reads `arguments` (those after the name). None when the command is to run; otherwise the
    // exit status, after --help or --version was answered on standard output or a usage error
    // was reported on standard error.
    std::optional<int> parse(const std::vector<std::string>& arguments);

    // A usage error found after parsing ("\"x\" is not HOST:PORT."), reported the same way.
    int error(std::string_view message) const { return usageError(name_, message); }

    // A required argument is missing: the one-line usage and the hint.
    int missing() const { return missingArgument(name_, help_); }

private:
    std::string name_;
    std::string help_;
    CLI::App app_;
    std::vector<std::pair<CLI::Option*, std::optional<std::string>*>> optionals_;
};

} // namespace tarnquill
