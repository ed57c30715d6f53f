#pragma once

#include "selection/SourceFolder.h"
#include "support/Sandbox.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vellisto::testing {

// The message of the TransferError that `scan` throws, or "" if it throws none.
inline std::string scanError(const std::filesystem::path& path)
{
    try {
        SourceFolder selection(path);
        return {};
    } catch (const TransferError& error) {
        return error.message;
    }
}

// Spins (without sleeping) until the file-system clock has moved past `info`'s change time, so
// that the next change of the file gets a different time stamp.
inline void passChangeTime(const struct stat& info)
{
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > info.st_ctim.tv_sec
            || (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec > info.st_ctim.tv_nsec))
            return;
    }
}

// Runs `body` in a child process without the super-user's right to read any file, so that
// permission bits apply even when the suite runs as root. Returns what `body` returned.
inline std::string asUnprivileged(const std::function<std::string()>& body)
{
    if (::geteuid() != 0)
        return body();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string result = "(could not drop privileges)";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            result = body();
        [[maybe_unused]] auto written = ::write(pipeFds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

} // namespace vellisto::testing
