#pragma once

#include "package/FolderPackageFormat.h"
#include "platform/Cancellation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vellisto {

class SourceFolder;

// A complete package file in a private folder of its own ("VellistoAirDrop-<UUID>", 0700) in the
// per-user temporary folder. The folder holds nothing but the package; whoever holds the package
// calls remove() once it is no longer needed. Until then the folder is listed as a temporary of
// this process (platform/Temporaries.h), so a crash leaves it only until the next start of a
// program.
struct PackageFile {
    std::filesystem::path url; // directory / fileName(the selection)
    std::filesystem::path directory; // the private folder

    // Writes the whole selection: the offer made with `key` as the header, then every book read
    // through the change-detecting access of the selection. `progress` gets the bytes of each
    // piece written, on the calling thread. Blocking. A failure or a cancellation removes the
    // folder before its error (passed on unchanged) reaches the caller.
    static PackageFile prepare(const SourceFolder& source, std::span<const std::uint8_t> key,
        const FolderPackageFormat::Progress& progress, const CancellationCheck& cancelled = {});
    // The same inside `temporaryFolder`, which must exist.
    static PackageFile prepare(const SourceFolder& source, std::span<const std::uint8_t> key,
        const FolderPackageFormat::Progress& progress, const CancellationCheck& cancelled,
        const std::filesystem::path& temporaryFolder);

    // Deletes the folder and everything in it; errors are ignored.
    void remove() const noexcept;

    // The package's name without extension, from the last component of the selection's URL:
    // for a single book without its extension, ":" made "-", spaces and dots trimmed; at most 230
    // UTF-8 bytes of whole characters; "Tarnquill" (book) or "Vellisto" (folder) if nothing is left.
    static std::string baseName(std::string_view lastComponent, bool isSingleBook);
    // The package's file name for the selection at `item`: the base name of its last component
    // (trailing separators aside), then "." and the package extension.
    static std::string fileName(const std::filesystem::path& item, bool isSingleBook);
};

} // namespace vellisto
