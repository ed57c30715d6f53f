#pragma once

// What the command-line tools say alike about their command lines: the exit statuses, the
// version line, the form of a usage error and how a stop signal ends them. Free of the argument
// parser, so that a program can answer --help and --version before it loads anything else.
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
};

// A stop signal (SIGINT, SIGTERM, SIGHUP) asks a command to stop: it cleans up, returns
// stoppedBy(signal), and the program then ends by that signal itself, as it would have without a
// handler. So the shell sees what it expects (130, 143, 129), and a loop around the program stops
// at Ctrl-C: bash goes on after a child that exits normally, taking it that the child handled the
// interrupt itself.

// The stop signals a command is to catch: those not ignored when the program started, since a
// signal ignored then (nohup, a script's background job) is to stay ignored.
std::vector<int> stopSignals();

// The status of a command that `signal` stopped: 128 and its number, what a shell shows.
constexpr int stoppedBy(int signal)
{
    return 128 + signal;
}

// The whole of a program's main: runs `program` and returns its status. After stoppedBy(signal)
// the process ends by that signal at the very end of exit, once the destructors of static objects
// and the atexit handlers (the temporaries' record among them) have run; standard output and
// error are flushed first.
int endingBySignal(int argc, char** argv, int (*program)(int, char**));

// "tarnquill-send (Tarnquill Sender) 0.1.0": the first line of --version.
std::string versionLine(std::string_view program);

// `text` with its first %s replaced by `value`.
std::string filled(std::string text, std::string_view value);

// Prints "NAME: MESSAGE" and the hint at NAME's help on standard error; returns the usage status.
int usageError(std::string_view name, std::string_view message);

// Prints the one-line usage (the first line of `help`) and the hint at NAME's help on standard
// error, for a required argument that is missing; returns the usage status.
int missingArgument(std::string_view name, std::string_view help);

// Prints `text` on standard output and finishes it (finishOutput).
int printed(std::string_view text, std::string_view program);

// Flushes standard output. When that or an earlier write to it failed, says so on standard error
// ("PROGRAM: Couldn't write to standard output: No space left on device") and returns failed;
// otherwise `status`.
int finishOutput(std::string_view program, int status = ExitStatus::done);

// A failure in the GNU form: "PROGRAM: TEXT" on standard error and, where the failure names what
// it is about, that line ("Item: /path") beneath. Returns failed.
int failure(std::string_view program, std::string_view text, const std::optional<std::string>& subject = {});

// Whether control sequences (a redrawn line, colours) may be written to `fd`: a terminal whose
// TERM is set and is not "dumb".
bool takesControlSequences(int fd);

// Whether colours may be written to `fd`: it takes control sequences and NO_COLOR is unset or
// empty.
bool takesColours(int fd);

} // namespace tarnquill
