#include "tarnquill-send/CommandModule.h"

#include "tarnquill-send/Commands.h"

#include "platform/Localization.h"
#ifdef TARNQUILL_SEND_SCAN_ONLY
#include "platform/UserFolders.h"
#else
#include "controller/system/SystemServices.h"
#endif

#include <string_view>

namespace {

struct Command {
    std::string_view name;
    int (*run)(const tarnquill::send::Arguments&);
};

#ifdef TARNQUILL_SEND_SCAN_ONLY
// The module of the scan alone, linked only with the libraries a scan uses (see main.cpp).
constexpr Command commands[] = {
    { "scan", tarnquill::send::scan },
};
#else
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
#endif

} // namespace

extern "C" __attribute__((visibility("default"))) bool tarnquill_send_run(int argc, char** argv, int* status)
{
    vellisto::chooseLanguage();
    for (const auto& command : commands) {
        if (command.name == argv[0]) {
#ifdef TARNQUILL_SEND_SCAN_ONLY
            // The scan makes no temporaries, but clears what dead programs left, as every start of
            // one of the programs does.
            vellisto::user_folders::adoptTemporaries();
#else
            vellisto::adoptTemporaries();
#endif
            *status = command.run(tarnquill::send::Arguments(argv + 1, argv + argc));
            return true;
        }
    }
    return false;
}
