// The program reads its command line by itself, answering --help, --version and usage errors,
// and loads the commands, with every library they use, only to run one of them.
#include "tarnquill-send/CommandModule.h"
#include "tarnquill-send/Help.h"

#include "Usage.h"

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

using tarnquill::filled;

// The module lies at a fixed path relative to this program's own file, the same in the build
// tree and in the installed tree; it is never searched for. The scan has a module of its own,
// with only the libraries it uses.
TarnquillSendRun loadCommands(const char* command)
{
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error || path.empty()) {
        std::fprintf(stderr, "tarnquill-send: %s\n",
            filled(localized("cannot find its own program file: %s", sender), error.message().c_str()).c_str());
        return nullptr;
    }
    path.erase(path.rfind('/') + 1);
    path += std::strcmp(command, "scan") == 0 ? TARNQUILL_SEND_SCAN_MODULE : TARNQUILL_SEND_MODULE;
    void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    void* run = module ? ::dlsym(module, tarnquillSendRunSymbol) : nullptr;
    if (!run) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "tarnquill-send: %s\n",
            filled(localized("cannot load its commands: %s", sender), why != nullptr ? why : "").c_str());
        return nullptr;
    }
    return reinterpret_cast<TarnquillSendRun>(run);
}

int runProgram(int argc, char** argv)
{
    // The same choice as the commands make: they make it again in the module, which has its own
    // copy of the lookup.
    vellisto::chooseLanguage();
    if (auto status = tarnquill::send::readProgram(tarnquill::send::Arguments(argv + 1, argv + argc)))
        return *status;
    const TarnquillSendRun run = loadCommands(argv[1]);
    if (!run)
        return tarnquill::ExitStatus::failed;
    int status = 0;
    if (run(argc - 1, argv + 1, &status))
        return status;
    // The module has no such command: it is not the one this program was built with.
    std::fprintf(stderr, "tarnquill-send: %s\n", filled(localized("unknown command \"%s\"", sender), argv[1]).c_str());
    return tarnquill::ExitStatus::failed;
}

} // namespace

int main(int argc, char** argv)
{
    // A command stopped by a signal ends the program by it, once the module's clean-up has run.
    return tarnquill::endingBySignal(argc, argv, runProgram);
}
