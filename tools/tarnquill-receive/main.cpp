#include "tarnquill-receive/Commands.h"
#include "tarnquill-receive/Options.h"

#include "Usage.h"
#include "controller/system/SystemServices.h"
#include "platform/Localization.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr auto sender = vellisto::LocalizationTable::sender;
constexpr const char* program = "tarnquill-receive";

struct Command {
    std::string_view name;
    int (*run)(const tarnquill::receive::Arguments&);
};

constexpr Command commands[] = {
    { "unpack", tarnquill::receive::unpack },
    { "serve", tarnquill::receive::serve },
};

int runProgram(int argc, char** argv)
{
    using tarnquill::filled;
    using tarnquill::printed;
    using tarnquill::usageError;
    // The help and the usage errors are for people, "serve" included; its events are for scripts,
    // and it turns to the untranslated texts once its command line is read.
    vellisto::chooseLanguage();
    if (argc < 2) {
        std::fputs(tarnquill::receive::programHelp().c_str(), stderr);
        return tarnquill::ExitStatus::usage;
    }
    const std::string first = argv[1];
    if (first == "-h" || first == "--help" || (first == "help" && argc == 2))
        return printed(tarnquill::receive::programHelp(), program);
    if (first == "-V" || first == "--version")
        return printed(tarnquill::versionLine(program) + "\n", program);
    if (first == "help") {
        // The command's own help, which it prints when asked for it.
        if (argc > 3)
            return usageError(program, filled(vellisto::localized("unexpected argument \"%s\"", sender), argv[3]));
        for (const auto& command : commands) {
            if (command.name == argv[2])
                return command.run({ "--help" });
        }
        return usageError(program, filled(vellisto::localized("unknown command \"%s\"", sender), argv[2]));
    }
    if (first.size() > 1 && first.front() == '-')
        return usageError(program, filled(vellisto::localized("unknown option \"%s\"", sender), first));
    for (const auto& command : commands) {
        if (command.name == first) {
            vellisto::adoptTemporaries();
            return command.run(tarnquill::receive::Arguments(argv + 2, argv + argc));
        }
    }
    return usageError(program, filled(vellisto::localized("unknown command \"%s\"", sender), first));
}

} // namespace

int main(int argc, char** argv)
{
    // A command stopped by a signal ends the program by it, once every clean-up has run.
    return tarnquill::endingBySignal(argc, argv, runProgram);
}
