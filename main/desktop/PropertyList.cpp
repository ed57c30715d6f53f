#include "desktop/PropertyList.h"

#include "platform/FileDescriptor.h"
#include "platform/Localization.h"
#include "platform/System.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto {

namespace {

    std::string describe(PropertyListError::Code code)
    {
        switch (code) {
        case PropertyListError::Code::writeInvalid:
            return localized("The data couldn’t be written because it isn’t in the correct format.");
        case PropertyListError::Code::readCorrupt:
            break;
        }
        return localized("The data couldn’t be read because it isn’t in the correct format.");
    }

    [[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int error)
    {
        throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
    }

} // namespace

PropertyListError::PropertyListError(Code c) : std::runtime_error(describe(c)), code(c) { }

void PropertyList::Free::operator()(void* node) const noexcept
{
    plist_free(static_cast<plist_t>(node));
}

PropertyList PropertyList::parse(std::string_view data)
{
    // Only the two serialised forms are property lists here; libplist would otherwise guess.
    static constexpr std::string_view binaryMagic = "bplist00";
    if (data.empty() || data.size() > maximumFileBytes)
        throw PropertyListError(PropertyListError::Code::readCorrupt);
    plist_t node = nullptr;
    if (data.starts_with(binaryMagic))
        plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &node);
    else if (data.find('\0') == std::string_view::npos) // never well-formed XML
        plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &node);
    if (node == nullptr)
        throw PropertyListError(PropertyListError::Code::readCorrupt);
    PropertyList list(node);
    // libplist aborts when asked for the text of a string or key with a NUL inside, which its
    // readers let through (from character references, for one). Such a list is not one we can
    // use: its XML form shows them.
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &text, &length);
    bool usable = text != nullptr && std::memchr(text, '\0', length) == nullptr;
    plist_to_xml_free(text);
    if (!usable)
        throw PropertyListError(PropertyListError::Code::readCorrupt);
    return list;
}

PropertyList PropertyList::read(const std::filesystem::path& path)
{
    // Without O_NONBLOCK a pipe put in a file's place would hang the reader.
    std::error_code error;
    FileDescriptor fd = sys::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0, error);
    if (error)
        throwFileError("cannot open property list", path, error.value());
    const auto info = sys::fstat(fd.get(), error);
    if (!info)
        throwFileError("cannot read property list", path, error.value());
    if (!S_ISREG(info->st_mode))
        throwFileError("cannot read property list", path, S_ISDIR(info->st_mode) ? EISDIR : EINVAL);
    std::string data;
    std::array<std::uint8_t, 64 * 1024> buffer;
    for (;;) {
        const std::size_t n = sys::readSome(fd.get(), buffer, error);
        if (error)
            throwFileError("cannot read property list", path, error.value());
        if (n == 0)
            break;
        data.append(reinterpret_cast<const char*>(buffer.data()), n);
        if (data.size() > maximumFileBytes)
            throw PropertyListError(PropertyListError::Code::readCorrupt);
    }
    return parse(data);
}

PropertyList PropertyList::readDictionary(const std::filesystem::path& path)
{
    PropertyList list = read(path);
    if (!plist::isDictionary(list.get()))
        throw PropertyListError(PropertyListError::Code::readCorrupt);
    return list;
}

std::string PropertyList::xml() const
{
    char* text = nullptr;
    uint32_t length = 0;
    if (node_)
        plist_to_xml(node_.get(), &text, &length);
    if (text == nullptr)
        throw PropertyListError(PropertyListError::Code::writeInvalid);
    std::string out(text, length);
    plist_to_xml_free(text);
    return out;
}

namespace plist {

    bool isDictionary(plist_t node) noexcept
    {
        return node != nullptr && plist_get_node_type(node) == PLIST_DICT;
    }

    bool isArray(plist_t node) noexcept
    {
        return node != nullptr && plist_get_node_type(node) == PLIST_ARRAY;
    }

    std::optional<std::string> string(plist_t node)
    {
        if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
            return std::nullopt;
        uint64_t length = 0;
        const char* value = plist_get_string_ptr(node, &length);
        if (value == nullptr)
            return std::string();
        return std::string(value, static_cast<size_t>(length));
    }

    std::optional<std::uint64_t> integer(plist_t node) noexcept
    {
        if (node == nullptr || plist_get_node_type(node) != PLIST_UINT)
            return std::nullopt;
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value;
    }

    plist_t item(plist_t dictionary, const char* key) noexcept
    {
        if (!isDictionary(dictionary))
            return nullptr;
        return plist_dict_get_item(dictionary, key);
    }

    std::uint32_t count(plist_t container) noexcept
    {
        if (isDictionary(container))
            return plist_dict_get_size(container);
        if (isArray(container))
            return plist_array_get_size(container);
        return 0;
    }

    plist_t element(plist_t array, std::uint32_t index) noexcept
    {
        if (!isArray(array) || index >= plist_array_get_size(array))
            return nullptr;
        return plist_array_get_item(array, index);
    }

    std::vector<std::string> keys(plist_t dictionary)
    {
        std::vector<std::string> out;
        if (!isDictionary(dictionary))
            return out;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(dictionary, &iterator);
        if (iterator == nullptr)
            return out;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(dictionary, iterator, &key, &value);
            if (value == nullptr) {
                std::free(key);
                break;
            }
            out.emplace_back(key != nullptr ? key : "");
            std::free(key);
        }
        std::free(iterator);
        return out;
    }

    PropertyList newDictionary()
    {
        return PropertyList(plist_new_dict());
    }

    PropertyList newArray()
    {
        return PropertyList(plist_new_array());
    }

    PropertyList newString(const std::string& value)
    {
        return PropertyList(plist_new_string(value.c_str()));
    }

    PropertyList newBoolean(bool value)
    {
        return PropertyList(plist_new_bool(value ? 1 : 0));
    }

    PropertyList newInteger(std::uint64_t value)
    {
        return PropertyList(plist_new_uint(value));
    }

    PropertyList copy(plist_t node)
    {
        return PropertyList(plist_copy(node));
    }

    void set(plist_t dictionary, const char* key, PropertyList value)
    {
        plist_dict_set_item(dictionary, key, value.release());
    }

    void append(plist_t array, PropertyList value)
    {
        plist_array_append_item(array, value.release());
    }

} // namespace plist

} // namespace vellisto
