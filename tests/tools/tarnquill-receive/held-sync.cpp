// Preloaded into the receiver by a test: flushing a book that is arriving (".tarnquill-….part")
// waits until the file named by TARNQUILL_TEST_SYNC_GATE exists (at most 30 s), as on a disk
// that is slow to write; each such flush adds a byte to the file TARNQUILL_TEST_SYNC_LOG names,
// if any, as it begins. Where TARNQUILL_TEST_SYNC_FAIL_SIZE is set, the flush of such a book of
// that many bytes then fails with EIO, as on a disk that breaks. Every other fsync goes straight
// through.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
                if (const char* log = std::getenv("TARNQUILL_TEST_SYNC_LOG")) {
                    const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                    if (out >= 0) {
                        [[maybe_unused]] const auto written = ::write(out, "f", 1);
                        ::close(out);
                    }
                }
                for (int wait = 0; wait < 3000 && ::access(gate, F_OK) != 0; ++wait)
                    ::usleep(10'000);
                struct stat info { };
                const char* failing = std::getenv("TARNQUILL_TEST_SYNC_FAIL_SIZE");
                if (failing != nullptr && ::fstat(fd, &info) == 0 && info.st_size == std::atoll(failing)) {
                    errno = EIO;
                    return -1;
                }
            }
        }
    }
    return real(fd);
}
