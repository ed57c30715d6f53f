/*
 * Converts a folder offer to and from JSON and adds up its file sizes. encode() and fromJSON()
 * must agree on the field names and on paths being arrays of strings, one per component list.
 * decode() only parses the text and leaves the field checks to fromJSON(), so a value already
 * parsed can enter there directly.
 */
#include "messages/FolderTransferOffer.h"

#include "messages/JSONFields.h"
#include "platform/Random.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace vellisto {

std::int64_t FolderTransferOffer::byteCount() const noexcept
{
    // A decoded offer is outside input: sizes that add up past 64 bits stay at the nearest
    // limit instead of wrapping.
    std::int64_t total = 0;
    for (const auto& file : files) {
        // An addition overflows only when both operands have the same sign, so the sign of the
        // current size tells which limit was passed. With a total of the maximum minus 1, a file
        // of 5 bytes returns the maximum at once, and later files are not looked at.
        if (__builtin_add_overflow(total, file.byteCount, &total))
            return file.byteCount < 0 ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max();
    }
    return total;
}

std::string FolderTransferOffer::encode(bool) const
{
    // nlohmann::json keeps object keys sorted, so both forms are the sorted one: the wire form
    // promises no order, and the package header needs exactly this one.
    nlohmann::json fileObjects = nlohmann::json::array();
    for (const auto& file : files)
        fileObjects.push_back({ { "path", file.path }, { "byteCount", file.byteCount } });
    nlohmann::json directoryArrays = nlohmann::json::array();
    for (const auto& directory : directories)
        directoryArrays.push_back(directory);
    nlohmann::json object = {
        { "version", version },
        { "rootName", rootName },
        { "sourceID", sourceID },
        { "files", std::move(fileObjects) },
        { "directories", std::move(directoryArrays) },
        { "unsupportedCount", unsupportedCount },
    };
    return json_fields::dump(object);
}

FolderTransferOffer FolderTransferOffer::decode(std::string_view json)
{
    return fromJSON(nlohmann::json::parse(json));
}

FolderTransferOffer FolderTransferOffer::fromJSON(const nlohmann::json& value)
{
    using namespace json_fields;
    const auto& o = object(value, "offer");
    FolderTransferOffer offer;
    offer.version = integer(required(o, "version"), "version");
    offer.rootName = string(required(o, "rootName"), "rootName");
    offer.sourceID = string(required(o, "sourceID"), "sourceID");
    const auto& fileArray = required(o, "files");
    // A range loop over nlohmann::json also walks the values of an object, so without this check
    // an object holding file entries would pass as the list.
    if (!fileArray.is_array())
        throw nlohmann::json::type_error::create(302, "files must be an array", &fileArray);
    offer.files.reserve(fileArray.size());
    for (const auto& element : fileArray) {
        const auto& f = object(element, "file");
        offer.files.push_back({
            .path = strings(required(f, "path"), "path"),
            .byteCount = integer(required(f, "byteCount"), "byteCount"),
        });
    }
    const auto& directoryArray = required(o, "directories");
    if (!directoryArray.is_array())
        throw nlohmann::json::type_error::create(302, "directories must be an array", &directoryArray);
    offer.directories.reserve(directoryArray.size());
    for (const auto& element : directoryArray)
        offer.directories.push_back(strings(element, "directory"));
    offer.unsupportedCount = integer(required(o, "unsupportedCount"), "unsupportedCount");
    // encode() does not write the id, so each decoding draws a fresh one. Decoding the same text
    // twice therefore gives offers that cannot be matched by id.
    offer.id = randomUUID();
    return offer;
}

} // namespace vellisto
