#pragma once

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace vellisto::testing {

// One entry of a hand-made ZIP archive; every header field the book check reads can be set.
struct ZipEntry {
    std::string name = {};
    std::string data = {};
    std::uint16_t method = 0; // 0 stored, 8 deflated (data is then taken as already compressed)
    std::uint16_t flags = 0; // bit 0 encrypted; bit 3 (data descriptor) is set by `descriptor`
    std::string extra = {};
    bool descriptor = false; // sizes after the data instead of in the header
    bool descriptorSignature = true; // the optional 50 4B 07 08 before the descriptor
    // A non-zero value also makes writeZip store 0 as the CRC instead of hashing the data.
    std::int64_t zeros = 0; // appended zero bytes, written as a hole (sparse)
    std::string centralName = {}; // name in the central directory, if it differs
};

// Bitwise CRC-32 as ZIP uses it, lowest bit first. `0u - (crc & 1u)` is all ones when the low bit
// is set and 0 otherwise, so the polynomial is mixed in without a branch. Empty data gives 0.
inline std::uint32_t crc32(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends integers lowest byte first, as ZIP stores them, whatever the machine's byte order:
// u32(0x04034b50) gives 50 4B 03 04, the "PK" signature.
class ZipWriter {
public:
    std::string bytes;
    void u16(std::uint32_t v)
    {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    void u32(std::uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
};

// Writes the archive to `path`; `centralDirectory` false leaves it out (a damaged archive).
inline void writeZip(
    const std::filesystem::path& path, const std::vector<ZipEntry>& entries, bool centralDirectory = true)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.native());
    std::int64_t offset = 0;
    // Writes at a tracked offset, not at the file position, so that a hole can be made by just
    // advancing `offset`. A short write counts as a failure.
    auto put = [&](const std::string& piece) {
        if (::pwrite(fd, piece.data(), piece.size(), offset) != static_cast<ssize_t>(piece.size()))
            throw std::runtime_error("write failed");
        offset += static_cast<std::int64_t>(piece.size());
    };
    ZipWriter central;
    for (const auto& entry : entries) {
        const std::uint32_t crc = entry.zeros ? 0 : crc32(entry.data);
        // Size fields are 32 bits wide and no ZIP64 record is written, so entries and offsets have
        // to stay below 4 GiB.
        const auto size = static_cast<std::uint32_t>(entry.data.size() + static_cast<std::size_t>(entry.zeros));
        const std::uint16_t flags = entry.flags | (entry.descriptor ? 0x08 : 0);
        // Taken before the header is written, because the central directory has to point at the
        // header's first byte.
        const auto headerOffset = static_cast<std::uint32_t>(offset);
        ZipWriter local;
        local.u32(0x04034b50);
        local.u16(20);
        local.u16(flags);
        local.u16(entry.method);
        local.u16(0);
        local.u16(0);
        // With a descriptor, the CRC and both sizes are 0 here and follow the data instead; flag
        // bit 3 tells a reader to look there.
        local.u32(entry.descriptor ? 0 : crc);
        local.u32(entry.descriptor ? 0 : size);
        local.u32(entry.descriptor ? 0 : size);
        local.u16(static_cast<std::uint32_t>(entry.name.size()));
        local.u16(static_cast<std::uint32_t>(entry.extra.size()));
        put(local.bytes + entry.name + entry.extra + entry.data);
        // Nothing is written for the zeros. The hole becomes part of the file once something is
        // written after it, such as a descriptor or the central directory.
        offset += entry.zeros;
        if (entry.descriptor) {
            ZipWriter descriptor;
            if (entry.descriptorSignature)
                descriptor.u32(0x08074b50);
            descriptor.u32(crc);
            descriptor.u32(size);
            descriptor.u32(size);
            put(descriptor.bytes);
        }
        // The central directory can disagree with the local header about the name, and its length
        // field below follows the name chosen here.
        const std::string& name = entry.centralName.empty() ? entry.name : entry.centralName;
        central.u32(0x02014b50);
        central.u16(20);
        central.u16(20);
        central.u16(flags);
        central.u16(entry.method);
        central.u16(0);
        central.u16(0);
        // The real CRC and sizes are given here even when the local header holds zeros.
        central.u32(crc);
        central.u32(size);
        central.u32(size);
        central.u16(static_cast<std::uint32_t>(name.size()));
        // The extra length is 0 even if the entry has an extra field, which is written in the
        // local header only.
        central.u16(0);
        central.u16(0);
        central.u16(0);
        central.u16(0);
        central.u32(0);
        central.u32(headerOffset);
        central.bytes += name;
    }
    if (centralDirectory) {
        // The end record needs the directory's start, so it is taken before the directory is
        // written.
        const auto start = static_cast<std::uint32_t>(offset);
        ZipWriter end;
        end.u32(0x06054b50);
        end.u16(0);
        end.u16(0);
        // The count appears twice: entries on this disk and entries in total, equal for a
        // single-disk archive.
        end.u16(static_cast<std::uint32_t>(entries.size()));
        end.u16(static_cast<std::uint32_t>(entries.size()));
        end.u32(static_cast<std::uint32_t>(central.bytes.size()));
        end.u32(start);
        end.u16(0);
        put(central.bytes + end.bytes);
    }
    ::close(fd);
}

// Stored, without an extra field, so the 20 bytes of the media type directly follow the name.
inline ZipEntry mimetypeEntry()
{
    return { .name = "mimetype", .data = "application/epub+zip" };
}

inline ZipEntry containerEntry(std::string name = "META-INF/container.xml")
{
    return { .name = std::move(name),
        .data = "<?xml version=\"1.0\"?><container version=\"1.0\" "
                "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
                "full-path=\"content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>" };
}

// The order matters: the mimetype has to be the first entry, and tests replace it through front().
inline std::vector<ZipEntry> epubEntries()
{
    return { mimetypeEntry(), containerEntry(), { .name = "content.opf", .data = "<package/>" } };
}

// A well-formed EPUB of exactly `size` bytes, padded by a sparse entry.
inline void writeEpubOfSize(const std::filesystem::path& path, std::int64_t size)
{
    // Writes the archive twice: first with an empty pad.bin to measure everything else, then with
    // the missing bytes as zeros. Header fields have fixed widths, so the file grows by exactly
    // `zeros`: for a size of 1000000 and a bare archive of 700 bytes, the pad is 999300. `size`
    // must not be below the bare length.
    auto entries = epubEntries();
    entries.push_back({ .name = "pad.bin" });
    writeZip(path, entries);
    const std::int64_t bare = static_cast<std::int64_t>(std::filesystem::file_size(path));
    entries.back().zeros = size - bare;
    writeZip(path, entries);
}

// A PDF of the given objects, numbered from 1 in order, with /Root 1 0 R and a correct
// cross-reference table; `trailer` adds entries to the trailer.
inline std::string pdfOf(const std::vector<std::string>& objects, const std::string& trailer = {})
{
    std::string body = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(body.size());
        body += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = body.size();
    body += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t at : offsets) {
        std::string number = std::to_string(at);
        body += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    body += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer + " >>\nstartxref\n"
        + std::to_string(xref) + "\n%%EOF\n";
    return body;
}

// A PDF with `pages` empty pages. A non-empty `encryption` is written as the document's
// encryption dictionary, with a file identifier beside it.
inline std::string pdfText(int pages = 1, const std::string& encryption = {})
{
    std::vector<std::string> objects;
    std::string kids;
    for (int i = 0; i < pages; ++i)
        kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int i = 0; i < pages; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    std::string trailer;
    if (!encryption.empty()) {
        objects.push_back(encryption);
        trailer = "/Encrypt " + std::to_string(objects.size()) + " 0 R /ID [<00112233445566778899aabbccddeeff>"
            + " <00112233445566778899aabbccddeeff>]";
    }
    return pdfOf(objects, trailer);
}

// A catalog over a chain of `levels` page-tree nodes, each the only kid of the one above, with
// one page below the last.
inline std::string pdfWithPageTreeDepth(int levels)
{
    std::vector<std::string> objects { "<< /Type /Catalog /Pages 2 0 R >>" };
    for (int level = 0; level < levels; ++level)
        objects.push_back("<</Type/Pages/Kids[" + std::to_string(level + 3) + " 0 R]/Count 1>>");
    objects.push_back("<< /Type /Page /MediaBox [0 0 612 792] >>");
    return pdfOf(objects);
}

} // namespace vellisto::testing
