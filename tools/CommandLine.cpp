#include "CommandLine.h"

#include "platform/Localization.h"

#include <algorithm>
#include <cstdio>

namespace tarnquill {

namespace {

    constexpr auto sender = vellisto::LocalizationTable::sender;

    std::string programOf(std::string_view name)
    {
        return std::string(name.substr(0, name.find(' ')));
    }

    // The option a CLI11 error is about: its messages begin with the option's name.
    std::string optionOf(const std::string& message)
    {
        const auto end = message.find_first_of(": ");
        return message.substr(0, end);
    }

} // namespace

std::string versionLine(std::string_view program)
{
    return std::string(program) + " (Tarnquill Sender) " + VELLISTO_VERSION;
}

std::string filled(std::string text, std::string_view value)
{
    if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

int usageError(std::string_view name, std::string_view message)
{
    // TRANSLATORS: the second line of every usage error of the tools; %s is the command
    // ("tarnquill-send send").
    const std::string hint = filled(vellisto::localized("Try '%s --help'.", sender), name);
    std::fprintf(stderr, "%.*s: %.*s\n%s\n", static_cast<int>(name.size()), name.data(),
        static_cast<int>(message.size()), message.data(), hint.c_str());
    return ExitStatus::usage;
}

CommandLine::CommandLine(std::string name, std::string help)
    : name_(std::move(name))
    , help_(std::move(help))
    , app_("", name_)
{
    // The help is ours, in the user's language; CLI11 only says that it was asked for. What CLI11
    // does not know is reported by `parse` in the same words for every tool.
    app_.set_help_flag("-h,--help");
    app_.set_version_flag("-V,--version", versionLine(programOf(name_)));
    app_.allow_extras();
}

std::optional<int> CommandLine::parse(const std::vector<std::string>& arguments)
{
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::fputs(help_.c_str(), stdout);
        return std::fflush(stdout) == 0 ? ExitStatus::done : ExitStatus::failed;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s\n", versionLine(programOf(name_)).c_str());
        return std::fflush(stdout) == 0 ? ExitStatus::done : ExitStatus::failed;
    } catch (const CLI::ArgumentMismatch& e) {
        // An option without its value, or one given twice.
        const std::string option = optionOf(e.what());
        const auto given = std::count_if(arguments.begin(), arguments.end(),
            [&](const std::string& a) { return a == option || a.starts_with(option + "="); });
        if (given > 1)
            return error(filled(vellisto::localized("option %s is given more than once", sender), option));
        return error(filled(vellisto::localized("option %s needs a value", sender), option));
    } catch (const CLI::ParseError& e) {
        return error(e.what());
    }
    if (app_.remaining_size() != 0) {
        // The end of the options ("--") is kept among the left-overs; it is not one of them.
        auto extras = app_.remaining();
        if (auto mark = std::find(extras.begin(), extras.end(), "--"); mark != extras.end())
            extras.erase(mark);
        const std::string& first = extras.front();
        if (first.size() > 1 && first.front() == '-')
            return error(filled(vellisto::localized("unknown option \"%s\"", sender), first));
        return error(filled(vellisto::localized("unexpected argument \"%s\"", sender), first));
    }
    return std::nullopt;
}

int CommandLine::missing() const
{
    const std::string usage = help_.substr(0, help_.find('\n'));
    const std::string hint = filled(vellisto::localized("Try '%s --help'.", sender), name_);
    std::fprintf(stderr, "%s\n%s\n", usage.c_str(), hint.c_str());
    return ExitStatus::usage;
}

} // namespace tarnquill
