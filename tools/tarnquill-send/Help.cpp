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
    };

} // namespace

std::string scanHelp()
{
    // TRANSLATORS: the help of tarnquill-send scan (--help). Commands and options stay as they
    // are; the first line is also shown alone when PATH is missing.
    return vellisto::localized(R"(Usage: tarnquill-send scan [--] PATH

Checks PATH (one EPUB, one PDF or a folder of books) and prints the selection as one JSON
object: books and folders in sending order, sizes, the number of skipped items.

Options:
  -h, --help     Show this help and exit.
  -V, --version  Show the version and exit.

Exit status: 0 when PATH can be sent, 1 when it cannot (the reason is on standard error),
2 when the command line is wrong.
)",
        sender);
}

std::string offerHelp()
{
    // TRANSLATORS: the help of tarnquill-send offer (--help). Commands and options stay as
    // they are; the "source key for package files" is the key that makes their source
    // identifiers.
    return vellisto::localized(R"(Usage: tarnquill-send offer PATH [--key-hex HEX|-]

Prints the offer the receiver would get for PATH, as JSON.

Options:
      --key-hex HEX  Make the source identifier with HEX (64 hexadecimal digits) instead of
                     this user's source key for package files; "-" reads the digits from
                     standard input, which keeps them out of the process list.
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 the command line is wrong.
)",
        sender);
}

std::string packageHelp()
{
    // TRANSLATORS: the help of tarnquill-send package (--help). Commands and options stay as
    // they are.
    return vellisto::localized(R"(Usage: tarnquill-send package PATH [--output DIR]

Writes PATH into one .vellistotransfer package file and prints the package's path.

Options:
      --output DIR   Write the package into DIR (default: the current folder). A file of the
                     same name there is never replaced.
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 the command line is wrong.
SIGINT, SIGTERM or SIGHUP stops it with nothing left behind; it then ends by that signal.
)",
        sender);
}

std::string pairHelp()
{
    // TRANSLATORS: the help of tarnquill-send pair (--help). Commands and options stay as they
    // are.
    return vellisto::localized(R"(Usage: tarnquill-send pair [--show-code]

Shows this installation's pairing QR code, for the reading app to scan.

Options:
      --show-code    Also print the pairing code itself, on the last line.
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 the command line is wrong.
)",
        sender);
}

std::string sendHelp()
{
    // TRANSLATORS: the help of tarnquill-send send (--help). Commands and options stay as they
    // are; the first line is also shown alone when PATH is missing.
    return vellisto::localized(R"(Usage: tarnquill-send send PATH [--to HOST:PORT]... [--device NAME]... [--all]

Sends PATH (one EPUB, one PDF or a folder of books) over the local network to a paired device
and prints how it ended on the last line. With several paired devices and no --device, asks
on the terminal which one to use.

Given more than once, --to and --device send to each of those devices at the same time, as
--all does to every paired device found: PATH is checked once, each device has its own
connection and progress, and a line "DEVICE: how it ended" per device comes before the last
line.

Options:
      --to HOST:PORT  Send to the receiver at this address ([ADDRESS]:PORT for IPv6), without
                      looking for devices.
      --device NAME   Send to the device of this name only.
      --all           Send to every paired device found.
  -h, --help          Show this help and exit.
  -V, --version       Show the version and exit.

Exit status: 0 sent (to several: to every one), 1 failed (the reason is on the last line; to
several: on at least one device), 2 the command line is wrong, 3 the device declined the
transfer (to several: one declined, none failed). SIGINT, SIGTERM or SIGHUP stops the
transfer; it then ends by that signal.
)",
        sender);
}

std::string programHelp()
{
    // TRANSLATORS: the help of tarnquill-send (--help). Commands and options stay as they are;
    // the "source key for package files" is the key that makes their source identifiers.
    return vellisto::localized(R"(Usage: tarnquill-send COMMAND [ARGUMENTS]

Sends e-books to the Tarnquill reading app from the command line.

Commands:
  scan PATH                  Check PATH (one EPUB, one PDF or a folder of books) and print the
                             selection as JSON: books and folders in sending order, sizes, the
                             number of skipped items.
  offer PATH [--key-hex HEX|-]
                             Print the offer the receiver would get for PATH as JSON. The
                             source identifier is made with HEX (64 hexadecimal digits), or
                             with this user's source key for package files.
  package PATH [--output DIR]
                             Write PATH into one .vellistotransfer package file in DIR (default:
                             the current folder) and print its path.
  pair [--show-code]         Show this installation's pairing QR code; with --show-code also
                             the pairing code itself.
  send PATH [--to HOST:PORT]... [--device NAME]... [--all]
                             Send PATH over the local network to a paired device, found by
                             discovery or reached at HOST:PORT; to several at once with
                             --to or --device given more than once, or --all.
  help [COMMAND]             Show this help, or the help of COMMAND.

Options:
  -h, --help                 Show this help and exit; "tarnquill-send COMMAND --help" shows the
                             help of one command.
  -V, --version              Show the version and exit.

Exit status:
  0    done
  1    failed; the reason is on standard error (send: on the last line of standard output)
  2    the command line is wrong; nothing was done
  3    the device declined the transfer (send)
SIGINT, SIGTERM or SIGHUP stops package and send with nothing half-written left behind; the
program then ends by that signal (a shell shows 130, 143 or 129).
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
        return printed(programHelp());
    if (first == "-V" || first == "--version")
        return printed(versionLine(program) + "\n");
    if (first == "help") {
        if (arguments.size() > 2)
            return usageError(program, filled(vellisto::localized("unexpected argument \"%s\"", sender), arguments[2]));
        auto help = commandHelp(arguments[1]);
        if (!help)
            return usageError(program, filled(vellisto::localized("unknown command \"%s\"", sender), arguments[1]));
        return printed(*help);
    }
    if (first.size() > 1 && first.front() == '-')
        return usageError(program, filled(vellisto::localized("unknown option \"%s\"", sender), first));
    auto help = commandHelp(first);
    if (!help)
        return usageError(program, filled(vellisto::localized("unknown command \"%s\"", sender), first));
    // A command's help and version, which its parser would give as well, without loading it.
    for (auto argument = arguments.begin() + 1; argument != arguments.end() && *argument != "--"; ++argument) {
        if (*argument == "-h" || *argument == "--help")
            return printed(*help);
        if (*argument == "-V" || *argument == "--version")
            return printed(versionLine(program) + "\n");
    }
    return std::nullopt;
}

} // namespace tarnquill::send
