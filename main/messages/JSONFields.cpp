/*
 * Reads JSON fields without the library's implicit number conversions. A caller first confirms the
 * object, then looks up a key with required or optional, and passes the result to integer, string
 * or strings, which check the type before converting. The lookups return references or pointers
 * into the caller's JSON, which must outlive them.
 */
#include "messages/JSONFields.h"

#include <limits>

namespace vellisto::json_fields {

namespace {

    [[noreturn]] void typeError(std::string_view what, std::string_view expected, const nlohmann::json& value)
    {
        throw nlohmann::json::type_error::create(
            302, std::string(what) + " must be " + std::string(expected) + ", but is " + value.type_name(), &value);
    }

} // namespace

const nlohmann::json& object(const nlohmann::json& value, std::string_view what)
{
    if (!value.is_object())
        typeError(what, "an object", value);
    return value;
}

const nlohmann::json& required(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
    if (found->is_null())
        typeError(key, "present", *found);
    return *found;
}

const nlohmann::json* optional(const nlohmann::json& object, const char* key)
{
    // On a value that is not an object, find also returns end(), so a wrong type would look like
    // an absent key here; call object() first.
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

std::int64_t integer(const nlohmann::json& value, std::string_view what)
{
    // The parser stores non-negative integers as unsigned, and is_number_integer() accepts those
    // too, so this test comes first. Without it 9223372036854775808 would wrap to a negative
    // number.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw nlohmann::json::out_of_range::create(
                406, std::string(what) + " does not fit a 64-bit integer", &value);
        return static_cast<std::int64_t>(number);
    }
    // 1.0 is rejected as well, since it is stored as a floating-point number.
    if (!value.is_number_integer())
        typeError(what, "an integer", value);
    return value.get<std::int64_t>();
}

std::string string(const nlohmann::json& value, std::string_view what)
{
    if (!value.is_string())
        typeError(what, "a string", value);
    return value.get<std::string>();
}

std::vector<std::string> strings(const nlohmann::json& value, std::string_view what)
{
    if (!value.is_array())
        typeError(what, "an array", value);
    std::vector<std::string> result;
    result.reserve(value.size());
    // An element of the wrong type fails the whole list, and the error gives the list's name, not
    // the position.
    for (const auto& element : value)
        result.push_back(string(element, what));
    return result;
}

std::string dump(const nlohmann::json& value)
{
    // Strict UTF-8: a text that is not UTF-8 is an encoder error, never a silently changed name.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

} // namespace vellisto::json_fields
