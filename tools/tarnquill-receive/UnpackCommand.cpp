#include "tarnquill-receive/BookCommits.h"
#include "tarnquill-receive/Commands.h"
#include "tarnquill-receive/Library.h"
#include "tarnquill-receive/LibraryFolder.h"
#include "tarnquill-receive/Options.h"

#include "Failure.h"

#include "Usage.h"

#include "controller/FailureMessage.h"
#include "controller/SenderText.h"
#include "messages/FolderTransferTotals.h"
#include "package/FolderPackageFormat.h"
#include "platform/Cancellation.h"
#include "platform/FileDescriptor.h"
#include "platform/LocalizedError.h"
#include "platform/System.h"
#include "platform/TransferError.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace tarnquill::receive {

namespace {

    namespace format = vellisto::FolderPackageFormat;

    constexpr const char* program = "tarnquill-receive";

    // The books are flushed sixteen at a time (or fewer, holding 64 MiB), all at once, while the
    // next ones are written: flushes that start together share the disk's work (a journal's
    // commit, a cache flush), and on the disks measured flushing each book as it came, beside the
    // making of the next ones, cost the file system several times the time (see bench/README.md).
    constexpr BookCommits::Shape commitShape {
        .depth = 32, .flushers = 16, .group = 16, .groupBytes = 64 << 20, .stopAtFailure = true
    };

    // An interrupt stops the copy at its next piece, so the book's temporary file is removed; the
    // program then ends by that signal. The handler runs once (SA_RESETHAND): should the program
    // be stuck anyway, a second interrupt ends it at once.
    std::atomic<int> interruptedBy { 0 };
    static_assert(std::atomic<int>::is_always_lock_free);

    void onInterrupt(int signal)
    {
        interruptedBy.store(signal);
    }

    // The package, opened without blocking: a pipe or a device in its place would otherwise hang
    // the open (and a pipe could feed anything). Only a regular file is read.
    vellisto::FileDescriptor openPackage(const std::string& path)
    {
        const vellisto::FailureSubject subject { .kind = vellisto::FailureSubject::Kind::item, .path = path };
        // Opened without blocking, so a pipe or a device under the name cannot hold the program.
        try {
            auto package = vellisto::sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (!S_ISREG(vellisto::sys::fstat(package.get()).st_mode))
                throw vellisto::TransferError(
                    vellisto::senderText("Not a package file (a folder, pipe or device)."), subject);
            vellisto::sys::setNonBlocking(package.get(), false);
            return package;
        } catch (const std::system_error& error) {
            // The system's reason names the cause: not there, no access, a loop of links…
            throw vellisto::TransferError(
                vellisto::senderText("Couldn’t open the package file: %@.", { error.code().message() }), subject);
        }
    }

    void checkInterrupted()
    {
        if (interruptedBy.load() != 0)
            throw vellisto::CancellationError();
    }

} // namespace

int unpack(const Arguments& arguments)
{
    UnpackOptions options;
    if (auto status = read(arguments, options))
        return *status;
    const std::string& packagePath = options.package;
    const std::string& libraryPath = options.library;

    struct sigaction action { };
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : stopSignals())
        ::sigaction(signal, &action, nullptr);

    try {
        const auto package = openPackage(packagePath);
        const auto index = format::readIndex(package.get(), checkInterrupted);

        makeLibraryFolder(libraryPath, options.parents);
        Library library(libraryPath);
        // An import that stops part way removes the folders it made that are still empty.
        Library::Preparation prepared;
        try {
            prepared = library.prepare(index.offer);
        } catch (const vellisto::TransferError&) {
            // A name that fails the rules makes the package unreadable, whatever its digests say.
            throw format::Failure(format::Failure::invalid);
        }

        vellisto::FolderTransferTotals totals;
        totals.skipped = index.offer.unsupportedCount;
        const auto books = static_cast<std::int64_t>(index.offer.files.size());
        // The first book that failed, and why: the import stops there.
        std::exception_ptr stoppedBy;
        const auto tally = [&](std::vector<BookCommits::Result> results) {
            for (auto& result : results) {
                if (result.outcome == "added")
                    ++totals.added;
                else if (result.outcome == "existing")
                    ++totals.existing;
                else if (result.outcome == "failed" && !stoppedBy) {
                    ++totals.failed;
                    stoppedBy
                        = result.error ? result.error : std::make_exception_ptr(std::runtime_error(result.problem));
                }
            }
        };
        {
            // While a book is read and written, those before it are flushed, several at once, and
            // each is named once its bytes are on the disk; only a book whose digest matched is
            // handed over at all. After a book that fails nothing more is named.
            BookCommits commits(commitShape);
            try {
                for (std::size_t i = 0; i < index.offer.files.size() && !stoppedBy; ++i) {
                    auto book = library.begin(index.offer, i);
                    format::readBook(
                        package.get(), index.offsets[i], index.offer.files[i].byteCount,
                        [&](std::span<const std::uint8_t> bytes) { book->write(bytes); }, checkInterrupted);
                    commits.hand(i, std::move(book), static_cast<std::uint64_t>(index.offer.files[i].byteCount));
                    tally(commits.finished());
                }
            } catch (...) {
                // The books handed over before this one are finished first, as if they had been
                // stored before it was read. A book cut short by an interrupt is left over like
                // the ones after it; any other is not added, unless one before it failed already.
                commits.settle();
                tally(commits.finished());
                if (!stoppedBy) {
                    stoppedBy = std::current_exception();
                    if (!vellisto::isCancellation(stoppedBy))
                        ++totals.failed;
                }
            }
            commits.settle();
            tally(commits.finished());
        }
        if (stoppedBy) {
            // The summary says what was kept and what was not, before the reason why the import
            // stopped.
            totals.stopped = books - totals.added - totals.existing - totals.failed;
            if (!options.quiet)
                std::cout << totals.summary() << std::endl;
            std::rethrow_exception(stoppedBy);
        }
        prepared.keep();
        if (!options.quiet)
            std::cout << totals.summary() << '\n';
        return finishOutput(program);
    } catch (...) {
        if (vellisto::isCancellation(std::current_exception())) {
            failure(program, vellisto::senderText("Stopped."));
            const int signal = interruptedBy.load();
            return signal != 0 ? stoppedBy(signal) : 1;
        }
        // The product's texts, never the system's: a full or unwritable library says so.
        return reportFailure(program, std::current_exception());
    }
}

} // namespace tarnquill::receive
