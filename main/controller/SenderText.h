#pragma once

#include "platform/TransferError.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vellisto {

// One value for a directive of a "Sender" text: a text for %@, an integer for %ld and %lld.
using SenderTextArgument = std::variant<std::string, std::int64_t>;

// Looks `key` up in the "Sender" table (a missing entry yields the key) and fills its
// printf-style directives: %@, %ld, %lld, %d, their positional forms (%1$ld, %2$@) and %%.
// A directive without a matching argument is left as it stands. Any thread.
std::string senderText(std::string_view key, std::initializer_list<SenderTextArgument> arguments);
std::string senderText(std::string_view key);

// A TransferError whose message is the looked-up text of `key`.
TransferError senderError(std::string_view key);

// Marks a key of the "Sender" table that is written down in one place and looked up in another,
// so that scripts/update-po finds it. Returns the key unchanged.
constexpr const char* senderKey(const char* key) noexcept
{
    return key;
}

// Fills the directives of `format` without looking anything up.
std::string formatSenderText(std::string_view format, std::initializer_list<SenderTextArgument> arguments);

} // namespace vellisto
