/*
 * Exercises the folder package format from both ends: it writes packages into a sandbox directory,
 * reads them back and compares bytes, offsets, progress reports and errors. A package is 8 magic
 * bytes, a 4-byte big-endian header length, the 32-byte SHA-256 of the header, the offer as JSON,
 * then one record for each book: its bytes and their own 32-byte digest. Writing goes header
 * first, then records in the offer's order. Reading has two steps: readIndex checks the header and
 * the file length and yields offsets, and readBook takes such an offset and checks that one book.
 */
#include "package/FolderPackageFormat.h"

#include "package/BookRecordWriter.h"
#include "package/Sha256.h"
#include "platform/FileDescriptor.h"
#include "support/Sandbox.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vellisto {
namespace {

    namespace format = FolderPackageFormat;
    using testing::patternBytes;
    using testing::readAll;
    using testing::Sandbox;

    // The text for a package whose structure is wrong or which ends too early.
    constexpr const char* invalidText
        = "Couldn’t read the folder package. Send it again from the latest version of Tarnquill Sender.";
    // The text for a book whose bytes do not agree with their digest.
    constexpr const char* damagedText
        = "The package contains a damaged book. Send the folder from your computer again.";

    // Describes books without creating them: entry i is named "book i.epub" and gets sizes[i] as
    // its byteCount. Sizes are not checked here, so the caller must supply files of the same
    // lengths if the package is to be readable.
    FolderTransferOffer offerFor(const std::vector<std::int64_t>& sizes)
    {
        FolderTransferOffer offer;
        offer.rootName = "Полка";
        offer.sourceID = std::string(64, 'c');
        for (std::size_t i = 0; i < sizes.size(); ++i)
            offer.files.push_back(
                { .path = { "Папка", "book " + std::to_string(i) + ".epub" }, .byteCount = sizes[i] });
        offer.directories = { { "Папка" } };
        offer.unsupportedCount = 1;
        return offer;
    }

    // Throws at once with errno, so a test does not go on with a bad descriptor. The mode 0644
    // counts only when flags contain O_CREAT. Each call opens the file anew, with the position at
    // its start.
    FileDescriptor openFile(const std::filesystem::path& path, int flags = O_RDONLY)
    {
        FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
        if (!fd)
            throw std::system_error(errno, std::generic_category(), path.string());
        return fd;
    }

    // A complete package written by the writer for books of the given contents.
    struct Written {
        std::filesystem::path path;
        FolderTransferOffer offer;
        std::vector<std::vector<std::uint8_t>> books;
        // The records begin at 44 + L, as 8 + 4 + 32 bytes come before the JSON.
        std::size_t headerBytes = 0; // L
    };

    // Writes header and books through a write-only descriptor, so the writer cannot read its
    // output back. O_EXCL makes a second call in the same sandbox fail, since the package name is
    // fixed. The contents are kept in the result so that tests can compare what they read.
    Written writePackage(const Sandbox& sandbox, const std::vector<std::size_t>& sizes)
    {
        Written written;
        written.path = sandbox / "package.vellistotransfer";
        std::vector<std::int64_t> counts(sizes.begin(), sizes.end());
        written.offer = offerFor(counts);
        written.headerBytes = written.offer.encode(true).size();
        auto output = openFile(written.path, O_WRONLY | O_CREAT | O_EXCL);
        format::writeHeader(written.offer, output.get());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            written.books.push_back(patternBytes(sizes[i], static_cast<std::uint32_t>(i + 1)));
            auto bookPath = sandbox.write("book" + std::to_string(i), written.books.back());
            auto input = openFile(bookPath);
            format::writeBook(input.get(), static_cast<std::int64_t>(sizes[i]), output.get(), {});
        }
        return written;
    }

    // A package around any header text: correct magic, length and digest, then `tail` bytes (sparse).
    std::filesystem::path rawPackage(const Sandbox& sandbox, const std::string& json, std::uint64_t tail)
    {
        auto path = sandbox / "raw.vellistotransfer";
        std::vector<std::uint8_t> bytes = { 'V', 'L', 'S', 'T', 'F', 'D', 'R', '1' };
        const auto length = static_cast<std::uint32_t>(json.size());
        // Big-endian, highest byte first: a length of 300 is stored as 00 00 01 2C.
        for (int shift : { 24, 16, 8, 0 })
            bytes.push_back(static_cast<std::uint8_t>(length >> shift));
        auto digest = Sha256::of({ reinterpret_cast<const std::uint8_t*>(json.data()), json.size() });
        bytes.insert(bytes.end(), digest.begin(), digest.end());
        bytes.insert(bytes.end(), json.begin(), json.end());
        sandbox.write(path.filename(), bytes);
        // Growing the file adds zeros without writing them. The digests in the tail are therefore
        // zeros as well, so such a package serves readIndex but not readBook.
        std::filesystem::resize_file(path, bytes.size() + tail);
        return path;
    }

    // Each book takes its own length plus 32 bytes of digest, so a book of 1 byte takes 33. A size
    // of -1 wraps around in the unsigned sum and gives 31, which still makes a usable tail for the
    // test with a negative book.
    std::uint64_t recordBytes(const std::vector<std::int64_t>& sizes)
    {
        std::uint64_t total = 0;
        for (auto size : sizes)
            total += static_cast<std::uint64_t>(size) + 32;
        return total;
    }

    // Lets exceptions of other types pass, so a system or JSON error fails the test instead of
    // counting as a format failure. If nothing is thrown, the test is already marked as failed and
    // the returned code only satisfies the signature.
    format::Failure::Code failureOf(const std::function<void()>& operation)
    {
        try {
            operation();
        } catch (const format::Failure& failure) {
            return failure.code;
        }
        ADD_FAILURE() << "no FolderPackageFormat::Failure thrown";
        return format::Failure::invalid;
    }

    format::Index readIndexOf(const std::filesystem::path& path)
    {
        auto fd = openFile(path);
        return format::readIndex(fd.get());
    }

    // Collects the pieces as readBook hands them over. If readBook throws, for example on a wrong
    // digest at the end, the bytes gathered so far are dropped with the exception.
    std::vector<std::uint8_t> readBookOf(const std::filesystem::path& path, std::uint64_t offset, std::int64_t count)
    {
        auto fd = openFile(path);
        std::vector<std::uint8_t> out;
        format::readBook(fd.get(), offset, count,
            [&](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
        return out;
    }

    TEST(FolderPackageFormat, FailuresDescribeThemselves)
    {
        EXPECT_STREQ(format::Failure(format::Failure::invalid).what(), invalidText);
        EXPECT_EQ(format::Failure(format::Failure::damaged).errorDescription(), damagedText);
    }

    TEST(FolderPackageFormat, ReaderAcceptsWhatTheWriterWroteAndReturnsEveryBook)
    {
        Sandbox sandbox;
        // The sizes cover the smallest book, one of several pieces, one of exactly one piece
        // (1,048,576) and a short last one.
        auto written = writePackage(sandbox, { 1, 2'500'000, 1'048'576, 77 });
        auto index = readIndexOf(written.path);
        const std::uint64_t start = 44 + written.headerBytes;
        EXPECT_EQ(index.packageBytes, start + recordBytes({ 1, 2'500'000, 1'048'576, 77 }));
        EXPECT_EQ(std::filesystem::file_size(written.path), index.packageBytes);
        // Offsets count from the start of the file and point at a book's first byte. The second
        // book begins 33 bytes after the first, which is 1 byte of content and 32 of digest; the
        // third begins 2,500,032 bytes after that.
        EXPECT_EQ(index.offsets,
            (std::vector<std::uint64_t> {
                start, start + 33, start + 33 + 2'500'032, start + 33 + 2'500'032 + 1'048'608 }));
        EXPECT_EQ(index.offer.files, written.offer.files);
        EXPECT_EQ(index.offer.rootName, "Полка");
        for (std::size_t i = 0; i < written.books.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(readBookOf(written.path, index.offsets[i], index.offer.files[i].byteCount), written.books[i]);
        }

        // The stored layout itself: magic, big-endian length, digest of the sorted-key JSON.
        auto bytes = readAll(written.path);
        const std::string json = written.offer.encode(true);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VLSTFDR1");
        // The bytes are promoted to int before the shift. The top byte is 0 for a header of at
        // most 1 MiB, so the sign bit stays clear.
        EXPECT_EQ((bytes[8] << 24) | (bytes[9] << 16) | (bytes[10] << 8) | bytes[11], static_cast<int>(json.size()));
        auto digest = Sha256::of({ reinterpret_cast<const std::uint8_t*>(json.data()), json.size() });
        EXPECT_TRUE(std::equal(digest.begin(), digest.end(), bytes.begin() + 12));
        EXPECT_EQ(std::string(bytes.begin() + 44, bytes.begin() + 44 + static_cast<long>(json.size())), json);
        auto bookDigest = Sha256::of(written.books[0]);
        // The first book is one byte long, so its digest begins at start + 1.
        EXPECT_TRUE(std::equal(bookDigest.begin(), bookDigest.end(), bytes.begin() + static_cast<long>(start) + 1));
    }

    TEST(FolderPackageFormat, OneBookPackageHasItsRecordRightAfterTheHeader)
    {
        Sandbox sandbox;
        auto written = writePackage(sandbox, { 1000 });
        auto index = readIndexOf(written.path);
        EXPECT_EQ(index.offsets, (std::vector<std::uint64_t> { 44 + written.headerBytes }));
        EXPECT_EQ(index.packageBytes, 44 + written.headerBytes + 1000 + 32);
    }

    // The writer streams into an output it cannot read back; into a regular file open for reading
    // and writing it copies with the kernel and hashes the bytes written. Both must behave alike.
    struct OutputKind {
        const char* name;
        int flags;
    };
    constexpr OutputKind outputKinds[] = {
        { "write-only output", O_WRONLY | O_CREAT },
        { "read-write file", O_RDWR | O_CREAT },
    };

    // 2,500,000 bytes make two full pieces and one of 402,848. The 32 digest bytes are written but
    // not reported, so the reports add up to the size of the book.
    TEST(FolderPackageFormat, BooksAreCopiedInPiecesOfAtMostOneMebibyte)
    {
        for (const auto& kind : outputKinds) {
            SCOPED_TRACE(kind.name);
            Sandbox sandbox;
            auto book = sandbox.write("book", patternBytes(2'500'000));
            auto input = openFile(book);
            auto output = openFile(sandbox / "out", kind.flags);
            std::vector<std::int64_t> pieces;
            format::writeBook(input.get(), 2'500'000, output.get(), [&](std::int64_t n) { pieces.push_back(n); });
            EXPECT_EQ(pieces, (std::vector<std::int64_t> { 1'048'576, 1'048'576, 402'848 }));
            auto out = readAll(sandbox / "out");
            ASSERT_EQ(out.size(), 2'500'032u);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2'500'000, patternBytes(2'500'000).begin()));
            auto digest = Sha256::of(std::span(out).first(2'500'000));
            EXPECT_TRUE(std::equal(digest.begin(), digest.end(), out.begin() + 2'500'000));
            // The file position has to end up behind the record whichever way the bytes were
            // copied, because the next record is written from there.
            EXPECT_EQ(::lseek(output.get(), 0, SEEK_CUR), 2'500'032);
        }
    }

    // The input holds 1,200,000 bytes of the 1,500,000 announced. The first piece is complete; the
    // second should have 451,424 bytes but finds only 151,424. That remainder is neither written
    // nor reported and no digest follows, so the output stays at 1,048,576 bytes.
    TEST(FolderPackageFormat, AnInputThatEndsEarlyLeavesOnlyTheCompletePieces)
    {
        for (const auto& kind : outputKinds) {
            SCOPED_TRACE(kind.name);
            Sandbox sandbox;
            auto book = sandbox.write("book", patternBytes(1'200'000));
            auto input = openFile(book);
            auto output = openFile(sandbox / "out", kind.flags);
            int calls = 0;
            EXPECT_EQ(failureOf([&] {
                format::writeBook(input.get(), 1'500'000, output.get(), [&](std::int64_t) { ++calls; });
            }),
                format::Failure::invalid);
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(std::filesystem::file_size(sandbox / "out"), 1'048'576u);
        }
    }

    // Writes past the given size fail with EFBIG while it lives (instead of a signal).
    class FileSizeLimit {
    public:
        // The limit holds for the whole process, so it should live no longer than the write under
        // test. The signal is ignored before the limit is lowered, because the default action of
        // SIGXFSZ ends the process.
        explicit FileSizeLimit(rlim_t bytes)
        {
            ::getrlimit(RLIMIT_FSIZE, &saved_);
            previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved_;
            // Only the soft limit changes. An unprivileged process may raise that again up to the
            // hard limit, which the destructor relies on.
            limit.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Undoes the constructor in reverse: the limit is lifted while the signal is still
        // ignored, and only then does the old handler come back.
        ~FileSizeLimit()
        {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
            std::signal(SIGXFSZ, previousHandler_);
        }
        // A copy would restore the limit and the handler a second time, possibly while the
        // original still needs them changed.
        FileSizeLimit(const FileSizeLimit&) = delete;
        FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    private:
        rlimit saved_ {};
        void (*previousHandler_)(int) = SIG_DFL;
    };

    TEST(FolderPackageFormat, AWriteErrorPassesThroughBeforeTheProgressReport)
    {
        // One piece, and several (hashed beside the write).
        for (std::size_t size : { 10u, 2'500'000u }) {
            SCOPED_TRACE(size);
            Sandbox sandbox;
            auto input = openFile(sandbox.write("book", patternBytes(size)));
            // Every write to /dev/full fails with ENOSPC, so even the first piece cannot be
            // stored.
            auto full = openFile("/dev/full", O_WRONLY);
            int calls = 0;
            try {
                format::writeBook(
                    input.get(), static_cast<std::int64_t>(size), full.get(), [&](std::int64_t) { ++calls; });
                FAIL() << "no error";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::errc::no_space_on_device);
            }
            // Progress is reported after a piece is written, so a failed first write must leave
            // the count at 0.
            EXPECT_EQ(calls, 0);
        }

        // A file that cannot grow past its first piece, copied by the kernel and, from a pipe,
        // through a buffer: the second piece fails and is not reported.
        for (bool fromPipe : { false, true }) {
            SCOPED_TRACE(fromPipe ? "from a pipe" : "from a file");
            Sandbox sandbox;
            const auto book = patternBytes(2'500'000);
            auto path = sandbox.write("book", book);
            int pipeFds[2] = { -1, -1 };
            ASSERT_EQ(::pipe(pipeFds), 0);
            FileDescriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
            std::thread feeder;
            if (fromPipe) {
                feeder = std::thread([&] {
                    // Takes the write end over from the test's own variable, so the feeder is the
                    // only one that holds it. If the test kept it open too, the draining loop
                    // below would never see the end of the pipe.
                    FileDescriptor end(writeEnd.release());
                    for (std::size_t at = 0; at < book.size();) {
                        const ssize_t n = ::write(end.get(), book.data() + at, book.size() - at);
                        if (n <= 0)
                            return;
                        // A write may take fewer bytes than asked, so the loop goes on from where
                        // it stopped.
                        at += static_cast<std::size_t>(n);
                    }
                });
            }
            auto file = openFile(path);
            const int input = fromPipe ? readEnd.get() : file.get();
            auto output = openFile(sandbox / "out", O_RDWR | O_CREAT);
            std::vector<std::int64_t> pieces;
            try {
                // The first piece ends exactly at the limit and still fits; the second fails with
                // EFBIG. Unwinding destroys the object before the handler below runs, so the limit
                // is gone by then.
                FileSizeLimit limit(1'048'576);
                format::writeBook(input, 2'500'000, output.get(), [&](std::int64_t n) { pieces.push_back(n); });
                ADD_FAILURE() << "no error";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::errc::file_too_large);
            }
            // The writer stopped in the middle of the book, so the feeder may be blocked on a full
            // pipe. Reading the rest lets it finish; without that, join would wait forever, and
            // destroying a thread that was not joined ends the program.
            if (feeder.joinable()) {
                std::vector<std::uint8_t> rest(65536);
                while (::read(readEnd.get(), rest.data(), rest.size()) > 0) { }
                feeder.join();
            }
            EXPECT_EQ(pieces, std::vector<std::int64_t> { 1'048'576 });
        }
    }

    TEST(FolderPackageFormat, TheKernelCopyAndTheStreamWriteTheSameBytes)
    {
        // Many books (more than the writer hashes at once), sizes around the piece length, one
        // book that comes through a pipe and so cannot be copied by the kernel.
        std::vector<std::size_t> sizes = { 1, 1'048'575, 1'048'576, 1'048'577, 2'500'000, 77, 3 };
        for (std::size_t i = 0; i < 40; ++i)
            sizes.push_back(1000 + i * 4099);
        // Index 4 is the book of 2,500,000 bytes, so the piped input spans several pieces.
        const std::size_t piped = 4;
        Sandbox sandbox;
        std::vector<std::filesystem::path> books;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            books.push_back(
                sandbox.write("book" + std::to_string(i), patternBytes(sizes[i], static_cast<std::uint32_t>(i + 1))));
        std::vector<std::int64_t> counts(sizes.begin(), sizes.end());
        const auto offer = offerFor(counts);

        std::vector<std::vector<std::int64_t>> reports;
        std::vector<std::filesystem::path> packages;
        for (const auto& kind : outputKinds) {
            SCOPED_TRACE(kind.name);
            packages.push_back(sandbox / (std::string("package ") + kind.name));
            // O_EXCL makes sure that each package is a new file, without bytes left over from
            // another run of the loop.
            auto output = openFile(packages.back(), kind.flags | O_EXCL);
            format::writeHeader(offer, output.get());
            // Declared before the writer, whose callback refers to it, and so destroyed after it.
            std::vector<std::int64_t> pieces;
            format::BookRecordWriter records(output.get(), sizes.size(), [&](std::int64_t n) { pieces.push_back(n); });
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                if (i != piped) {
                    // The descriptor is a temporary that is gone at the end of this statement, so
                    // add must have finished with the input when it returns.
                    records.add(openFile(books[i]).get(), counts[i]);
                    continue;
                }
                int pipeFds[2];
                ASSERT_EQ(::pipe(pipeFds), 0);
                FileDescriptor readEnd(pipeFds[0]);
                // The thread owns both the write end and a copy of the book, so it depends on no
                // variable of this loop.
                std::thread feeder([writeEnd = FileDescriptor(pipeFds[1]), bytes = readAll(books[i])] {
                    for (std::size_t at = 0; at < bytes.size();) {
                        const ssize_t n = ::write(writeEnd.get(), bytes.data() + at, bytes.size() - at);
                        if (n <= 0)
                            return;
                        at += static_cast<std::size_t>(n);
                    }
                });
                records.add(readEnd.get(), counts[i]);
                // Add has to take all 2,500,000 bytes from the pipe before it returns, or the
                // feeder could stay blocked and this join would not end.
                feeder.join();
            }
            records.finish();
            // After finish() the position must be the end of the file: records may be completed
            // out of step with the copying, but nothing may be left open or written beyond.
            EXPECT_EQ(static_cast<std::uint64_t>(::lseek(output.get(), 0, SEEK_CUR)),
                std::filesystem::file_size(packages.back()));
            reports.push_back(pieces);
        }
        // Progress must not depend on the way of copying, neither in the size of the pieces nor in
        // their order.
        EXPECT_EQ(reports[0], reports[1]);
        EXPECT_EQ(readAll(packages[0]), readAll(packages[1]));
        const auto index = readIndexOf(packages[1]);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(readBookOf(packages[1], index.offsets[i], counts[i]), readAll(books[i]));
        }
    }

    TEST(FolderPackageFormat, EveryNumberOfHelpersWritesTheStreamsBytes)
    {
        // No helper (one core: the calling thread hashes every record), one helper held on a large
        // book while small ones pile up behind it (some of those the calling thread hashes), and
        // several; books of four pieces and more are handed over in steps.
        struct Case {
            const char* name;
            std::size_t helpers;
            std::vector<std::size_t> sizes;
        };
        // 20 sizes from 1 to 247,020, each within a single piece.
        std::vector<std::size_t> manySmall;
        for (std::size_t i = 0; i < 20; ++i)
            manySmall.push_back(1 + i * 13'001);
        // 9 pieces and one byte more, which keeps a lone helper busy while the small books behind
        // it arrive.
        std::vector<std::size_t> largeFirst = { 9'437'185 };
        largeFirst.insert(largeFirst.end(), manySmall.begin(), manySmall.end());
        // 4,194,304 is exactly four pieces and 4,194,305 needs a fifth of one byte, so both sides
        // of that step are covered.
        std::vector<std::size_t> mixed = { 4'194'304, 4'194'305, 1, 1'048'576, 5'000'000, 3 };
        mixed.insert(mixed.end(), manySmall.begin(), manySmall.end());
        const Case cases[] = {
            { "no helper", 0, mixed },
            { "one helper behind a large book", 1, largeFirst },
            { "three helpers", 3, mixed },
        };
        Sandbox sandbox;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::filesystem::path> books;
            for (std::size_t i = 0; i < c.sizes.size(); ++i)
                books.push_back(sandbox.write(
                    "book" + std::to_string(i), patternBytes(c.sizes[i], static_cast<std::uint32_t>(i + 7))));
            const std::vector<std::int64_t> counts(c.sizes.begin(), c.sizes.end());
            const auto offer = offerFor(counts);
            std::vector<std::vector<std::int64_t>> reports;
            std::vector<std::filesystem::path> packages;
            for (const auto& kind : outputKinds) {
                // The sandbox is shared by the cases, so the case's name goes into the file name;
                // otherwise O_EXCL would refuse the second case.
                packages.push_back(sandbox / (std::string(c.name) + ", " + kind.name));
                auto output = openFile(packages.back(), kind.flags | O_EXCL);
                format::writeHeader(offer, output.get());
                std::vector<std::int64_t> pieces;
                // The fourth argument, left empty here, is the cancellation check, and the last is
                // the number of helpers.
                format::BookRecordWriter records(
                    output.get(), books.size(), [&](std::int64_t n) { pieces.push_back(n); }, {}, c.helpers);
                for (std::size_t i = 0; i < books.size(); ++i)
                    records.add(openFile(books[i]).get(), counts[i]);
                records.finish();
                EXPECT_EQ(static_cast<std::uint64_t>(::lseek(output.get(), 0, SEEK_CUR)),
                    std::filesystem::file_size(packages.back()));
                reports.push_back(pieces);
            }
            EXPECT_EQ(reports[0], reports[1]);
            EXPECT_EQ(readAll(packages[0]), readAll(packages[1]));
            const auto index = readIndexOf(packages[1]);
            for (std::size_t i = 0; i < books.size(); ++i)
                EXPECT_EQ(readBookOf(packages[1], index.offsets[i], counts[i]), readAll(books[i])) << i;
        }
    }

    TEST(FolderPackageFormat, ACancelledStopIsSeenWhileTheCallingThreadHashes)
    {
        // Without helpers the calling thread hashes in finish(); a stop asked for then is seen
        // within one piece, as it is during the copy.
        Sandbox sandbox;
        const auto book = sandbox.write("book", patternBytes(6'000'000));
        auto output = openFile(sandbox / "package", O_RDWR | O_CREAT | O_EXCL);
        bool stop = false;
        int checks = 0;
        format::BookRecordWriter records(
            output.get(), 1, {},
            [&] {
                // Checks are counted only once stop is set, so those made during the copy do not
                // matter. The first two after that pass and the third throws.
                if (stop && ++checks > 2)
                    throw CancellationError();
            },
            0);
        records.add(openFile(book).get(), 6'000'000);
        // Set between add and finish, so the exception can come only from the hashing in finish().
        stop = true;
        EXPECT_THROW(records.finish(), CancellationError);
        // Exactly 3 means that finish() asked repeatedly within this one book of six pieces and
        // did not ask again after the throw.
        EXPECT_EQ(checks, 3);
    }

    TEST(FolderPackageFormat, HeaderUpToOneMebibyteIsWrittenAndReadOneByteMoreIsRefused)
    {
        Sandbox sandbox;
        auto offer = offerFor({ 5 });
        // The overhead is what the JSON takes without the root name. The letter r needs no
        // escaping and takes one byte, so a name of 1,048,576 - overhead letters fills the header
        // to the limit.
        const auto overhead = offer.encode(true).size() - offer.rootName.size();
        offer.rootName = std::string(1'048'576 - overhead, 'r');
        ASSERT_EQ(offer.encode(true).size(), 1'048'576u);
        {
            auto output = openFile(sandbox / "max", O_WRONLY | O_CREAT);
            format::writeHeader(offer, output.get());
            auto input = openFile(sandbox.write("book", patternBytes(5)));
            format::writeBook(input.get(), 5, output.get(), {});
        }
        EXPECT_EQ(readIndexOf(sandbox / "max").offer.rootName, offer.rootName);

        offer.rootName += 'r';
        auto output = openFile(sandbox / "over", O_WRONLY | O_CREAT);
        EXPECT_EQ(failureOf([&] { format::writeHeader(offer, output.get()); }), format::Failure::invalid);
        // The size is checked before the first write, so a refused header leaves the output empty.
        EXPECT_EQ(std::filesystem::file_size(sandbox / "over"), 0u);
    }

    TEST(FolderPackageFormat, ReadIndexRefusesDamagedOrMisshapenFiles)
    {
        Sandbox sandbox;
        const auto original = readAll(writePackage(sandbox, { 300, 40 }).path);
        // The first byte after the JSON, where the first record begins.
        const std::size_t headerEnd = 44 + offerFor({ 300, 40 }).encode(true).size();
        struct Case {
            std::string_view name;
            std::function<void(std::vector<std::uint8_t>&)> change;
        };
        // Offsets 0 to 7 are the magic, 8 to 11 the length, 12 to 43 the digest, and the JSON
        // starts at 44. The bytes 00 10 00 01 give a length of 1,048,577, one over the limit. Byte
        // 50 is the c of "directories"; flipping 0x20 makes it a capital, which is still valid
        // JSON, so the digest has to catch it. A byte more or less at the end is caught because
        // the file length must equal the sum of header and records.
        const Case cases[] = {
            { .name = "one byte more", .change = [](auto& b) { b.push_back(0); } },
            { .name = "one byte less", .change = [](auto& b) { b.pop_back(); } },
            { .name = "magic changed", .change = [](auto& b) { b[7] = '2'; } },
            { .name = "length zero", .change = [](auto& b) { b[8] = b[9] = b[10] = b[11] = 0; } },
            { .name = "length over 1 MiB", .change = [](auto& b) { b[8] = 0, b[9] = 0x10, b[10] = 0, b[11] = 1; } },
            { .name = "length one more", .change = [](auto& b) { b[11] = static_cast<std::uint8_t>(b[11] + 1); } },
            { .name = "header digest changed", .change = [](auto& b) { b[20] ^= 1; } },
            { .name = "header JSON byte changed", .change = [](auto& b) { b[50] ^= 0x20; } },
            { .name = "ends inside the magic", .change = [](auto& b) { b.resize(5); } },
            { .name = "ends inside the length", .change = [](auto& b) { b.resize(10); } },
            { .name = "ends inside the digest", .change = [](auto& b) { b.resize(30); } },
            { .name = "ends inside the header", .change = [&](auto& b) { b.resize(headerEnd - 1); } },
            { .name = "empty file", .change = [](auto& b) { b.clear(); } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case starts from an intact copy, so one change is tested at a time.
            auto bytes = original;
            c.change(bytes);
            auto path = sandbox.write("changed", bytes);
            EXPECT_EQ(failureOf([&] { readIndexOf(path); }), format::Failure::invalid);
        }
    }

    TEST(FolderPackageFormat, ReadIndexChecksTheOfferAgainstTheFormatLimits)
    {
        struct Case {
            std::string_view name;
            std::function<void(FolderTransferOffer&)> change;
            bool accepted;
        };
        // Replaces the list of files only; the version and the other fields of the offer stay
        // valid.
        const auto sizes = [](std::size_t count, std::int64_t size) {
            return offerFor(std::vector<std::int64_t>(count, size)).files;
        };
        // Accepted are version 2, 1 to 2000 books, 1 to 262,144,000 bytes in a book and at most
        // 8,589,934,592 bytes in all. Each limit is tried at its last accepted value and one step
        // beyond.
        const Case cases[] = {
            { .name = "version 2", .change = [](auto&) {}, .accepted = true },
            { .name = "version 1", .change = [](auto& o) { o.version = 1; }, .accepted = false },
            { .name = "version 3", .change = [](auto& o) { o.version = 3; }, .accepted = false },
            { .name = "no books", .change = [](auto& o) { o.files.clear(); }, .accepted = false },
            { .name = "2000 books", .change = [&](auto& o) { o.files = sizes(2000, 1); }, .accepted = true },
            { .name = "2001 books", .change = [&](auto& o) { o.files = sizes(2001, 1); }, .accepted = false },
            { .name = "empty book", .change = [](auto& o) { o.files[0].byteCount = 0; }, .accepted = false },
            { .name = "negative book", .change = [](auto& o) { o.files[0].byteCount = -1; }, .accepted = false },
            { .name = "book of 250 MiB",
                .change = [](auto& o) { o.files[0].byteCount = 262'144'000; },
                .accepted = true },
            { .name = "book of 250 MiB and one byte",
                .change = [](auto& o) { o.files[0].byteCount = 262'144'001; },
                .accepted = false },
            { .name = "8 GiB exactly",
                .change =
                    [&](auto& o) {
                        o.files = sizes(33, 262'144'000);
                        // 32 full books make 8,388,608,000 bytes, which leaves 201,326,592 for the
                        // last. That is below the limit for one book, so the total alone decides.
                        // The total counts contents only: the 33 digests add 1,056 bytes to the
                        // file and are still accepted.
                        o.files.back().byteCount = 8'589'934'592 - 32 * std::int64_t { 262'144'000 };
                    },
                .accepted = true },
            { .name = "8 GiB and one byte",
                .change =
                    [&](auto& o) {
                        o.files = sizes(33, 262'144'000);
                        // One byte over the total, while the last book by itself remains well
                        // within its own limit.
                        o.files.back().byteCount = 8'589'934'592 - 32 * std::int64_t { 262'144'000 } + 1;
                    },
                .accepted = false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            auto offer = offerFor({ 10 });
            c.change(offer);
            // Taken from the changed offer, so the file length agrees with the header and a
            // refusal comes from the limits, not from a wrong length.
            std::vector<std::int64_t> counts;
            for (const auto& file : offer.files)
                counts.push_back(file.byteCount);
            // The records are a hole in a sparse file: readIndex reads no book byte.
            auto path = rawPackage(sandbox, offer.encode(true), recordBytes(counts));
            if (c.accepted) {
                auto index = readIndexOf(path);
                EXPECT_EQ(index.offsets.size(), offer.files.size());
                EXPECT_EQ(index.packageBytes, std::filesystem::file_size(path));
            } else {
                EXPECT_EQ(failureOf([&] { readIndexOf(path); }), format::Failure::invalid);
            }
        }
    }

    TEST(FolderPackageFormat, ReadIndexRefusesHeadersThatAreNotOffers)
    {
        // Length and digest are right in each of these, so the content of the header has to be
        // refused: no JSON at all, missing keys, an array, and a byteCount given as text.
        for (std::string json : {
                 std::string("not json"),
                 std::string(R"({"version":2})"),
                 std::string(R"([1,2,3])"),
                 std::string(R"({"directories":[],"files":[{"byteCount":"10","path":["a.epub"]}],"rootName":"r",)"
                             R"("sourceID":"s","unsupportedCount":0,"version":2})"),
             }) {
            SCOPED_TRACE(json);
            Sandbox sandbox;
            // 42 bytes is what a book of 10 bytes and its digest take, matching the size that the
            // last header gives as text. The JSON library's exception must arrive as a Failure,
            // since failureOf does not catch others.
            EXPECT_EQ(failureOf([&] { readIndexOf(rawPackage(sandbox, json, 42)); }), format::Failure::invalid);
        }
    }

    TEST(FolderPackageFormat, AChangedBookByteOrDigestIsFoundByReadBookOnly)
    {
        Sandbox sandbox;
        auto written = writePackage(sandbox, { 3000, 2'000'000, 500 });
        const auto original = readAll(written.path);
        const auto index = readIndexOf(written.path);
        struct Case {
            std::string_view name;
            std::size_t position;
        };
        // The book has 2,000,000 bytes. Position 1,500,000 lies in its second piece, and 2,000,031
        // is the last of the 32 digest bytes behind it.
        const Case cases[] = {
            { .name = "first byte of the middle book", .position = index.offsets[1] },
            { .name = "byte in the second piece of the middle book", .position = index.offsets[1] + 1'500'000 },
            { .name = "last byte of the middle book's digest", .position = index.offsets[1] + 2'000'031 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto bytes = original;
            bytes[c.position] ^= 0x01;
            auto path = sandbox.write("changed", bytes);
            // This succeeds on the damaged file, because the index checks lengths and the header
            // but no book's digest. The books before and after the changed one can still be read.
            auto changedIndex = readIndexOf(path);
            EXPECT_EQ(readBookOf(path, changedIndex.offsets[0], 3000), written.books[0]);
            EXPECT_EQ(
                failureOf([&] { readBookOf(path, changedIndex.offsets[1], 2'000'000); }), format::Failure::damaged);
            EXPECT_EQ(readBookOf(path, changedIndex.offsets[2], 500), written.books[2]);
        }

        // A package that ends inside a book or its digest.
        for (std::size_t cut : { index.offsets[2] + 100, index.packageBytes - 1 }) {
            SCOPED_TRACE(cut);
            auto path = sandbox.write(
                "cut", std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<long>(cut)));
            EXPECT_EQ(failureOf([&] { readBookOf(path, index.offsets[2], 500); }), format::Failure::invalid);
        }
    }

    TEST(FolderPackageFormat, ReadExactlyAsksOnlyForTheMissingBytes)
    {
        const auto source = patternBytes(1000);
        std::size_t position = 0;
        std::vector<std::size_t> asked;
        auto oneByteAtATime = [&](std::span<std::uint8_t> into) -> std::size_t {
            asked.push_back(into.size());
            // Returning 0 marks the end of the input, as read does.
            if (position == source.size())
                return 0;
            into[0] = source[position++];
            return 1;
        };
        EXPECT_EQ(
            format::readExactly(700, oneByteAtATime), std::vector<std::uint8_t>(source.begin(), source.begin() + 700));
        // With one byte given per call, the requests go 700, 699 and so on down to 1. Asking for
        // more than is missing would take bytes that belong to whatever comes next.
        ASSERT_EQ(asked.size(), 700u);
        EXPECT_EQ(asked.front(), 700u);
        EXPECT_EQ(asked.back(), 1u);

        asked.clear();
        // For zero and for a negative count the result is empty and the source is not asked at
        // all.
        EXPECT_TRUE(format::readExactly(0, oneByteAtATime).empty());
        EXPECT_TRUE(format::readExactly(-5, oneByteAtATime).empty());
        EXPECT_TRUE(asked.empty());

        // 700 of the 1000 bytes are used up, so 300 are left and the request for the 301st meets
        // the end.
        EXPECT_EQ(failureOf([&] { format::readExactly(301, oneByteAtATime); }), format::Failure::invalid);
    }

    TEST(FolderPackageFormat, CancellationIsCheckedBeforeEveryRead)
    {
        std::int64_t reads = 0;
        // Claims to have filled the whole buffer, so each piece needs exactly one read.
        auto endless = [&](std::span<std::uint8_t> into) {
            ++reads;
            return into.size();
        };
        int checks = 0;
        auto stopAtTheFourthCheck = [&] {
            if (++checks == 4)
                throw CancellationError();
        };
        std::int64_t copied = 0;
        EXPECT_THROW(format::copyBook(
                         endless, 10'000'000, [](auto) {}, [&](std::int64_t n) { copied += n; }, stopAtTheFourthCheck),
            CancellationError);
        // Two checks per piece (the piece, then the read): the fourth stops before the second read.
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(copied, 1'048'576);

        Sandbox sandbox;
        auto written = writePackage(sandbox, { 10 });
        auto fd = openFile(written.path);
        // Throws at the first check. The cancellation must come through as it is and not be turned
        // into a format failure.
        EXPECT_THROW(format::readIndex(fd.get(), [] { throw CancellationError(); }), CancellationError);
    }

} // namespace
} // namespace vellisto
