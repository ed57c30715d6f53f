#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Progress.h"

#include "package/AirDropPackage.h"
#include "package/AirDropSourceKey.h"
#include "platform/Cancellation.h"
#include "platform/FileDescriptor.h"
#include "platform/Localization.h"
#include "platform/LocalizedError.h"
#include "platform/Random.h"
#include "selection/SourceFolder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarnquill::send {

namespace {

    constexpr const char* packageUsage = "Usage: tarnquill-send package PATH [--output DIR]\n";

    std::string failureText(const std::exception& error)
    {
        using vellisto::LocalizationTable;
        if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
            const auto code = system->code();
            if (code == std::errc::no_space_on_device || code.value() == EDQUOT)
                return vellisto::localized(
                    "There isn’t enough space on your Mac to prepare the transfer. Free up some space and try again.",
                    LocalizationTable::sender);
            if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
                return vellisto::localized(
                    "Tarnquill Sender couldn’t access your selection. Check its permissions in Finder and try again.",
                    LocalizationTable::sender);
        }
        if (const auto* own = dynamic_cast<const vellisto::LocalizedError*>(&error))
            return own->errorDescription();
        return vellisto::localized(
            "Couldn’t prepare the transfer. Check access to your selection and the available space on your Mac.",
            LocalizationTable::sender);
    }

    // An interrupt asks the work to stop at its next piece, so the private folder and any
    // half-published copy are removed instead of being left behind by a killed process.
    std::atomic<bool> interrupted { false };

    void onInterrupt(int)
    {
        interrupted.store(true);
    }

    void stopOnInterrupts()
    {
        struct sigaction action { };
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : { SIGINT, SIGTERM, SIGHUP })
            ::sigaction(signal, &action, nullptr);
    }

    void checkInterrupted()
    {
        if (interrupted.load())
            throw vellisto::CancellationError();
    }

    // A problem with the destination folder itself: not a selection error, so it is said plainly.
    class DestinationError : public vellisto::LocalizedError {
    public:
        using LocalizedError::LocalizedError;
    };

    [[noreturn]] void throwErrno(const std::filesystem::path& path)
    {
        throw std::system_error(errno, std::generic_category(), path.string());
    }

    // Renames without replacing; false when the two names are on different file systems.
    bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to)
    {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EXDEV)
            return false;
        if (errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: link() creates the name only if it is free.
            if (::link(from.c_str(), to.c_str()) == 0) {
                ::unlink(from.c_str());
                return true;
            }
            if (errno == EXDEV)
                return false;
        }
        if (errno == EEXIST)
            throw DestinationError(to.string() + " already exists; nothing was replaced.");
        throwErrno(to);
    }

    // Copies across file systems under a hidden temporary name, then renames it into place, so the
    // destination never shows a partial package.
    void copyIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to)
    {
        vellisto::FileDescriptor input(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (!input)
            throwErrno(from);
        const auto temporary
            = to.parent_path() / ("." + to.filename().string() + "." + vellisto::randomUUID() + ".part");
        vellisto::FileDescriptor output(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!output)
            throwErrno(temporary);
        try {
            // copy_file_range lets the kernel copy without a round trip through this process, but many
            // kernels refuse it between file systems; then the bytes pass through a buffer.
            bool kernelCopy = true;
            std::vector<char> buffer;
            for (;;) {
                checkInterrupted();
                if (kernelCopy) {
                    ssize_t copied = ::copy_file_range(input.get(), nullptr, output.get(), nullptr, 16 << 20, 0);
                    if (copied > 0)
                        continue;
                    if (copied == 0)
                        break;
                    if (errno == EINTR)
                        continue;
                    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                        throwErrno(temporary);
                    kernelCopy = false;
                    buffer.resize(1 << 20);
                }
                ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    throwErrno(from);
                }
                if (got == 0)
                    break;
                for (ssize_t done = 0; done < got;) {
                    ssize_t put = ::write(output.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
                    if (put < 0) {
                        if (errno == EINTR)
                            continue;
                        throwErrno(temporary);
                    }
                    done += put;
                }
            }
            if (::fsync(output.get()) != 0 || ::close(output.release()) != 0)
                throwErrno(temporary);
            if (!renameNoReplace(temporary, to))
                throwErrno(to);
        } catch (...) {
            output.reset();
            ::unlink(temporary.c_str());
            throw;
        }
    }

} // namespace

int package(const Arguments& arguments)
{
    std::optional<std::string> path;
    std::optional<std::string> outputFolder;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--output" && i + 1 < arguments.size() && !outputFolder && !arguments[i + 1].empty()) {
            outputFolder = arguments[++i];
        } else if (!path && !arguments[i].empty() && arguments[i].rfind("--", 0) != 0) {
            path = arguments[i];
        } else {
            std::fputs(packageUsage, stderr);
            return 2;
        }
    }
    if (!path) {
        std::fputs(packageUsage, stderr);
        return 2;
    }
    std::filesystem::path selection = *path;
    if (const auto last = selection.filename(); last == "." || last == "..") {
        std::error_code error;
        if (auto resolved = std::filesystem::canonical(selection, error); !error)
            selection = resolved;
    }
    const std::filesystem::path destination = outputFolder ? *outputFolder : ".";
    struct stat info { };
    if (::stat(destination.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::cerr << destination.string() << " is not a folder.\n";
        return 1;
    }

    stopOnInterrupts();
    std::optional<vellisto::AirDropPackage> prepared;
    try {
        const vellisto::SourceFolder source(selection);
        // Known before any work, so an occupied name costs no packaging; publishing checks again.
        std::string lastComponent = source.url.filename().string();
        const auto target = std::filesystem::absolute(destination).lexically_normal()
            / (vellisto::AirDropPackage::baseName(lastComponent, source.isSingleBook) + "."
                + std::string(vellisto::FolderPackageFormat::fileExtension));
        struct stat existing { };
        if (::lstat(target.c_str(), &existing) == 0)
            throw DestinationError(target.string() + " already exists; nothing was replaced.");
        const auto key = vellisto::AirDropSourceKey::loadOrCreate();
        {
            Progress progress("Packaging", source.totalBytes());
            prepared = vellisto::AirDropPackage::prepare(
                source, key, [&](std::int64_t bytes) { progress.advance(bytes); }, checkInterrupted);
            progress.finish();
        }
        if (!renameNoReplace(prepared->url, target))
            copyIntoPlace(prepared->url, target);
        prepared->remove();
        std::cout << target.string() << '\n';
        std::cout.flush();
        return std::cout ? 0 : 1;
    } catch (const std::exception& error) {
        if (prepared)
            prepared->remove();
        if (vellisto::isCancellation(std::current_exception())) {
            std::cerr << "Stopped; nothing was written.\n";
            return 130;
        }
        std::cerr << failureText(error) << '\n';
        return 1;
    }
}

} // namespace tarnquill::send
