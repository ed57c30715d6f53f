#include "tarnquill-receive/Commands.h"

#include "package/UserFolders.h"
#include "platform/Localization.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string usage()
{
    // TRANSLATORS: the usage of tarnquill-receive (--help). Commands and options stay as they are.
    return vellisto::localized(R"(Usage: tarnquill-receive COMMAND [ARGUMENTS]

The reference receiver: the other end of Tarnquill Sender, for tests, demos and scripts.

Commands:
  unpack PACKAGE --library DIR
                 Import every book of a .vellistotransfer package into DIR/<root name>/...,
                 checking each book's digest; print one summary line.
  serve --library DIR (--code CODE | --key-file FILE) [--port N] [--advertise NAME]
        [--decline] [--request all|none|i,j,...]
                 Receive over the local network (TLS 1.2 with the pairing key), many connections
                 at once and one transfer at a time, printing one JSON line per event.
)",
        vellisto::LocalizationTable::sender);
}

struct Command {
    std::string_view name;
    int (*run)(const tarnquill::receive::Arguments&);
};

constexpr Command commands[] = {
    { "unpack", tarnquill::receive::unpack },
    { "serve", tarnquill::receive::serve },
};

} // namespace

int main(int argc, char** argv)
{
    // The events of "serve" are for scripts and carry the texts untranslated; what "unpack"
    // prints is for people.
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0)
        vellisto::chooseKeysForScripts();
    else
        vellisto::chooseLanguage();
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0
        || std::strcmp(argv[1], "help") == 0) {
        std::fputs(usage().c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const auto& command : commands) {
        if (command.name == argv[1]) {
            vellisto::user_folders::adoptTemporaries();
            return command.run(tarnquill::receive::Arguments(argv + 2, argv + argc));
        }
    }
    std::string unknown = vellisto::localized("unknown command \"%s\"", vellisto::LocalizationTable::sender);
    if (auto at = unknown.find("%s"); at != std::string::npos)
        unknown.replace(at, 2, argv[1]);
    std::fprintf(stderr, "tarnquill-receive: %s\n\n%s", unknown.c_str(), usage().c_str());
    return 2;
}
