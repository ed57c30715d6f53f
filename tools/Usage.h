#pragma once

// What the command-line tools say alike about their command lines: the exit statuses, the
// version line and the form of a usage error. Free of the argument parser, so that a program can
// answer --help and --version before it loads anything else.
#include <string>
#include <string_view>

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

// Prints the one-line usage (the first line of `help`) and the hint at NAME's help on standard
// error, for a required argument that is missing; returns the usage status.
int missingArgument(std::string_view name, std::string_view help);

// Prints `text` on standard output: done, or failed when it could not be written.
int printed(std::string_view text);

} // namespace tarnquill
