#include "tarnquill-send/Commands.h"

#include "platform/Localization.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* usage = R"(Usage: tarnquill-send COMMAND [ARGUMENTS]

Sends e-books to the Tarnquill reading app from the command line.

Commands:
  scan PATH                  Check PATH (one EPUB, one PDF or a folder of books) and print the
                             selection as JSON: books and folders in sending order, sizes, the
                             number of skipped items.
  offer PATH [--key-hex HEX] Print the offer the receiver would get for PATH as JSON. The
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

Errors are printed on standard error; the exit status is then 1.
)";

struct Command {
    std::string_view name;
    int (*run)(const tarnquill::send::Arguments&);
};

constexpr Command commands[] = {
    {"scan", tarnquill::send::scan},
    {"offer", tarnquill::send::offer},
    {"package", tarnquill::send::package},
    {"pair", tarnquill::send::pair},
    {"send", tarnquill::send::send},
};

} // namespace

int main(int argc, char** argv)
{
    vellisto::chooseLanguage();
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0
        || std::strcmp(argv[1], "help") == 0) {
        std::fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const auto& command : commands) {
        if (command.name == argv[1])
            return command.run(tarnquill::send::Arguments(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "tarnquill-send: unknown command \"%s\"\n\n%s", argv[1], usage);
    return 2;
}
