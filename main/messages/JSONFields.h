#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Strict reading of the records' JSON: a value must have exactly the expected type, and every
// failure is a nlohmann::json::exception like the parser's own errors.
namespace vellisto::json_fields {

// The object itself; anything else is a type error.
const nlohmann::json& object(const nlohmann::json& value, std::string_view what);

// A required key: missing is out_of_range, null is a type error.
const nlohmann::json& required(const nlohmann::json& object, const char* key);

// An optional key: nullptr when missing or null.
const nlohmann::json* optional(const nlohmann::json& object, const char* key);

// A JSON integer that fits a signed 64-bit number (no fraction, no boolean, no text).
std::int64_t integer(const nlohmann::json& value, std::string_view what);

std::string string(const nlohmann::json& value, std::string_view what);

std::vector<std::string> strings(const nlohmann::json& value, std::string_view what);

// Compact UTF-8 text, non-ASCII written as itself; keys come out in ascending order.
std::string dump(const nlohmann::json& value);

} // namespace vellisto::json_fields
