// Preloaded into the receiver by a test: flushing a book that is arriving (".tarnquill-….part")
// waits until the file named by TARNQUILL_TEST_SYNC_GATE exists (at most 30 s), as on a disk
// that is slow to write. Every other fsync goes straight through.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    if (const char* gate = std::getenv("TARNQUILL_TEST_SYNC_GATE")) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = ::readlink(link, target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            if (std::strstr(target, "/.tarnquill-") != nullptr) {
                for (int wait = 0; wait < 3000 && ::access(gate, F_OK) != 0; ++wait)
                    ::usleep(10'000);
            }
        }
    }
    return real(fd);
}
