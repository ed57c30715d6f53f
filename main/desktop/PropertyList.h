#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// libplist's node handle, without pulling its header into every user of this one.
typedef void* plist_t;

namespace vellisto {

// The property-list reader's "data is not in the correct format" error: a file that is neither
// an XML nor a binary property list, or whose top level is not the kind the caller needs.
class PropertyListError : public std::runtime_error {
public:
    enum class Code {
        readCorrupt, // unparseable data, or the wrong kind of top level
        writeInvalid // a tree that cannot be serialised
    };
    explicit PropertyListError(Code code);
    const Code code;
};

// An owned libplist tree. Moves only; the tree is freed with the owner.
class PropertyList {
public:
    PropertyList() noexcept = default;
    explicit PropertyList(plist_t node) noexcept : node_(node) { }
    PropertyList(PropertyList&&) noexcept = default;
    PropertyList& operator=(PropertyList&&) noexcept = default;

    plist_t get() const noexcept { return node_.get(); }
    plist_t release() noexcept { return node_.release(); }
    explicit operator bool() const noexcept { return node_ != nullptr; }

    // Parses XML or binary property-list data. Throws PropertyListError(readCorrupt) for
    // anything else.
    static PropertyList parse(std::string_view data);

    // Reads and parses a whole file. A missing or unreadable file throws
    // std::filesystem::filesystem_error; a file larger than `maximumFileBytes` counts as corrupt.
    static PropertyList read(const std::filesystem::path& path);

    // `read`, then requires a dictionary at the top level (PropertyListError otherwise).
    static PropertyList readDictionary(const std::filesystem::path& path);

    // The tree as an XML property list (UTF-8).
    std::string xml() const;

    static constexpr std::uintmax_t maximumFileBytes = 16 * 1024 * 1024;

private:
    struct Free {
        void operator()(void* node) const noexcept;
    };
    std::unique_ptr<void, Free> node_;
};

// Typed views of nodes. Each returns nothing for a null node or a node of another type; none
// of them takes ownership.
namespace plist {

    bool isDictionary(plist_t node) noexcept;
    bool isArray(plist_t node) noexcept;
    std::optional<std::string> string(plist_t node);
    std::optional<std::uint64_t> integer(plist_t node) noexcept;
    // The value under `key` (exact key bytes), or null.
    plist_t item(plist_t dictionary, const char* key) noexcept;
    std::uint32_t count(plist_t container) noexcept; // entries of a dictionary or elements of an array
    plist_t element(plist_t array, std::uint32_t index) noexcept;
    std::vector<std::string> keys(plist_t dictionary);

    // Builders: new nodes owned by the caller until they are put into a container.
    PropertyList newDictionary();
    PropertyList newArray();
    PropertyList newString(const std::string& value);
    PropertyList newBoolean(bool value);
    PropertyList newInteger(std::uint64_t value);
    PropertyList copy(plist_t node);
    // Puts `value` into the container (replacing an existing entry under `key`); takes ownership.
    void set(plist_t dictionary, const char* key, PropertyList value);
    void append(plist_t array, PropertyList value);

} // namespace plist

} // namespace vellisto
