#pragma once

#include <string>
#include <string_view>

namespace vellisto {

// The application's localisation tables. Each table is one gettext domain; the product's own
// texts are the keys, so a missing translation shows the key itself.
enum class LocalizationTable {
    defaultTable, // domain "Localizable"
    sender,       // domain "Sender"
};

// The gettext domain that holds a table.
const char* localizationDomain(LocalizationTable table) noexcept;

// Looks `key` up in `table` for the current locale (LC_MESSAGES); returns the key when there is
// no entry. Safe to call from any thread.
std::string localized(std::string_view key, LocalizationTable table = LocalizationTable::defaultTable);

} // namespace vellisto
