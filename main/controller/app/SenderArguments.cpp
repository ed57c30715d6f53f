#include "SenderArguments.h"

#include "platform/Localization.h"

#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <array>

namespace vellisto {

namespace {

    constexpr auto sender = LocalizationTable::sender;
    constexpr const char* program = "tarnquill-sender";

    // The toolkit's options that take a value, and those that do not.
    constexpr std::array<std::string_view, 16> valuedToolkitOptions = { "platform", "platformpluginpath",
        "platformtheme", "plugin", "qwindowgeometry", "qwindowtitle", "qwindowicon", "session", "style", "stylesheet",
        "qmljsdebugger", "display", "name", "title", "icon", "geometry" };
    constexpr std::array<std::string_view, 5> toolkitFlags = { "reverse", "testability", "nograb", "dograb", "sync" };

    std::string filled(std::string text, std::string_view value)
    {
        if (auto at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, value);
        return text;
    }

    std::string usageText(std::string_view message)
    {
        // TRANSLATORS: the second line of every usage error of the programs; %s is the command
        // ("tarnquill-send send").
        return std::string(program) + ": " + std::string(message) + "\n"
            + filled(localized("Try '%s --help'.", sender), program) + "\n";
    }

    std::string helpText(std::span<const StandaloneAction> actions)
    {
        struct Line {
            std::string names;
            std::string description;
        };
        std::vector<Line> lines;
        // TRANSLATORS: --local-network in the help of tarnquill-sender.
        lines.push_back(
            { "      --local-network", localized("Send PATH over the local network to a paired device.", sender) });
        for (const auto& action : actions)
            lines.push_back({ "      --" + std::string(action.name), localized(action.description, sender) });
        for (const auto& action : actions) {
            // TRANSLATORS: an earlier name of an option in the help of tarnquill-sender; %s is the
            // option's name now ("--install-file-manager-entries").
            if (!action.alias.empty())
                lines.push_back({ "      --" + std::string(action.alias),
                    filled(localized("The same as %s.", sender), "--" + std::string(action.name)) });
        }
        lines.push_back({ "  -h, --help", localized("Show this help and exit.", sender) });
        lines.push_back({ "  -V, --version", localized("Show the version and exit.", sender) });
        std::size_t width = 0;
        for (const auto& line : lines)
            width = std::max(width, line.names.size());

        // TRANSLATORS: the help of tarnquill-sender (--help), above its options. Options stay as
        // they are.
        std::string text = localized(R"(Usage: tarnquill-sender [--local-network] [PATH]

Sends e-books to the Tarnquill reading app. Opens the window; with PATH (a folder of books, an
EPUB or a PDF) sends it at once, as a package file to save, or with --local-network over the
local network to a paired device.

Options:
)",
            sender);
        for (const auto& line : lines)
            text += line.names + std::string(width + 2 - line.names.size(), ' ') + line.description + "\n";
        // TRANSLATORS: the help of tarnquill-sender (--help), below its options.
        text += "\n";
        text += localized(R"(The toolkit's own options (-platform NAME, -style NAME, -reverse, ...) are taken as well.

Exit status:
  0  done; the window was closed
  1  failed; the reason is on standard error
  2  the command line is wrong; nothing was done
)",
            sender);
        return text;
    }

} // namespace

std::vector<std::string> senderArguments(int argc, const char* const* argv)
{
    std::vector<std::string> kept;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-AppleLanguages" || argument == "-AppleLocale") {
            ++i; // its value goes with it
            continue;
        }
        kept.push_back(std::move(argument));
    }
    return kept;
}

std::vector<std::string> withoutToolkitOptions(const std::vector<std::string>& arguments)
{
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            // Everything after the end of the options is the program's.
            kept.insert(kept.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
            break;
        }
        std::string_view name = argument;
        if (name.starts_with("--"))
            name.remove_prefix(2);
        else if (name.starts_with("-"))
            name.remove_prefix(1);
        else {
            kept.push_back(argument);
            continue;
        }
        const auto equals = name.find('=');
        const std::string_view bare = name.substr(0, equals);
        if (std::find(valuedToolkitOptions.begin(), valuedToolkitOptions.end(), bare) != valuedToolkitOptions.end()) {
            if (equals == std::string_view::npos)
                ++i; // its value goes with it
            continue;
        }
        if (equals == std::string_view::npos
            && std::find(toolkitFlags.begin(), toolkitFlags.end(), name) != toolkitFlags.end())
            continue;
        kept.push_back(argument);
    }
    return kept;
}

SenderCommandLine readCommandLine(const std::vector<std::string>& arguments, std::span<const StandaloneAction> actions)
{
    // A standalone action counts only alone; with other arguments it goes to the controller as
    // they do, which refuses more than one item.
    for (const auto& action : actions) {
        const bool named = arguments.size() == 1
            && (arguments.front() == "--" + std::string(action.name)
                || (!action.alias.empty() && arguments.front() == "--" + std::string(action.alias)));
        if (named)
            return {
                .kind = SenderCommandLine::Kind::action, .launch = {}, .action = std::string(action.name), .text = {}
            };
    }

    QCommandLineParser parser;
    const QCommandLineOption help(QStringList { QStringLiteral("h"), QStringLiteral("help") });
    const QCommandLineOption version(QStringList { QStringLiteral("V"), QStringLiteral("version") });
    const QCommandLineOption localNetwork(QStringLiteral("local-network"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(localNetwork);
    std::vector<QCommandLineOption> actionOptions;
    for (const auto& action : actions) {
        for (const std::string_view name : { action.name, action.alias }) {
            if (name.empty())
                continue;
            actionOptions.emplace_back(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
            parser.addOption(actionOptions.back());
        }
    }
    QStringList list { QString::fromLatin1(program) };
    for (const auto& argument : arguments)
        list.push_back(QString::fromStdString(argument));

    if (!parser.parse(list)) {
        const QStringList unknown = parser.unknownOptionNames();
        std::string message;
        if (!unknown.isEmpty()) {
            const std::string name = unknown.front().toStdString();
            message = filled(localized("unknown option \"%s\"", sender), (name.size() == 1 ? "-" : "--") + name);
        } else {
            // None of the options takes a value, so the parser's other complaint is a value given
            // to one ("--local-network=yes"); said in words of our own, in the user's language.
            message = localized("the command line can't be read", sender);
            for (const auto& argument : arguments) {
                if (argument == "--")
                    break;
                const auto equals = argument.find('=');
                if (argument.starts_with("-") && equals != std::string::npos) {
                    message = filled(localized("option %s takes no value", sender), argument.substr(0, equals));
                    break;
                }
            }
        }
        return { .kind = SenderCommandLine::Kind::usageError, .launch = {}, .action = {}, .text = usageText(message) };
    }
    if (parser.isSet(help))
        return { .kind = SenderCommandLine::Kind::help, .launch = {}, .action = {}, .text = helpText(actions) };
    if (parser.isSet(version))
        return { .kind = SenderCommandLine::Kind::version,
            .launch = {},
            .action = {},
            .text = std::string(program) + " (Tarnquill Sender) " + VELLISTO_VERSION + "\n" };
    if (std::any_of(actionOptions.begin(), actionOptions.end(), [&](const auto& o) { return parser.isSet(o); }))
        return { .kind = SenderCommandLine::Kind::launch, .launch = arguments, .action = {}, .text = {} };

    // The paths as given, byte for byte: a name need not be UTF-8. Every option is known by now
    // and none takes a value.
    SenderCommandLine line;
    if (parser.isSet(localNetwork))
        line.launch.emplace_back("--local-network");
    bool endOfOptions = false;
    for (const auto& argument : arguments) {
        if (!endOfOptions && argument == "--")
            endOfOptions = true;
        else if (endOfOptions || argument.size() < 2 || argument.front() != '-')
            line.launch.push_back(argument);
    }
    return line;
}

} // namespace vellisto
