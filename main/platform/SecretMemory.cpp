#include "platform/SecretMemory.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/prctl.h>

namespace vellisto::secrets {

namespace {

    // Room for a few dozen keys, the copies the controller's jobs take included; small enough
    // for the usual limit on locked memory (64 KiB).
    constexpr std::size_t arenaBytes = 32 * 1024;
    constexpr std::size_t smallestBlock = 32;

    bool arena()
    {
        static const bool ready = [] {
            if (!CRYPTO_secure_malloc_initialized())
                CRYPTO_secure_malloc_init(arenaBytes, smallestBlock);
            return CRYPTO_secure_malloc_initialized() == 1;
        }();
        return ready;
    }

} // namespace

void* allocate(std::size_t count)
{
    void* bytes = nullptr;
    if (arena()) {
        // A full arena leaves an error on the thread's queue; it is not the caller's.
        ERR_set_mark();
        bytes = OPENSSL_secure_malloc(count == 0 ? 1 : count);
        ERR_pop_to_mark();
    }
    if (bytes == nullptr)
        bytes = OPENSSL_malloc(count == 0 ? 1 : count);
    if (bytes == nullptr)
        throw std::bad_alloc();
    return bytes;
}

void release(void* bytes, std::size_t count) noexcept
{
    if (bytes == nullptr)
        return;
    wipe(bytes, count);
    // Memory from outside the arena goes back to the ordinary heap.
    OPENSSL_secure_free(bytes);
}

bool excludedFromDumps(const void* bytes) noexcept
{
    return bytes != nullptr && CRYPTO_secure_allocated(bytes) == 1;
}

void wipe(void* bytes, std::size_t count) noexcept
{
    if (bytes != nullptr && count != 0)
        OPENSSL_cleanse(bytes, count);
}

void keepOutOfDumps() noexcept
{
    // A forked child inherits it; a program it then executes starts dumpable again. The call
    // has no failure for these arguments.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool keptOutOfDumps() noexcept
{
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

} // namespace vellisto::secrets
