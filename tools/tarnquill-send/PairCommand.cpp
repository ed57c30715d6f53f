#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Options.h"

#include "Failure.h"
#include "Usage.h"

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
        // Explicit colours only where they are shown and wanted; a file, a pipe, a dumb terminal
        // and NO_COLOR get the plain blocks.
        std::fputs(vellisto::terminalText(qr, takesColours(STDOUT_FILENO)).c_str(), stdout);
        if (showCode)
            std::printf("%s\n", code.c_str());
        return finishOutput("tarnquill-send");
    } catch (...) {
        return reportFailure("tarnquill-send", std::current_exception());
    }
}

} // namespace tarnquill::send
