#include "tarnquill-send/Options.h"

#include "CommandLine.h"
#include "platform/Localization.h"

#include <cstdio>

namespace tarnquill::send {

namespace {

    constexpr auto sender = vellisto::LocalizationTable::sender;
    constexpr const char* program = "tarnquill-send";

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
        // they are; "AirDrop source key" is the key that makes the source identifier of package
        // files.
        return vellisto::localized(R"(Usage: tarnquill-send offer PATH [--key-hex HEX|-]

Prints the offer the receiver would get for PATH, as JSON.

Options:
      --key-hex HEX  Make the source identifier with HEX (64 hexadecimal digits) instead of
                     this user's AirDrop source key; "-" reads the digits from standard input,
                     which keeps them out of the process list.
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

Exit status: 0 done, 1 failed (the reason is on standard error), 2 the command line is wrong,
130 interrupted (nothing is left behind).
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
        return vellisto::localized(R"(Usage: tarnquill-send send PATH [--to HOST:PORT] [--device NAME]

Sends PATH (one EPUB, one PDF or a folder of books) over the local network to a paired device
and prints how it ended on the last line. With several paired devices and no --device, asks
on the terminal which one to use.

Options:
      --to HOST:PORT  Send to the receiver at this address ([ADDRESS]:PORT for IPv6), without
                      looking for devices.
      --device NAME   Send to the device of this name only.
  -h, --help          Show this help and exit.
  -V, --version       Show the version and exit.

Exit status: 0 sent, 1 failed (the reason is on the last line), 2 the command line is wrong,
3 the device declined the transfer, 130 interrupted.
)",
            sender);
    }

    struct Command {
        std::string_view name;
        std::string (*help)();
        std::optional<int> (*check)(const Arguments&);
    };

    template<class Options> std::optional<int> checkOnly(const Arguments& arguments)
    {
        Options options;
        return read(arguments, options);
    }

    constexpr Command commands[] = {
        { "scan", scanHelp, checkOnly<ScanOptions> },
        { "offer", offerHelp, checkOnly<OfferOptions> },
        { "package", packageHelp, checkOnly<PackageOptions> },
        { "pair", pairHelp, checkOnly<PairOptions> },
        { "send", sendHelp, checkOnly<SendOptions> },
    };

    std::string nameOf(std::string_view command)
    {
        return std::string(program) + " " + std::string(command);
    }

} // namespace

std::optional<int> read(const Arguments& arguments, ScanOptions& options)
{
    CommandLine line(nameOf("scan"), scanHelp());
    line.app().add_option("path", options.path);
    if (auto status = line.parse(arguments))
        return status;
    if (options.path.empty())
        return line.missing();
    return std::nullopt;
}

std::optional<int> read(const Arguments& arguments, OfferOptions& options)
{
    CommandLine line(nameOf("offer"), offerHelp());
    line.app().add_option("path", options.path);
    auto* key = line.app().add_option("--key-hex", options.keyHex.emplace());
    if (auto status = line.parse(arguments))
        return status;
    if (key->count() == 0)
        options.keyHex.reset();
    if (options.path.empty())
        return line.missing();
    return std::nullopt;
}

std::optional<int> read(const Arguments& arguments, PackageOptions& options)
{
    CommandLine line(nameOf("package"), packageHelp());
    line.app().add_option("path", options.path);
    auto* output = line.app().add_option("--output", options.output.emplace());
    if (auto status = line.parse(arguments))
        return status;
    if (output->count() == 0)
        options.output.reset();
    else if (options.output->empty())
        return line.error(filled(vellisto::localized("option %s needs a value", sender), "--output"));
    if (options.path.empty())
        return line.missing();
    return std::nullopt;
}

std::optional<int> read(const Arguments& arguments, PairOptions& options)
{
    CommandLine line(nameOf("pair"), pairHelp());
    line.app().add_flag("--show-code", options.showCode);
    return line.parse(arguments);
}

std::optional<int> read(const Arguments& arguments, SendOptions& options)
{
    CommandLine line(nameOf("send"), sendHelp());
    line.app().add_option("path", options.path);
    auto* to = line.app().add_option("--to", options.to.emplace());
    auto* device = line.app().add_option("--device", options.device.emplace());
    if (auto status = line.parse(arguments))
        return status;
    if (to->count() == 0)
        options.to.reset();
    if (device->count() == 0)
        options.device.reset();
    else if (options.device->empty())
        return line.error(filled(vellisto::localized("option %s needs a value", sender), "--device"));
    if (options.to && options.device)
        return line.error(vellisto::localized("--to and --device cannot be given together", sender));
    if (options.path.empty())
        return line.missing();
    return std::nullopt;
}

std::string programHelp()
{
    // TRANSLATORS: the help of tarnquill-send (--help). Commands and options stay as they are;
    // "AirDrop source key" is the key that makes the source identifier of package files.
    return vellisto::localized(R"(Usage: tarnquill-send COMMAND [ARGUMENTS]

Sends e-books to the Tarnquill reading app from the command line.

Commands:
  scan PATH                  Check PATH (one EPUB, one PDF or a folder of books) and print the
                             selection as JSON: books and folders in sending order, sizes, the
                             number of skipped items.
  offer PATH [--key-hex HEX|-]
                             Print the offer the receiver would get for PATH as JSON. The
                             source identifier is made with HEX (64 hexadecimal digits), or
                             with this user's AirDrop source key.
  package PATH [--output DIR]
                             Write PATH into one .vellistotransfer package file in DIR (default:
                             the current folder) and print its path.
  pair [--show-code]         Show this installation's pairing QR code; with --show-code also
                             the pairing code itself.
  send PATH [--to HOST:PORT] [--device NAME]
                             Send PATH over the local network to a paired device, found by
                             discovery or reached at HOST:PORT.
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
  130  interrupted by SIGINT or SIGTERM (package, send)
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

std::optional<int> check(std::string_view name, const Arguments& arguments, bool& known)
{
    for (const auto& command : commands) {
        if (command.name == name) {
            known = true;
            return command.check(arguments);
        }
    }
    known = false;
    return std::nullopt;
}

std::optional<int> readProgram(const Arguments& arguments)
{
    if (arguments.empty()) {
        std::fputs(programHelp().c_str(), stderr);
        return ExitStatus::usage;
    }
    const std::string& first = arguments.front();
    if (first == "-h" || first == "--help" || (first == "help" && arguments.size() == 1)) {
        std::fputs(programHelp().c_str(), stdout);
        return std::fflush(stdout) == 0 ? ExitStatus::done : ExitStatus::failed;
    }
    if (first == "-V" || first == "--version") {
        std::printf("%s\n", versionLine(program).c_str());
        return std::fflush(stdout) == 0 ? ExitStatus::done : ExitStatus::failed;
    }
    if (first == "help") {
        if (arguments.size() > 2)
            return usageError(program, filled(vellisto::localized("unexpected argument \"%s\"", sender), arguments[2]));
        auto help = commandHelp(arguments[1]);
        if (!help)
            return usageError(program, filled(vellisto::localized("unknown command \"%s\"", sender), arguments[1]));
        std::fputs(help->c_str(), stdout);
        return std::fflush(stdout) == 0 ? ExitStatus::done : ExitStatus::failed;
    }
    if (first.size() > 1 && first.front() == '-')
        return usageError(program, filled(vellisto::localized("unknown option \"%s\"", sender), first));
    bool known = false;
    auto status = check(first, Arguments(arguments.begin() + 1, arguments.end()), known);
    if (!known)
        return usageError(program, filled(vellisto::localized("unknown command \"%s\"", sender), first));
    return status;
}

} // namespace tarnquill::send
