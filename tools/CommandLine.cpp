#include "CommandLine.h"

#include "platform/Localization.h"

#include <algorithm>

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
        return message.substr(0, message.find_first_of(": "));
    }

} // namespace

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

void CommandLine::addOptional(const std::string& name, std::optional<std::string>& value)
{
    optionals_.emplace_back(app_.add_option(name, value.emplace()), &value);
}

std::optional<int> CommandLine::parse(const std::vector<std::string>& arguments)
{
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return printed(help_, programOf(name_));
    } catch (const CLI::CallForVersion&) {
        return printed(versionLine(programOf(name_)) + "\n", programOf(name_));
    } catch (const CLI::ArgumentMismatch& e) {
        // An option without its value, or one given twice.
        const std::string option = optionOf(e.what());
        const auto given = std::count_if(arguments.begin(), arguments.end(),
            [&](const std::string& a) { return a == option || a.starts_with(option + "="); });
        if (given > 1)
            return error(filled(vellisto::localized("option %s is given more than once", sender), option));
        return error(filled(vellisto::localized("option %s needs a value", sender), option));
    } catch (const CLI::ConversionError& e) {
        // A flag given a value it cannot read: "Could not convert: --show-code = maybe".
        const std::string message = e.what();
        const auto name = message.find("--");
        const auto equals = message.find(" = ", name);
        if (name != std::string::npos && equals != std::string::npos)
            return error(filled(
                filled(vellisto::localized("invalid value \"%s\" for option %s", sender), message.substr(equals + 3)),
                message.substr(name, equals - name)));
        return error(vellisto::localized("the command line can't be read", sender));
    } catch (const CLI::ParseError&) {
        // Nothing else is reachable with the options the tools define; said in words of our own
        // all the same.
        return error(vellisto::localized("the command line can't be read", sender));
    }
    for (const auto& [option, value] : optionals_) {
        if (option->count() == 0)
            value->reset();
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

} // namespace tarnquill
