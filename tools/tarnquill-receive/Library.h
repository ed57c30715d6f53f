#pragma once

#include "messages/FolderTransferOffer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace tarnquill::receive {

// The receiver's book library: DIR/<rootName>/<path…>. Everything it is given is outside input:
// every name is checked again with the name rules, an offer is held to the limits of a selection
// before anything is made for it, nothing is written outside DIR, no link is followed, and a book
// appears under its name only once it is complete.
class Library {
public:
    enum class Outcome { added, existing };

    // One book being received: bytes go to a temporary file beside its final place.
    class BookWriter {
    public:
        virtual ~BookWriter() = default;
        virtual void write(std::span<const std::uint8_t> bytes) = 0;
        // Flushes the bytes written to the disk; commit() then does not flush them again. May run
        // on another thread than write() and commit(), though never beside them.
        virtual void sync() = 0;
        // Publishes the complete book. If a file with the same bytes is already there under its
        // name or one of its numbered names ("Book 2.epub"…), the temporary file is removed and
        // the outcome is `existing`; otherwise it takes the first free one of those names.
        virtual Outcome commit() = 0;
        // Removes the temporary file; also done by the destructor if neither was called.
        virtual void abort() noexcept = 0;
    };

    // Creates DIR if missing.
    explicit Library(std::filesystem::path root);
    ~Library();
    Library(Library&&) noexcept;
    Library& operator=(Library&&) noexcept;

    // Refuses, with vellisto::TransferError and the selection's own texts, an offer that no
    // selection can produce: a name that fails the name rules, a path deeper or longer than a
    // selection's, more books or folders (counting every folder the offer makes, listed or not),
    // a larger book or more bytes in all than a selection holds, a count of skipped items below
    // zero or above a selection's, or one name used both for a folder and for a book. Touches
    // nothing on disk.
    static void check(const vellisto::FolderTransferOffer& offer);

    // The folders that `prepare` made for one offer, which go again unless the transfer is
    // kept: dropped (or abandoned) while its books are still on their way, it removes those of
    // its folders that are still empty, deepest first, so that a transfer that ends before it
    // finishes leaves only the books it stored and the folders that hold them. A folder that was
    // there before, that holds anything, or that is no longer the one made (replaced, or a link
    // in its place) is never removed, and nothing is reached through a symbolic link.
    class Preparation {
    public:
        Preparation() noexcept;
        ~Preparation();
        Preparation(Preparation&&) noexcept;
        Preparation& operator=(Preparation&&) noexcept;

        // The transfer finished: everything made for it stays.
        void keep() noexcept;
        // Removes now the folders made for the transfer that are still empty.
        void abandon() noexcept;

        struct Made;

    private:
        explicit Preparation(std::unique_ptr<Made> made) noexcept;
        friend class Library;
        std::unique_ptr<Made> made_;
    };

    // Checks the offer, then makes sure that nothing in the library stands where one of its
    // folders goes (std::system_error, ENOTDIR, naming the place), and only then creates the
    // root and every folder of the offer. On any failure the library is left as it was.
    [[nodiscard]] Preparation prepare(const vellisto::FolderTransferOffer& offer);

    // Starts book `index` of an offer that `prepare` accepted.
    std::unique_ptr<BookWriter> begin(const vellisto::FolderTransferOffer& offer, std::size_t index);

    const std::filesystem::path& root() const noexcept { return root_; }

    // What the library learnt of the names in its folders while the current offer's books were
    // stored: a new one for each `prepare`, shared by that offer's book writers.
    class Names;
    struct Folder;

private:
    struct State;
    std::filesystem::path root_;
    std::unique_ptr<State> state_;
};

} // namespace tarnquill::receive
