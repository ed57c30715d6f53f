// The program prints its usage by itself and loads the commands, with every library they use,
// only to run one of them.
#include "tarnquill-send/CommandModule.h"

#include "platform/Localization.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

using vellisto::localized;
constexpr auto sender = vellisto::LocalizationTable::sender;

// `text` with its %s replaced by `value`.
std::string filled(std::string text, const char* value)
{
    if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, value != nullptr ? value : "");
    return text;
}

std::string usage()
{
    // TRANSLATORS: the usage of tarnquill-send (--help). Commands and options stay as they are;
    // "AirDrop source key" is the key that makes the source identifier of package files.
    return localized(R"(Usage: tarnquill-send COMMAND [ARGUMENTS]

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
)",
        sender);
}

// The module lies at a fixed path relative to this program's own file, the same in the build
// tree and in the installed tree; it is never searched for.
TarnquillSendRun loadCommands()
{
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error || path.empty()) {
        std::fprintf(stderr, "tarnquill-send: %s\n",
            filled(localized("cannot find its own program file: %s", sender), error.message().c_str()).c_str());
        return nullptr;
    }
    path.erase(path.rfind('/') + 1);
    path += TARNQUILL_SEND_MODULE;
    void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    void* run = module ? ::dlsym(module, tarnquillSendRunSymbol) : nullptr;
    if (!run) {
        std::fprintf(stderr, "tarnquill-send: %s\n",
            filled(localized("cannot load its commands: %s", sender), ::dlerror()).c_str());
        return nullptr;
    }
    return reinterpret_cast<TarnquillSendRun>(run);
}

} // namespace

int main(int argc, char** argv)
{
    // The same choice as the commands make: they make it again in the module, which has its own
    // copy of the lookup.
    vellisto::chooseLanguage();
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0
        || std::strcmp(argv[1], "help") == 0) {
        std::fputs(usage().c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const TarnquillSendRun run = loadCommands();
    if (!run)
        return 1;
    int status = 0;
    if (run(argc - 1, argv + 1, &status))
        return status;
    std::fprintf(stderr, "tarnquill-send: %s\n\n%s",
        filled(localized("unknown command \"%s\"", sender), argv[1]).c_str(), usage().c_str());
    return 2;
}
