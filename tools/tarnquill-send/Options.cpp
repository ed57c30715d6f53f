/*
 * Turns each command's arguments into its options struct. Each overload builds a CommandLine from
 * the command's full name and help, binds the struct's fields to it and parses. A status from the
 * parser is returned at once, so the checks that follow, on empty values, options that exclude
 * each other and a missing path, see only arguments that parsed. Options not given keep the
 * struct's defaults.
 */
#include "tarnquill-send/Options.h"
#include "tarnquill-send/Help.h"

#include "CommandLine.h"
#include "platform/Localization.h"

namespace tarnquill::send {

namespace {

    constexpr auto sender = vellisto::LocalizationTable::sender;

    std::string nameOf(std::string_view command)
    {
        return "tarnquill-send " + std::string(command);
    }

} // namespace

std::optional<int> read(const Arguments& arguments, ScanOptions& options)
{
    CommandLine line(nameOf("scan"), scanHelp());
    line.app().add_option("path", options.path);
    if (auto status = line.parse(arguments))
        return status;
    // The path is not marked as required to the parser, so its absence is found here; a path given
    // as an empty string counts as missing too.
    if (options.path.empty())
        return line.missing();
    return std::nullopt;
}

std::optional<int> read(const Arguments& arguments, OfferOptions& options)
{
    CommandLine line(nameOf("offer"), offerHelp());
    line.app().add_option("path", options.path);
    // Taken as given: offer() itself replaces "-" with a line from standard input and checks the
    // digits.
    line.addOptional("--key-hex", options.keyHex);
    if (auto status = line.parse(arguments))
        return status;
    if (options.path.empty())
        return line.missing();
    return std::nullopt;
}

std::optional<int> read(const Arguments& arguments, PackageOptions& options)
{
    CommandLine line(nameOf("package"), packageHelp());
    line.app().add_option("path", options.path);
    line.addOptional("--output", options.output);
    line.app().add_flag("-q,--quiet", options.quiet);
    if (auto status = line.parse(arguments))
        return status;
    // Without --output the field stays none, which package() takes as the current folder; a value
    // given but empty is an error instead.
    if (options.output && options.output->empty())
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
    line.addOptional("--to", options.to);
    line.addOptional("--device", options.device);
    line.app().add_flag("--json", options.json);
    line.app().add_flag("-q,--quiet", options.quiet);
    if (auto status = line.parse(arguments))
        return status;
    if (options.device && options.device->empty())
        return line.error(filled(vellisto::localized("option %s needs a value", sender), "--device"));
    // This tests whether the options were given, not what they hold, so even an empty --to
    // conflicts with --device. Giving neither passes.
    if (options.to && options.device)
        return line.error(vellisto::localized("--to and --device cannot be given together", sender));
    if (options.path.empty())
        return line.missing();
    return std::nullopt;
}

std::optional<int> read(const Arguments& arguments, DevicesOptions& options)
{
    CommandLine line(nameOf("devices"), devicesHelp());
    line.app().add_flag("--json", options.json);
    return line.parse(arguments);
}

std::optional<int> read(const Arguments& arguments, WatchOptions& options)
{
    CommandLine line(nameOf("watch"), watchHelp());
    auto& app = line.app();
    app.add_option("folder", options.path);
    line.addOptional("--to", options.to);
    line.addOptional("--device", options.device);
    // Both ends of the range are allowed, and 86'400'000 ms is 24 hours. The retry times start at
    // 1 because a wait of zero would stay zero however often it doubled; --settle-ms may be 0.
    app.add_option("--retry-ms", options.retryMs)->check(CLI::Range(1LL, 86'400'000LL));
    app.add_option("--retry-limit-ms", options.retryLimitMs)->check(CLI::Range(1LL, 86'400'000LL));
    app.add_option("--settle-ms", options.settleMs)->check(CLI::Range(0LL, 86'400'000LL));
    if (auto status = line.parse(arguments))
        return status;
    if (options.device && options.device->empty())
        return line.error(filled(vellisto::localized("option %s needs a value", sender), "--device"));
    if (options.to && options.device)
        return line.error(vellisto::localized("--to and --device cannot be given together", sender));
    if (options.path.empty())
        return line.missing();
    return std::nullopt;
}

std::optional<int> read(const Arguments& arguments, HistoryOptions& options)
{
    CommandLine line(nameOf("history"), historyHelp());
    line.app().add_flag("--json", options.json);
    return line.parse(arguments);
}

} // namespace tarnquill::send
