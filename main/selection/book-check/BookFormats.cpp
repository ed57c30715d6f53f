// The content checks of a single book (BookContent.h says what they accept), behind the C entry
// point of BookCheck.h: linked into a program, or built into the module a program loads.
#include "selection/BookCheck.h"

#include "platform/FileDescriptor.h"
#include "platform/System.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <qpdf/qpdf-c.h>
#include <string>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>
#include <zip.h>

namespace vellisto {

namespace {

    constexpr std::size_t headLength = 58;

    // An encrypted PDF: the caller says so in its own language.
    struct Encrypted { };

    // Real page trees are a few levels deep (a balanced tree of a million pages, ten to a node, has
    // six); a chain of nodes deeper than this is made to exhaust a reader.
    constexpr std::size_t maximumPageTreeDepth = 256;

    bool startsWith(std::span<const std::byte> bytes, std::size_t offset, std::string_view expected)
    {
        return bytes.size() >= offset + expected.size()
            && std::memcmp(bytes.data() + offset, expected.data(), expected.size()) == 0;
    }

    // A qpdf handle holds an error until it is read; one left unread is printed when the handle is
    // cleaned up, so it is read (and dropped) first.
    struct PdfDeleter {
        void operator()(qpdf_data pdf) const noexcept
        {
            if (qpdf_has_error(pdf))
                qpdf_get_error(pdf);
            qpdf_cleanup(&pdf);
        }
    };

    // One object handle of the C interface, released when it goes.
    class Object {
    public:
        Object(qpdf_data pdf, qpdf_oh handle) noexcept : pdf_(pdf), handle_(handle) { }
        Object(Object&& other) noexcept : pdf_(other.pdf_), handle_(std::exchange(other.handle_, 0)) { }
        Object& operator=(Object&&) = delete;
        Object(const Object&) = delete;
        ~Object()
        {
            if (handle_)
                qpdf_oh_release(pdf_, handle_);
        }

        Object key(const char* name) const { return { pdf_, qpdf_oh_get_key(pdf_, handle_, name) }; }
        Object item(int index) const { return { pdf_, qpdf_oh_get_array_item(pdf_, handle_, index) }; }
        int size() const { return qpdf_oh_get_array_n_items(pdf_, handle_); }
        bool isDictionary() const { return qpdf_oh_is_dictionary(pdf_, handle_); }
        bool isArray() const { return qpdf_oh_is_array(pdf_, handle_); }
        bool isName(std::string_view name) const
        {
            return qpdf_oh_is_name(pdf_, handle_) && qpdf_oh_get_name(pdf_, handle_) == name;
        }
        // The object's number and generation, or nothing for an object written in place.
        std::optional<std::uint64_t> identity() const
        {
            if (!qpdf_oh_is_indirect(pdf_, handle_))
                return std::nullopt;
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(qpdf_oh_get_object_id(pdf_, handle_))) << 32
                | static_cast<std::uint32_t>(qpdf_oh_get_generation(pdf_, handle_));
        }

    private:
        qpdf_data pdf_;
        qpdf_oh handle_;
    };

    // Whether a page is reached from the catalog's page tree. Only the way down to the first page
    // is read: each object is resolved when it is reached, never the whole tree (qpdf's own page
    // list reads every node and every page, recursively). A node is a dictionary with a /Kids
    // array, a page one whose /Type is /Page; anything else in /Kids is passed over. A node or
    // /Kids array met again (a loop, or a subtree shared by two parents) is passed over too, so
    // each is read once; a tree nested deeper than `maximumPageTreeDepth` is damage.
    bool reachesPage(qpdf_data pdf)
    {
        const Object catalog(pdf, qpdf_get_root(pdf));
        if (!catalog.isDictionary())
            return false;
        struct Level {
            Object kids;
            int count;
            int next = 0;
        };
        std::vector<Level> path;
        std::unordered_set<std::uint64_t> seen;
        enum class Step { notNode, known, deeper, tooDeep };
        // Makes `node` the next level when it is a node not read before.
        auto descend = [&](const Object& node) {
            Object kids = node.key("/Kids");
            if (!kids.isArray())
                return Step::notNode;
            const auto nodeIdentity = node.identity();
            const auto kidsIdentity = kids.identity();
            if ((nodeIdentity && seen.contains(*nodeIdentity)) || (kidsIdentity && seen.contains(*kidsIdentity)))
                return Step::known; // read already, and no page was found there
            if (path.size() == maximumPageTreeDepth)
                return Step::tooDeep;
            for (const auto identity : { nodeIdentity, kidsIdentity })
                if (identity)
                    seen.insert(*identity);
            const int count = kids.size();
            path.push_back({ .kids = std::move(kids), .count = count });
            return Step::deeper;
        };
        const Object root = catalog.key("/Pages");
        if (!root.isDictionary() || root.key("/Type").isName("/Page") || descend(root) != Step::deeper)
            return false;
        while (!path.empty()) {
            Level& level = path.back();
            if (level.next == level.count) {
                path.pop_back();
                continue;
            }
            const Object kid = level.kids.item(level.next++);
            if (!kid.isDictionary())
                continue;
            if (kid.key("/Type").isName("/Page"))
                return true;
            if (descend(kid) == Step::tooDeep)
                return false;
        }
        return false;
    }

    bool pdfMatches(const FileDescriptor& book, std::span<const std::byte> head)
    {
        if (!startsWith(head, 0, "%PDF-"))
            return false;

        // The parser opens the verified open file through its descriptor, never through the book's
        // path. (qpdf's C interface: its C++ headers do not build with every compiler here.) Opening
        // reads the cross-reference table (or, for a damaged file, rebuilds it from one pass over
        // the file) and the trailer; every other object is read when it is asked for. Warnings are
        // kept in the handle, never printed.
        std::unique_ptr<std::remove_pointer_t<qpdf_data>, PdfDeleter> pdf(qpdf_init());
        if (!pdf)
            throw std::bad_alloc();
        qpdf_silence_errors(pdf.get());
        qpdf_set_suppress_warnings(pdf.get(), QPDF_TRUE);
        const std::string path = "/dev/fd/" + std::to_string(book.get());
        if (qpdf_read(pdf.get(), path.c_str(), nullptr) & QPDF_ERRORS) {
            // A user password the document will not open without is still encryption, and so is a
            // security handler of its own (a DRM scheme); a damaged encryption entry is damage.
            qpdf_error error = qpdf_get_error(pdf.get());
            const auto code = error ? qpdf_get_error_code(pdf.get(), error) : qpdf_e_success;
            if (code == qpdf_e_password || (code == qpdf_e_unsupported && qpdf_is_encrypted(pdf.get())))
                throw Encrypted {};
            return false;
        }
        if (qpdf_is_encrypted(pdf.get()))
            throw Encrypted {};
        return reachesPage(pdf.get());
    }

    std::uint32_t little32(std::span<const std::byte> bytes, std::size_t offset)
    {
        return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8
            | static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
    }

    std::uint16_t little16(std::span<const std::byte> bytes, std::size_t offset)
    {
        return static_cast<std::uint16_t>(
            static_cast<unsigned>(bytes[offset]) | static_cast<unsigned>(bytes[offset + 1]) << 8);
    }

    void putLittle16(std::span<std::byte> bytes, std::size_t offset, std::uint16_t value)
    {
        bytes[offset] = static_cast<std::byte>(value & 0xFF);
        bytes[offset + 1] = static_cast<std::byte>(value >> 8);
    }

    // The end-of-central-directory record: signature, this disk, the central directory's disk,
    // entries on this disk, entries in all, the directory's size and offset, comment length.
    constexpr std::size_t endRecordLength = 22;
    using EndRecord = std::array<std::byte, endRecordLength>;

    // Where the end record starts, found the way Info-ZIP's listing finds it: the last signature in
    // the whole file with a full record after it, whatever follows that record.
    std::optional<std::int64_t> findEndRecord(int fd, std::int64_t size)
    {
        if (size < static_cast<std::int64_t>(endRecordLength))
            return std::nullopt;
        constexpr std::int64_t block = 64 * 1024;
        std::vector<std::byte> buffer(static_cast<std::size_t>(block));
        // Each round reads [start, end) and looks at every signature that starts in it and fits.
        std::int64_t end = size - static_cast<std::int64_t>(endRecordLength) + 4;
        for (;;) {
            const std::int64_t start = std::max<std::int64_t>(0, end - block);
            const std::size_t n
                = sys::preadFully(fd, std::span(buffer.data(), static_cast<std::size_t>(end - start)), start);
            for (std::size_t at = n >= 4 ? n - 4 + 1 : 0; at-- > 0;) {
                if (startsWith(std::span<const std::byte>(buffer.data(), n), at, "PK\x05\x06"))
                    return start + static_cast<std::int64_t>(at);
            }
            if (start == 0)
                return std::nullopt;
            end = start + 3; // a signature across the boundary is seen in the next round
        }
    }

    // A read-only libzip source over the open book, read with pread so that the archive is the
    // verified file itself and the descriptor stays owned by its handle.
    //
    // libzip is stricter about the end record than the listing it stands in for, and it weighs
    // every end-record signature near the end of the file against each other where the listing
    // takes the last one. So it is shown the file as the listing reads it: the visible part (the
    // central directory) as it is and zeros around it (libzip reads no entry's own header to list
    // the names), nothing after the record, and the record in the form libzip expects: comment
    // length 0, disk numbers that agree 0, and the count on this disk the total.
    struct ZipReader {
        int fd;
        std::int64_t visibleStart;
        std::int64_t visibleEnd;
        std::int64_t recordStart;
        EndRecord record;
        std::int64_t position = 0;
        zip_error_t error {};

        std::int64_t size() const { return recordStart + static_cast<std::int64_t>(endRecordLength); }
    };

    zip_int64_t zipCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto& reader = *static_cast<ZipReader*>(state);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            reader.position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Each read stays within one part of the view; libzip reads on until it has what it
            // asked for.
            const std::int64_t at = reader.position;
            auto upTo = [&](std::int64_t end) {
                return static_cast<std::size_t>(std::min<zip_uint64_t>(length, static_cast<zip_uint64_t>(end - at)));
            };
            std::size_t n;
            if (at >= reader.size()) {
                n = 0;
            } else if (at >= reader.recordStart) {
                n = upTo(reader.size());
                std::memcpy(data, reader.record.data() + (at - reader.recordStart), n);
            } else if (at >= reader.visibleStart && at < reader.visibleEnd) {
                // libzip is C: the failure goes back as its error, never as an exception.
                std::error_code error;
                n = sys::preadSome(
                    reader.fd, std::span(static_cast<std::byte*>(data), upTo(reader.visibleEnd)), at, error);
                if (error) {
                    zip_error_set(&reader.error, ZIP_ER_READ, error.value());
                    return -1;
                }
            } else {
                n = upTo(at < reader.visibleStart ? reader.visibleStart : reader.recordStart);
                std::memset(data, 0, n);
            }
            reader.position += static_cast<std::int64_t>(n);
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(reader.size());
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&reader.error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            zip_int64_t at = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(reader.position),
                static_cast<zip_uint64_t>(reader.size()), data, length, &reader.error);
            if (at < 0)
                return -1;
            reader.position = at;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return reader.position;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        default:
            zip_error_set(&reader.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    // Whether the archive's central directory can be read and lists exactly "META-INF/container.xml"
    // (compared as raw bytes, letter case included).
    bool listsContainer(const FileDescriptor& book)
    {
        const auto recordStart = findEndRecord(book.get(), sys::fstat(book.get()).st_size);
        if (!recordStart)
            return false;
        EndRecord record {};
        if (sys::preadFully(book.get(), record, *recordStart) != endRecordLength)
            return false; // the file shrank under us
        // A central directory said to start on another disk than this one is not listed; one
        // disk of one, whatever its number, is.
        if (little16(record, 4) != little16(record, 6))
            return false;
        putLittle16(record, 4, 0);
        putLittle16(record, 6, 0);
        putLittle16(record, 8, little16(record, 10));
        putLittle16(record, 20, 0);

        // The listing reads the central directory where the record places it. An archive with a
        // 64-bit locator right before the record, or a directory that does not end before the
        // record, stays in view whole for libzip to judge.
        const std::int64_t directoryStart = little32(record, 16);
        const std::int64_t directoryEnd = directoryStart + little32(record, 12);
        std::array<std::byte, 4> locator {};
        const bool whole = directoryEnd > *recordStart
            || (*recordStart >= 20 && sys::preadFully(book.get(), locator, *recordStart - 20) == locator.size()
                && startsWith(locator, 0, "PK\x06\x07"));
        ZipReader reader { .fd = book.get(),
            .visibleStart = whole ? 0 : directoryStart,
            .visibleEnd = whole ? *recordStart : directoryEnd,
            .recordStart = *recordStart,
            .record = record };
        zip_error_init(&reader.error);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(zipCallback, &reader, &error);
        if (!source) {
            zip_error_fini(&error);
            zip_error_fini(&reader.error);
            throw std::bad_alloc();
        }
        zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        bool found = false;
        if (archive) {
            found = zip_name_locate(archive, "META-INF/container.xml", ZIP_FL_ENC_RAW) >= 0;
            zip_discard(archive); // frees the source too
        } else {
            zip_source_free(source);
        }
        zip_error_fini(&error);
        zip_error_fini(&reader.error);
        return found;
    }

    bool epubMatches(const FileDescriptor& book, std::span<const std::byte> head)
    {
        // The container format requires the archive to begin with "mimetype", stored, unencrypted,
        // without an extra field, holding exactly "application/epub+zip" (20 bytes).
        if (head.size() != headLength)
            return false;
        if (!startsWith(head, 0, "PK\x03\x04"))
            return false;
        const auto flags = static_cast<std::uint8_t>(head[6]);
        if (flags & 0x01)
            return false;
        if (head[8] != std::byte { 0 } || head[9] != std::byte { 0 })
            return false;
        if (little32(head, 26) != 8) // name length 8, extra-field length 0
            return false;
        if (!startsWith(head, 30, "mimetypeapplication/epub+zip"))
            return false;

        std::span<const std::byte> sizes;
        std::array<std::byte, 16> descriptor {};
        if (flags & 0x08) {
            // The sizes follow the data, after an optional signature and the CRC-32.
            std::size_t n = sys::preadFully(book.get(), descriptor, headLength);
            std::span<const std::byte> tail(descriptor.data(), n);
            std::size_t skip = startsWith(tail, 0, "PK\x07\x08") ? 8 : 4;
            if (tail.size() < skip + 8)
                return false;
            sizes = tail.subspan(skip, 8);
        } else {
            sizes = head.subspan(18, 8);
        }
        if (little32(sizes, 0) != 20 || little32(sizes, 4) != 20)
            return false;

        sys::seek(book.get(), 0, SEEK_SET);
        return listsContainer(book);
    }

    bool contentMatches(std::string_view extension, const FileDescriptor& book)
    {
        std::array<std::byte, headLength> buffer {};
        std::size_t n = sys::readFully(book.get(), buffer);
        sys::seek(book.get(), 0, SEEK_SET);
        std::span<const std::byte> head(buffer.data(), n);
        if (extension == "pdf")
            return pdfMatches(book, head);
        return epubMatches(book, head);
    }

    void copyDescription(VellistoBookCheckResult& result, std::string_view text) noexcept
    {
        const std::size_t n = std::min(text.size(), sizeof result.description - 1);
        std::memcpy(result.description, text.data(), n);
        result.description[n] = '\0';
    }

} // namespace

VellistoCheckBook bookCheck()
{
    return vellisto_check_book_v1;
}

} // namespace vellisto

extern "C" __attribute__((visibility("default"))) void vellisto_check_book_v1(
    const char* extension, int fd, VellistoBookCheckResult* result) noexcept
{
    using namespace vellisto;
    *result = {};
    // The descriptor stays the caller's.
    FileDescriptor book(fd);
    try {
        result->outcome
            = contentMatches(extension, book) ? VellistoBookCheckResult::matches : VellistoBookCheckResult::differs;
    } catch (const Encrypted&) {
        result->outcome = VellistoBookCheckResult::encrypted;
    } catch (const std::system_error& error) {
        result->outcome = VellistoBookCheckResult::systemError;
        result->errorNumber = error.code().value();
        result->systemCategory = error.code().category() == std::system_category();
        copyDescription(*result, error.what());
    } catch (const std::bad_alloc&) {
        result->outcome = VellistoBookCheckResult::outOfMemory;
    } catch (const std::exception& error) {
        result->outcome = VellistoBookCheckResult::failed;
        copyDescription(*result, error.what());
    } catch (...) {
        result->outcome = VellistoBookCheckResult::failed;
        copyDescription(*result, "the book check failed");
    }
    book.release();
}
