#include "package/PackageFile.h"

#include "messages/FolderTransferOffer.h"
#include "package/BookRecordWriter.h"
#include "platform/FileDescriptor.h"
#include "platform/Localization.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/Temporaries.h"
#include "platform/TransferError.h"
#include "platform/Unicode.h"
#include "platform/UserFolders.h"
#include "selection/SourceFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

namespace vellisto {

namespace {

    constexpr std::size_t maximumBaseNameBytes = 230;
    constexpr const char* offerTooLongText = textKey("The selection has too many long paths to send at once.");

    // Whitespace as the platform's whitespace set has it (Zs and tab), or the dot.
    bool trimmed(UChar32 c)
    {
        return c == '.' || c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
    }

    std::string trim(std::string_view text)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(text.size());
        std::int32_t begin = 0;
        while (begin < length) {
            std::int32_t next = begin;
            UChar32 c = 0;
            U8_NEXT(bytes, next, length, c);
            if (c < 0 || !trimmed(c))
                break;
            begin = next;
        }
        std::int32_t end = length;
        while (end > begin) {
            std::int32_t previous = end;
            UChar32 c = 0;
            U8_PREV(bytes, begin, previous, c);
            if (c < 0 || !trimmed(c))
                break;
            end = previous;
        }
        return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
    }

} // namespace

std::string PackageFile::baseName(std::string_view lastComponent, bool isSingleBook)
{
    std::string name(lastComponent);
    if (isSingleBook) {
        if (auto dot = name.rfind('.'); dot != std::string::npos)
            name.erase(dot);
        for (auto& c : name) {
            if (c == ':')
                c = '-';
        }
        name = trim(name);
    }
    std::string result;
    for (const auto& character : unicode::graphemes(name)) {
        if (result.size() + character.size() > maximumBaseNameBytes)
            break;
        result += character;
    }
    if (result.empty())
        result = isSingleBook ? "Tarnquill" : "Vellisto";
    return result;
}

std::string PackageFile::fileName(const std::filesystem::path& item, bool isSingleBook)
{
    std::string lastComponent = item.filename().string();
    if (lastComponent.empty()) // a trailing "/"
        lastComponent = item.parent_path().filename().string();
    return baseName(lastComponent, isSingleBook) + "." + std::string(FolderPackageFormat::fileExtension);
}

PackageFile PackageFile::prepare(const SourceFolder& source, std::span<const std::uint8_t> key,
    const FolderPackageFormat::Progress& progress, const CancellationCheck& cancelled)
{
    return prepare(source, key, progress, cancelled, user_folders::temporaryFolder());
}

PackageFile PackageFile::prepare(const SourceFolder& source, std::span<const std::uint8_t> key,
    const FolderPackageFormat::Progress& progress, const CancellationCheck& cancelled,
    const std::filesystem::path& temporaryFolder)
{
    PackageFile package;
    package.directory = temporaryFolder / ("VellistoAirDrop-" + randomUUID());
    // Listed as this process's before it exists, so that a crash at any point leaves nothing that
    // the next start of a program cannot find and remove.
    temporaries::enter(package.directory, temporaries::Kind::folder);
    try {
        sys::labelled(package.directory.string(), [&] {
            if (!sys::mkdir(package.directory, 0700))
                throw std::system_error(EEXIST, std::generic_category());
        });
    } catch (...) {
        temporaries::leave(package.directory);
        throw;
    }

    // From here on the folder exists, and every way out but success removes it.
    try {
        sys::labelled(package.directory.string(), [&] { sys::chmod(package.directory, 0700); });
        package.url = package.directory / fileName(source.url, source.isSingleBook);

        // Read and write: the books' digests are computed from the bytes written into it.
        FileDescriptor output = sys::labelled(package.url.string(),
            [&] { return sys::open(package.url, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666); });

        try {
            FolderPackageFormat::writeHeader(source.offer(key), output.get());
        } catch (const FolderPackageFormat::Failure&) {
            // The header refuses only an offer past its size limit, a limit of the selection that
            // the network route names the same way.
            throw TransferError(offerTooLongText);
        }
        {
            // Books are opened, copied and checked one after the other on this thread; their
            // digests are computed beside, several at once.
            FolderPackageFormat::BookRecordWriter records(output.get(), source.files.size(), progress, cancelled);
            for (const auto& file : source.files) {
                checkCancellation(cancelled);
                FileDescriptor input = source.openFile(file);
                try {
                    records.add(input.get(), file.byteCount());
                } catch (const FolderPackageFormat::Failure&) {
                    // A book that ended early has shrunk since the scan: a change, not a bad package.
                    SourceFolder::verifyUnchanged(input, file);
                    throw;
                }
                SourceFolder::verifyUnchanged(input, file);
            }
            records.finish();
        }
        sys::labelled(package.url.string(), [&] { sys::close(std::move(output)); });
        checkCancellation(cancelled);
    } catch (...) {
        package.remove();
        throw;
    }
    return package;
}

void PackageFile::remove() const noexcept
{
    if (directory.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    // What could not be removed stays listed, for the next start of a program to try again.
    if (!error)
        temporaries::leave(directory);
}

} // namespace vellisto
