/*
 * Looks up one key in a compiled gettext catalogue. The whole file is read into memory, Reader
 * checks the header for byte order and revision, and a binary search over the table of originals
 * finds the index that also selects the translation. Each access goes through an offset checked
 * against the size of the data, so a truncated file yields no value rather than a read past the
 * end. valid() has to run before the other reads, because it settles the byte order they use.
 */
#include "platform/MessageCatalogue.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vellisto {

namespace {

    // Catalogues are a few hundred entries; anything far larger is not one of ours.
    constexpr std::uintmax_t maximumCatalogueBytes = 16 * 1024 * 1024;
    constexpr std::uint32_t magic = 0x950412de;

    class Reader {
    public:
        explicit Reader(std::string data) : data_(std::move(data)) { }

        bool valid()
        {
            auto first = word(0, false);
            if (!first)
                return false;
            // The first word tells the byte order: on a little-endian host a big-endian file reads
            // as 0xde120495, which swapped gives 0x950412de, so every later word is swapped too.
            if (*first == magic)
                swapped_ = false;
            else if (byteSwapped(*first) == magic)
                swapped_ = true;
            else
                return false;
            // The upper half is the major revision, and 0 and 1 are accepted; 0x00010001 passes,
            // 0x00020000 does not.
            auto revision = word(4);
            return revision && (*revision >> 16) <= 1;
        }

        std::optional<std::uint32_t> word(std::size_t at) const { return word(at, swapped_); }

        // The text of entry `index` in the table at `table`, up to its first NUL (a plural entry
        // holds its forms one after another).
        std::optional<std::string_view> text(std::uint32_t table, std::uint32_t index) const
        {
            // An entry is eight bytes, length then offset: with the table at 28, entry 3 has its
            // length at 52 and its offset at 56.
            const std::size_t entry = std::size_t(table) + std::size_t(index) * 8;
            auto length = word(entry);
            auto offset = word(entry + 4);
            // Subtracting after the offset is known to fit avoids a sum that could wrap around.
            if (!length || !offset || *offset > data_.size() || *length > data_.size() - *offset)
                return std::nullopt;
            std::string_view all(data_.data() + *offset, *length);
            return all.substr(0, all.find('\0'));
        }

    private:
        static std::uint32_t byteSwapped(std::uint32_t value)
        {
            return (value >> 24) | ((value >> 8) & 0xff00) | ((value << 8) & 0xff0000) | (value << 24);
        }

        std::optional<std::uint32_t> word(std::size_t at, bool swapped) const
        {
            if (at > data_.size() || data_.size() - at < 4)
                return std::nullopt;
            std::uint32_t value = 0;
            std::memcpy(&value, data_.data() + at, 4);
            return swapped ? byteSwapped(value) : value;
        }

        std::string data_;
        bool swapped_ = false;
    };

} // namespace

std::optional<std::string> catalogueTranslation(const std::filesystem::path& file, std::string_view key)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // The empty key is refused because its entry is the catalogue's header, not a translation.
    if (error || size > maximumCatalogueBytes || key.empty())
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof())
        return std::nullopt;
    Reader reader(std::move(data));
    if (!reader.valid())
        return std::nullopt;
    auto count = reader.word(8);
    auto originals = reader.word(12);
    auto translations = reader.word(16);
    if (!count || !originals || !translations)
        return std::nullopt;
    // The originals are sorted byte by byte, as strcmp orders them.
    std::uint32_t low = 0;
    std::uint32_t high = *count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        auto original = reader.text(*originals, middle);
        if (!original)
            return std::nullopt;
        // The original ends at its first NUL, so a plural entry is found by its singular form.
        const int order = original->compare(key);
        if (order < 0) {
            low = middle + 1;
        } else if (order > 0) {
            high = middle;
        } else {
            auto translation = reader.text(*translations, middle);
            if (!translation || translation->empty())
                return std::nullopt;
            return std::string(*translation);
        }
    }
    return std::nullopt;
}

} // namespace vellisto
