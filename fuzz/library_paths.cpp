// The reference receiver stores what an offer from the network names: whatever the offer, every
// folder and book it creates lies inside the library, under a plain name, with no link followed
// or made and no temporary file left; the books there are exactly the ones it stored.
#include "tarnquill-receive/Library.h"

#include "messages/FolderTransferOffer.h"
#include "platform/TransferError.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A private folder on a memory file system when there is one, made once per process.
const fs::path& base()
{
    static const fs::path folder = [] {
        std::string pattern
            = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "library-paths-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        std::atexit([] { fs::remove_all(base()); });
        return fs::path(pattern);
    }();
    return folder;
}

// A name the receiver may create: not empty, not "." or "..", no slash or NUL, at most 255 bytes.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.size() <= 255
        && name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Everything below `base()` must be the library's own: folders and regular files inside it.
std::size_t checkedBooks(const fs::path& library)
{
    for (const auto& entry : fs::directory_iterator(base())) {
        if (entry.path() != library)
            std::abort(); // something was made beside the library
    }
    std::size_t books = 0;
    for (auto it = fs::recursive_directory_iterator(library); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const std::string name = it->path().filename().string();
        if (!plainName(name))
            std::abort(); // a name that is no plain name
        // (A temporary file left behind shows in the count of books below: an offered name may
        // look like one.)
        if (fs::is_regular_file(status))
            ++books;
        else if (!fs::is_directory(status))
            std::abort(); // a link, or anything else that is neither folder nor book
    }
    return books;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vellisto::FolderTransferOffer offer;
    try {
        offer = vellisto::FolderTransferOffer::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    // Many entries make each run slow without reaching new paths; long and deep names are what
    // matter here. (How much an offer may create is the session's limit, not the library's.)
    if (offer.files.size() + offer.directories.size() > 64)
        return 0;

    const fs::path library = base() / "library";
    std::size_t stored = 0;
    try {
        tarnquill::receive::Library receiver(library);
        auto prepared = receiver.prepare(offer);
        for (std::size_t i = 0; i < offer.files.size(); ++i) {
            auto book = receiver.begin(offer, i);
            const std::uint8_t bytes[] = { static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8) };
            book->write(bytes);
            if (book->commit() == tarnquill::receive::Library::Outcome::added)
                ++stored;
        }
    } catch (const vellisto::TransferError&) {
        // Refused by the name rules.
    } catch (const std::system_error&) {
        // A name used both as a folder and as a book, and the like: the file system says no.
    }
    if (fs::exists(library) && checkedBooks(library) != stored)
        std::abort(); // a book stored that was not counted, or one counted that is not there
    fs::remove_all(library);
    return 0;
}
