/*
 * Turns the arguments of the unpack and serve commands into their options and holds the help
 * texts. Both overloads of read() bind the options to a CommandLine, parse, and only then judge
 * the values; a returned number is a status to end with, and an empty result means that the
 * options are ready. The numbers of serve are first taken as text and converted by number(), so
 * that a bad one is reported with its own message and its exact spelling. An option that was not
 * given leaves its field as the caller passed it in. Rules that span several options are checked
 * last.
 */
#include "tarnquill-receive/Options.h"

#include "CommandLine.h"
#include "platform/Localization.h"

#include <charconv>
#include <cstdint>

namespace tarnquill::receive {

namespace {

    constexpr auto sender = vellisto::LocalizationTable::sender;

    std::string unpackHelp()
    {
        // TRANSLATORS: the help of tarnquill-receive unpack (--help). Commands and options stay as
        // they are; the first line is also shown alone when an argument is missing. Lines fit 80
        // columns.
        return vellisto::localized(R"(Usage: tarnquill-receive unpack PACKAGE --library DIR [--parents] [--quiet]

Imports every book of a .vellistotransfer package into DIR/<root name>/...,
checking each book's digest, and prints one summary line.

Options:
      --library DIR  The library to import into; made if missing, but not the
                     folders above it.
  -p, --parents      Also make the missing folders above the library.
  -q, --quiet        Print no summary line.
  -h, --help         Show this help and exit.
  -V, --version      Show the version and exit.

Exit status: 0 done, 1 failed (the reason is on standard error), 2 the command
line is wrong. SIGINT, SIGTERM or SIGHUP stops it (the books imported so far
stay); it then ends by that signal.
)",
            sender);
    }

    // The defaults quoted in this text are not tied to the values that the options start with, so
    // a changed default or a new option has to be edited here as well.
    std::string serveHelp()
    {
        // TRANSLATORS: the help of tarnquill-receive serve (--help). Commands and options stay as
        // they are. Lines fit 80 columns.
        return vellisto::localized(
            R"(Usage: tarnquill-receive serve --library DIR --code CODE [OPTIONS]
  or:  tarnquill-receive serve --library DIR --key-file FILE [OPTIONS]

Receives over the local network (TLS 1.2 with the pairing key), many
connections at once and one transfer at a time, printing one JSON line per
event on standard output, until SIGTERM, SIGINT or SIGHUP stops it.

Options:
      --library DIR        Store the books received in DIR; made if missing,
                           but not the folders above it.
  -p, --parents            Also make the missing folders above the library.
      --code CODE          The pairing code (43 characters of base64url).
      --key-file FILE      Read the 32-byte pairing key from FILE instead.
      --port N             Listen on port N (default: 0, any free port; the
                           "listening" event says which).
      --address ADDRESS    Listen on ADDRESS only (default: every address).
      --advertise NAME     Announce the receiver on the local network as NAME.
      --decline            Decline every offer.
      --request all|none|i,j,...
                           Ask for these books of an offer (default: all).
  -h, --help               Show this help and exit.
  -V, --version            Show the version and exit.

For tests and benchmarks:
      --discard            Read the books and store nothing (no --library
                           needed).
      --handshake-deadline-ms N
                           Longest handshake (default 8000).
      --idle-deadline-ms N Longest silence of a paired sender (default 60000).
      --turn-deadline-ms N Longest wait of an offer for its turn (default
                           100000).
      --pending-handshakes N
                           Handshakes at once (default 16).
      --waiting-connections N
                           Paired connections waiting for their turn (default
                           16).
      --descriptor-headroom N
                           Descriptors kept free for the library (default 16).
      --accept-pause-ms N  Pause when no descriptor is left (default 100).
      --event-queue-bytes N
                           Events held for a slow reader (default 1048576).
      --event-flush-ms N   Longest wait for the reader at the end (default
                           2000).

Exit status: 0 stopped by SIGTERM, 1 failed (the reason is on standard error),
2 the command line is wrong. Stopped by SIGINT or SIGHUP (Ctrl-C, a closed
terminal), it ends by that signal.
)",
            sender);
    }

    // A number from 0 to `maximum`; none for anything else.
    std::optional<std::int64_t> number(std::string_view text, std::int64_t maximum)
    {
        // Starts out of range, because from_chars leaves the variable untouched when it fails.
        std::int64_t value = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text has to be the number. For "80x" the parse stops at the x, for "-5" the
        // value is below zero, and a number too large for 64 bits sets the error. " 80" and "+80"
        // fail too, since from_chars skips neither spaces nor a plus sign.
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 || value > maximum)
            return std::nullopt;
        return value;
    }

} // namespace

// Parsing writes straight into the options, so after a returned status they may be partly filled.
std::optional<int> read(const Arguments& arguments, UnpackOptions& options)
{
    CommandLine line("tarnquill-receive unpack", unpackHelp());
    line.app().add_option("package", options.package);
    line.app().add_option("--library", options.library);
    line.app().add_flag("-p,--parents", options.parents);
    line.app().add_flag("-q,--quiet", options.quiet);
    // Has to come before the check below: with --help alone the package is empty too, and the user
    // would be told of a missing argument instead of getting the help.
    if (auto status = line.parse(arguments))
        return status;
    // Tested by emptiness, so an argument given as an empty text counts as missing, just like an
    // absent one.
    if (options.package.empty() || options.library.empty())
        return line.missing();
    return std::nullopt;
}

// The checks run in a fixed order, not in that of the command line, and the first failure is the
// one reported: with a bad --port and a bad --request, only the port is named. Fields converted
// before the failure keep their new values.
std::optional<int> read(const Arguments& arguments, ServeOptions& options)
{
    CommandLine line("tarnquill-receive serve", serveHelp());
    auto& app = line.app();
    // add_option() keeps references to these strings, so they must live until parse() has filled
    // them. Being plain text, they take whatever was typed and leave the judging to the code
    // below.
    std::string library, keyFile, port, requests;
    std::string handshake, idle, turn, pending, waiting, headroom, pause, queue, flush;
    // The option pointers are kept for count(), which tells an option that was not given from one
    // whose value must be refused.
    auto* libraryOption = app.add_option("--library", library);
    app.add_flag("-p,--parents", options.parents);
    line.addOptional("--code", options.code);
    auto* keyFileOption = app.add_option("--key-file", keyFile);
    auto* portOption = app.add_option("--port", port);
    app.add_option("--address", options.address);
    line.addOptional("--advertise", options.advertise);
    app.add_flag("--decline", options.behaviour.decline);
    auto* requestOption = app.add_option("--request", requests);
    app.add_flag("--discard", options.behaviour.discard);
    auto* handshakeOption = app.add_option("--handshake-deadline-ms", handshake);
    auto* idleOption = app.add_option("--idle-deadline-ms", idle);
    auto* turnOption = app.add_option("--turn-deadline-ms", turn);
    auto* pendingOption = app.add_option("--pending-handshakes", pending);
    auto* waitingOption = app.add_option("--waiting-connections", waiting);
    auto* headroomOption = app.add_option("--descriptor-headroom", headroom);
    auto* pauseOption = app.add_option("--accept-pause-ms", pause);
    auto* queueOption = app.add_option("--event-queue-bytes", queue);
    auto* flushOption = app.add_option("--event-flush-ms", flush);
    // The counts and texts used from here on mean something only after this call.
    if (auto status = line.parse(arguments))
        return status;

    // `message` names what is wrong about the value, which fills its %s.
    auto invalid
        = [&](const std::string& message, const std::string& text) { return line.error(filled(message, text)); };
    // False means a value that was given and refused; an absent option yields true and leaves the
    // default alone. The caller picks the message, as the same conversion serves deadlines and the
    // pause.
    auto milliseconds
        = [&](CLI::Option* option, const std::string& text, std::chrono::steady_clock::duration& deadline) -> bool {
        if (option->count() == 0)
            return true;
        // The limit is one day: 24 × 60 × 60 × 1000 milliseconds. Zero passes.
        auto value = number(text, 86'400'000);
        if (value)
            deadline = std::chrono::milliseconds(*value);
        return value.has_value();
    };
    // Left unset when not given, so that the check near the end can tell that no library was
    // named.
    if (libraryOption->count() != 0)
        options.library = library;
    if (keyFileOption->count() != 0)
        options.keyFile = keyFile;
    if (portOption->count() != 0) {
        auto value = number(port, 65535);
        if (!value)
            return invalid(vellisto::localized("invalid port \"%s\"", sender), port);
        // number() has kept the value within 0 to 65535, so the cast loses nothing. 0 passes and
        // asks for any free port.
        options.port = static_cast<std::uint16_t>(*value);
    }
    if (requestOption->count() != 0) {
        // An unset field stands for every book, an empty list for none, and a filled list for the
        // books named, so unset and empty must stay distinct.
        if (requests == "all") {
            options.behaviour.requests.reset();
        } else if (requests == "none") {
            options.behaviour.requests.emplace();
        } else {
            std::vector<std::int64_t> indexes;
            std::size_t at = 0;
            // For "0,2,5" the pieces start at 0, 2 and 4; the search from 4 finds no comma, so "5"
            // runs to the end of the text and the loop stops after it.
            for (;;) {
                const auto comma = requests.find(',', at);
                // For "1," the last start equals the length of the text, where substr() still
                // gives an empty piece. number() refuses that, so a leading, doubled or trailing
                // comma is an error.
                const auto piece = requests.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                // Only the form is checked, as no offer is known yet: a repeated index, any order
                // and an index beyond the books of an offer all pass here.
                auto index = number(piece, INT64_MAX);
                if (!index)
                    return invalid(vellisto::localized("invalid book index \"%s\"", sender), piece);
                indexes.push_back(*index);
                if (comma == std::string::npos)
                    break;
                at = comma + 1;
            }
            // Assigned only once the whole list has been read, so a bad piece leaves the earlier
            // value in place.
            options.behaviour.requests = std::move(indexes);
        }
    }
    // Looked up once for the four deadline options; the pause has a message of its own.
    const std::string deadline = vellisto::localized("invalid deadline \"%s\"", sender);
    if (!milliseconds(handshakeOption, handshake, options.behaviour.handshakeDeadline))
        return invalid(deadline, handshake);
    if (!milliseconds(idleOption, idle, options.behaviour.idleDeadline))
        return invalid(deadline, idle);
    if (!milliseconds(turnOption, turn, options.behaviour.turnDeadline))
        return invalid(deadline, turn);
    // Works like the conversion of deadlines, but each call gives its own upper limit. The largest
    // one used is 1 GiB, so the cast to std::size_t loses nothing even where that type has 32
    // bits.
    auto count = [&](CLI::Option* option, const std::string& text, std::int64_t maximum, std::size_t& into) -> bool {
        if (option->count() == 0)
            return true;
        auto value = number(text, maximum);
        if (value)
            into = static_cast<std::size_t>(*value);
        return value.has_value();
    };
    if (!count(pendingOption, pending, 1'000'000, options.behaviour.pendingHandshakes))
        return invalid(vellisto::localized("invalid number of handshakes \"%s\"", sender), pending);
    if (!count(waitingOption, waiting, 1'000'000, options.behaviour.waitingConnections))
        return invalid(vellisto::localized("invalid number of connections \"%s\"", sender), waiting);
    if (!count(headroomOption, headroom, 1'000'000, options.behaviour.descriptorHeadroom))
        return invalid(vellisto::localized("invalid number of descriptors \"%s\"", sender), headroom);
    if (!milliseconds(pauseOption, pause, options.behaviour.acceptPause))
        return invalid(vellisto::localized("invalid pause \"%s\"", sender), pause);
    // The limit is 1024 × 1024 × 1024 bytes, 1024 times the default that the help names.
    if (!count(queueOption, queue, 1'073'741'824, options.events.queueBytes))
        return invalid(vellisto::localized("invalid number of bytes \"%s\"", sender), queue);
    if (!milliseconds(flushOption, flush, options.events.flushDeadline))
        return invalid(deadline, flush);

    // The two are equal when both options are given or neither is; either case is refused, so
    // exactly one source of the key remains.
    if (options.code.has_value() == options.keyFile.has_value())
        return line.error(vellisto::localized("give exactly one of --code CODE and --key-file FILE", sender));
    // Only --discard lifts the need for a library; --decline does not, although it turns every
    // offer away.
    if (!options.library && !options.behaviour.discard)
        return line.error(vellisto::localized("--library DIR is required", sender));
    // An option that was not given is unset and passes; only a name given as an empty text is
    // refused.
    if (options.advertise && options.advertise->empty())
        return line.error(vellisto::localized("--advertise needs a name", sender));
    // What follows is the events, for scripts: their texts stay untranslated.
    vellisto::chooseKeysForScripts();
    // The switch to untranslated texts comes after the last error message above, so that mistakes
    // on the command line are still reported in the user's language.
    return std::nullopt;
}

// The command summaries repeat the usage lines of the two helps above, so a change to a command's
// syntax has to be made in both places.
std::string programHelp()
{
    // TRANSLATORS: the help of tarnquill-receive (--help). Commands and options stay as they are.
    // Lines fit 80 columns.
    return vellisto::localized(R"(Usage: tarnquill-receive COMMAND [ARGUMENTS]

The reference receiver: the other end of Tarnquill Sender, for tests, demos and
scripts.

Commands:
  unpack PACKAGE --library DIR [--parents] [--quiet]
                        Import every book of a .vellistotransfer package into
                        DIR/<root name>/..., checking each book's digest;
                        print one summary line.
  serve --library DIR (--code CODE | --key-file FILE) [OPTIONS]
                        Receive over the local network (TLS 1.2 with the
                        pairing key), many connections at once and one
                        transfer at a time, printing one JSON line per event.
  help [COMMAND]        Show this help, or the help of COMMAND.

Options:
  -h, --help            Show this help and exit; "tarnquill-receive COMMAND
                        --help" shows the help of one command.
  -V, --version         Show the version and exit.

Exit status:
  0    done; serve: stopped by SIGTERM
  1    failed; the reason is on standard error
  2    the command line is wrong; nothing was done
SIGINT, SIGTERM or SIGHUP stops unpack, SIGINT or SIGHUP stops serve, with
nothing half-written left behind; the program then ends by that signal (a shell
shows 130, 143 or 129).
)",
        sender);
}

} // namespace tarnquill::receive
