#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Options.h"

#include "controller/FailureMessage.h"
#include "controller/PairingQrCode.h"
#include "controller/SenderText.h"
#include "pairing/PairingKey.h"
#include "platform/SecretMemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace tarnquill::send {

int pair(const Arguments& arguments)
{
    PairOptions options;
    if (auto status = read(arguments, options))
        return *status;
    const bool showCode = options.showCode;

    try {
        // The key, and the code that is the key, in this process: none of it in a core dump.
        vellisto::secrets::keepOutOfDumps();
        const auto key = vellisto::PairingKey::loadOrCreate();
        const auto code = vellisto::PairingKey::code(key);
        const auto qr = vellisto::pairingQrCode(code);
        // Explicit colours only where they are shown; a file or pipe gets the plain blocks.
        const char* term = std::getenv("TERM");
        const bool colours = ::isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
        std::fputs(vellisto::terminalText(qr, colours).c_str(), stdout);
        if (showCode)
            std::printf("%s\n", code.c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (...) {
        std::fprintf(stderr, "%s\n", vellisto::failureMessage(std::current_exception()).c_str());
    }
    return 1;
}

} // namespace tarnquill::send
