#include "platform/SecretMemory.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>

namespace vellisto::secrets {

void keepOutOfDumps() noexcept
{
    // Not dumpable: no core file, and /proc/<pid>/mem and ptrace are closed to the user's other
    // processes. A forked child inherits it; a program it then executes starts dumpable again.
    // The call has no failure for these arguments.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool keptOutOfDumps() noexcept
{
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

void wipe(void* bytes, std::size_t count) noexcept
{
    if (bytes != nullptr && count != 0)
        OPENSSL_cleanse(bytes, count);
}

} // namespace vellisto::secrets
