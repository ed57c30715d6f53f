#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellisto {

// The application's localisation tables. Each table is one gettext domain named after the
// product, so its catalogues can sit beside every other program's in /usr/share/locale; the
// product's own texts are the keys, so a missing translation shows the key itself.
enum class LocalizationTable {
    defaultTable, // domain "tarnquill-sender"
    sender, // domain "tarnquill-sender-ui"
};

// The gettext domain that holds a table.
const char* localizationDomain(LocalizationTable table) noexcept;

// Marks a key of the default table that is written down in one place and looked up in another,
// so that scripts/update-po finds it. Returns the key unchanged.
constexpr const char* textKey(const char* key) noexcept
{
    return key;
}

// Looks `key` up in `table` for the language chosen at start-up; returns the key when there is
// no entry, and in a program that never chose a language. Safe to call from any thread.
std::string localized(std::string_view key, LocalizationTable table = LocalizationTable::defaultTable);

// The folder that holds the catalogues, <language>/LC_MESSAGES/<domain>.mo: $TARNQUILL_LOCALEDIR
// when set (a build tree, a relocated install), the installed folder otherwise.
std::filesystem::path localeDirectory();

// The translation of `key` in the catalogue of `language` ("ru"), whatever language the program
// chose: for files that carry every language at once. None when that catalogue is missing or has
// no translation for the key.
std::optional<std::string> localizedIn(
    std::string_view language, std::string_view key, LocalizationTable table = LocalizationTable::defaultTable);

// Chooses the language of every text the way gettext chooses for any Linux program: the
// locale from the environment (setlocale(LC_ALL, "")), then LANGUAGE's list unless the messages
// locale is C or POSIX; a language without a catalogue, C and POSIX read English (the keys).
// Sets no variable, so child processes see the environment as it was. Call at start-up, before
// other threads run, and again after anything else that sets the locale (QGuiApplication does).
void chooseLanguage();

// The language whose catalogue the lookups read ("ru"), for parts that translate by other means
// (the toolkit's own texts); empty when they read none and show English.
std::string chosenLanguage();

// For programs whose output scripts read (JSON, events): every lookup yields its key and the C
// library's own messages stay untranslated, whatever the environment asks for. Call at
// start-up instead of chooseLanguage.
void chooseKeysForScripts();

} // namespace vellisto
