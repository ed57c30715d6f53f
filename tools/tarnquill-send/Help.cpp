#include "tarnquill-send/Help.h"

#include "Usage.h"
#include "platform/Localization.h"

#include <cstdio>

namespace tarnquill::send {

namespace {

    constexpr auto sender = vellisto::LocalizationTable::sender;
    constexpr const char* program = "tarnquill-send";

    struct Command {
        std::string_view name;
        std::string (*help)();
    };

    constexpr Command commands[] = {
        { "scan", scanHelp },
        { "offer", offerHelp },
        { "package", packageHelp },
        { "pair", pairHelp },
        { "send", sendHelp },
        { "devices", devicesHelp },
        { "watch", watchHelp },
        { "history", historyHelp },
    };

} // namespace

std::string scanHelp()
{
    // TRANSLATORS: the help of tarnquill-send scan (--help). Commands and options stay as they
    // are; the first line is also shown alone when PATH is missing. Lines fit 80 columns.
    return vellisto::localized(R"(Usage: tarnquill-send scan [--] PATH

Checks PATH (one EPUB, one PDF or a folder of books) and prints the selection
as one JSON object: books and folders in sending order, sizes, the number of
skipped items.

Options:
  -h, --help     Show this help and exit.
  -V, --version  Show the version and exit.

Exit status: 0 when PATH can be sent, 1 when it cannot (the reason is on
standard error), 2 when the command line is wrong.
)",
        sender);
}

std::string offerHelp()
{
    // TRANSLATORS: the help of tarnquill-send offer (--help). Commands and options stay as
    // they are; the "source key for package files" is the key that makes their source
    // identifiers. Lines fit 80 columns.
    return vellisto::localized(R"(Usage: tarnquill-send offer PATH [--key-hex HEX|-]

Prints the offer the receiver would get for PATH, as JSON.

Options:
      --key-hex HEX  Make the source identifier with HEX (64 hexadecimal
                     digits) instead of this user's source key for package
                     files; "-" reads the digits from standard input, which
                     keeps them out of the process list.
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 the command
line is wrong.
)",
        sender);
}

std::string packageHelp()
{
    // TRANSLATORS: the help of tarnquill-send package (--help). Commands and options stay as
    // they are. Lines fit 80 columns.
    return vellisto::localized(R"(Usage: tarnquill-send package PATH [--output DIR] [--quiet]

Writes PATH into one .vellistotransfer package file and prints the package's
path.

Options:
      --output DIR   Write the package into DIR (default: the current folder).
                     A file of the same name there is never replaced.
  -q, --quiet        Show no progress.
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 the command
line is wrong. SIGINT, SIGTERM or SIGHUP stops it with nothing left behind; it
then ends by that signal.
)",
        sender);
}

std::string pairHelp()
{
    // TRANSLATORS: the help of tarnquill-send pair (--help). Commands and options stay as they
    // are. Lines fit 80 columns.
    return vellisto::localized(R"(Usage: tarnquill-send pair [--show-code]

Shows this installation's pairing QR code, for the reading app to scan. The
code is drawn in colour only on a terminal, never with TERM=dumb or NO_COLOR
set.

Options:
      --show-code    Also print the pairing code itself, on the last line.
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 the command
line is wrong.
)",
        sender);
}

std::string devicesHelp()
{
    // TRANSLATORS: the help of tarnquill-send devices (--help). Commands and options stay as
    // they are. Lines fit 80 columns.
    return vellisto::localized(R"(Usage: tarnquill-send devices [--json]

Lists the Tarnquill receivers on the local network, one a line: the name, the
address and whether this installation is paired with it. Looks for up to 20
seconds, and a second more once one answered.

Options:
      --json         Print one JSON object a line: "name", "address", "port",
                     "paired" (true, false, or null when the device did not
                     answer).
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done (also when none was found), 1 failed (the reason is on
standard error), 2 the command line is wrong.
)",
        sender);
}

std::string sendHelp()
{
    // TRANSLATORS: the help of tarnquill-send send (--help). Commands and options stay as they
    // are; the first line is also shown alone when PATH is missing. Lines fit 80 columns.
    return vellisto::localized(R"(Usage: tarnquill-send send PATH [--to HOST:PORT] [--device NAME] [OPTIONS]

Sends PATH (one EPUB, one PDF or a folder of books) over the local network to a
paired device and prints the receiver's summary. With several paired devices
and no --device, asks on the terminal which one to use.

Options:
      --to HOST:PORT  Send to the receiver at this address ([ADDRESS]:PORT for
                      IPv6), without looking for devices.
      --device NAME   Send to the device of this name only.
      --json          Print one JSON object a line on standard output: the
                      device found, its acceptance, each book requested and
                      sent, the progress (at most four times a second) and
                      the totals or the failure at the end.
  -q, --quiet         Show no progress and no status lines.
  -h, --help          Show this help and exit.
  -V, --version       Show the version and exit.

Exit status: 0 sent, 1 failed (the reason is on standard error), 2 the command
line is wrong, 3 the device declined the transfer. SIGINT, SIGTERM or SIGHUP
stops the transfer; it then ends by that signal.
)",
        sender);
}

// The folder kept in sync and the history of transfers.

std::string watchHelp()
{
    // TRANSLATORS: the help of tarnquill-send watch (--help). Commands and options stay as they
    // are; the first line is also shown alone when FOLDER is missing.
    return vellisto::localized(R"(Usage: tarnquill-send watch FOLDER [--to HOST:PORT | --device NAME]

Keeps FOLDER in sync with a paired device: sends it whenever the device can be
reached and again after every change in the folder, so the device takes only the
books it lacks. It runs until stopped, never asks anything, and prints one line
per transfer. Without --to or --device, the one paired device found on the
network is used.

Options:
      --to HOST:PORT        Send to the receiver at this address, trying again
                            after each failure.
      --device NAME         Send to the device of this name only, whenever it is
                            found.
      --settle-ms N         Wait until nothing in FOLDER has changed for N ms
                            before sending, so that a book being copied is sent
                            once, whole (default 2000).
      --retry-ms N          After a failed transfer, try again in N ms (default
                            5000), waiting twice as long after each further
                            failure...
      --retry-limit-ms N    ...up to N ms (default 300000).
  -h, --help                Show this help and exit.
  -V, --version             Show the version and exit.

A systemd user unit runs it for a folder:
  unit=tarnquill-send-watch@$(systemd-escape --path FOLDER).service
  systemctl --user enable --now "$unit"

Exit status: 0 when stopped by SIGTERM, SIGINT or SIGHUP (a transfer under way
is stopped first), 1 when FOLDER cannot be watched, 2 when the command line is
wrong.
)",
        sender);
}

std::string historyHelp()
{
    // TRANSLATORS: the help of tarnquill-send history (--help). Commands and options stay as
    // they are.
    return vellisto::localized(R"(Usage: tarnquill-send history [--json]

Lists the last transfers of every front end (the window, send and watch), the
oldest first: when, what went where and how it ended. The history keeps the last
1,000.

Options:
      --json         Print each transfer as one JSON object per line, as the
                     history stores it.
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done, 1 the history cannot be read, 2 the command line is wrong.
)",
        sender);
}

std::string programHelp()
{
    // TRANSLATORS: the help of tarnquill-send (--help). Commands and options stay as they are;
    // the "source key for package files" is the key that makes their source identifiers. Lines
    // fit 80 columns.
    return vellisto::localized(R"(Usage: tarnquill-send COMMAND [ARGUMENTS]

Sends e-books to the Tarnquill reading app from the command line.

Commands:
  scan PATH             Check PATH (one EPUB, one PDF or a folder of books) and
                        print the selection as JSON.
  offer PATH [--key-hex HEX|-]
                        Print the offer the receiver would get for PATH as
                        JSON, its source identifier made with HEX or with this
                        user's source key for package files.
  package PATH [--output DIR] [--quiet]
                        Write PATH into one .vellistotransfer package file in
                        DIR (default: the current folder) and print its path.
  pair [--show-code]    Show this installation's pairing QR code; with
                        --show-code also the pairing code itself.
  devices [--json]      List the receivers on the local network and whether
                        this installation is paired with each.
  send PATH [--to HOST:PORT] [--device NAME] [--json] [--quiet]
                        Send PATH over the local network to a paired device,
                        found by discovery or reached at HOST:PORT.
  watch FOLDER [--to HOST:PORT | --device NAME]
                        Keep FOLDER in sync with a paired device: send it
                        whenever the device can be reached and again after
                        each change.
  history [--json]      List the last transfers.
  help [COMMAND]        Show this help, or the help of COMMAND.

Options:
  -h, --help            Show this help and exit; "tarnquill-send COMMAND
                        --help" shows the help of one command.
  -V, --version         Show the version and exit.

Exit status:
  0    done
  1    failed; the reason is on standard error
  2    the command line is wrong; nothing was done
  3    the device declined the transfer (send)
SIGINT, SIGTERM or SIGHUP stops package and send with nothing half-written
left behind; the program then ends by that signal (a shell shows 130, 143 or
129).
)",
        sender);
}

std::optional<std::string> commandHelp(std::string_view name)
{
    for (const auto& command : commands) {
        if (command.name == name)
            return command.help();
    }
    return std::nullopt;
}

std::optional<int> readProgram(const Arguments& arguments)
{
    if (arguments.empty()) {
        std::fputs(programHelp().c_str(), stderr);
        return ExitStatus::usage;
    }
    const std::string& first = arguments.front();
    if (first == "-h" || first == "--help" || (first == "help" && arguments.size() == 1))
        return printed(programHelp(), program);
    if (first == "-V" || first == "--version")
        return printed(versionLine(program) + "\n", program);
    if (first == "help") {
        if (arguments.size() > 2)
            return usageError(program, filled(vellisto::localized("unexpected argument \"%s\"", sender), arguments[2]));
        auto help = commandHelp(arguments[1]);
        if (!help)
            return usageError(program, filled(vellisto::localized("unknown command \"%s\"", sender), arguments[1]));
        return printed(*help, program);
    }
    if (first.size() > 1 && first.front() == '-')
        return usageError(program, filled(vellisto::localized("unknown option \"%s\"", sender), first));
    auto help = commandHelp(first);
    if (!help)
        return usageError(program, filled(vellisto::localized("unknown command \"%s\"", sender), first));
    // A command's help and version, which its parser would give as well, without loading it.
    for (auto argument = arguments.begin() + 1; argument != arguments.end() && *argument != "--"; ++argument) {
        if (*argument == "-h" || *argument == "--help")
            return printed(*help, program);
        if (*argument == "-V" || *argument == "--version")
            return printed(versionLine(program) + "\n", program);
    }
    return std::nullopt;
}

} // namespace tarnquill::send
