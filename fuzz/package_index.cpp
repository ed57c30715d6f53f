// A package is a file from another device: reading its header must refuse anything malformed
// with the format's own failure, and every index it accepts must describe the file exactly.
// The header digest is repaired before reading, so mutations reach the offer and the offsets
// instead of stopping at the digest check.
#include "package/FolderPackageFormat.h"
#include "package/Sha256.h"

#include <algorithm>
#include <vector>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace format = vellisto::FolderPackageFormat;
    static const int fd = ::memfd_create("package", MFD_CLOEXEC);
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 44) {
        const std::size_t length = (std::size_t { bytes[8] } << 24) | (std::size_t { bytes[9] } << 16)
            | (std::size_t { bytes[10] } << 8) | bytes[11];
        if (length <= size - 44) {
            const auto digest = vellisto::Sha256::of(std::span(bytes).subspan(44, length));
            std::copy(digest.begin(), digest.end(), bytes.begin() + 12);
        }
    }
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size))
        std::abort();
    try {
        const auto index = format::readIndex(fd);
        if (index.packageBytes != size || index.offsets.size() != index.offer.files.size())
            std::abort();
        for (std::size_t i = 0; i < index.offsets.size(); ++i) {
            try {
                format::readBook(fd, index.offsets[i], index.offer.files[i].byteCount, [](auto) {});
            } catch (const format::Failure& failure) {
                if (failure.code != format::Failure::damaged)
                    std::abort(); // the index promised the book is all there
            }
        }
    } catch (const format::Failure&) {
    }
    return 0;
}
