/*
 * Looks up the subcommand named by argv[0] in a constant table and runs it, handing its exit
 * status back through a pointer.
 */
#include "tarnquill-send/CommandModule.h"

#include "tarnquill-send/Commands.h"

#include "controller/system/SystemServices.h"
#include "platform/Localization.h"

#include <string_view>

namespace {

struct Command {
    std::string_view name;
    int (*run)(const tarnquill::send::Arguments&);
};

constexpr Command commands[] = {
    { "scan", tarnquill::send::scan },
    { "offer", tarnquill::send::offer },
    { "package", tarnquill::send::package },
    { "pair", tarnquill::send::pair },
    { "send", tarnquill::send::send },
    { "devices", tarnquill::send::devices },
    { "watch", tarnquill::send::watch },
    { "history", tarnquill::send::history },
};

} // namespace

// Needs argc of at least 1, as argv[0] is read unchecked. With { "scan", "a.epub" } and argc 2,
// scan gets the one argument "a.epub".
extern "C" __attribute__((visibility("default"))) bool tarnquill_send_run(int argc, char** argv, int* status)
{
    vellisto::chooseLanguage();
    for (const auto& command : commands) {
        if (command.name == argv[0]) {
            // Reached only after a name matched, so an unknown subcommand leaves temporaries
            // alone.
            vellisto::adoptTemporaries();
            *status = command.run(tarnquill::send::Arguments(argv + 1, argv + argc));
            return true;
        }
    }
    // *status is still unwritten here; callers may read it only after true.
    return false;
}
