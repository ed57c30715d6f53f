#include "platform/Localization.h"

#include "platform/MessageCatalogue.h"

#include <clocale>
#include <cstdlib>
#include <libintl.h>
#include <mutex>

#ifndef VELLISTO_LOCALEDIR
#define VELLISTO_LOCALEDIR "/usr/local/share/locale"
#endif

namespace vellisto {

namespace {

    constexpr LocalizationTable tables[] = { LocalizationTable::defaultTable, LocalizationTable::sender };

    void bindDomains()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            const std::string directory = localeDirectory().string();
            for (auto table : tables) {
                bindtextdomain(localizationDomain(table), directory.c_str());
                bind_textdomain_codeset(localizationDomain(table), "UTF-8");
            }
        });
    }

    std::string_view environment(const char* name)
    {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    }

} // namespace

const char* localizationDomain(LocalizationTable table) noexcept
{
    switch (table) {
    case LocalizationTable::sender:
        return "tarnquill-sender-ui";
    case LocalizationTable::defaultTable:
        break;
    }
    return "tarnquill-sender";
}

std::filesystem::path localeDirectory()
{
    auto directory = environment("TARNQUILL_LOCALEDIR");
    return directory.empty() ? std::filesystem::path(VELLISTO_LOCALEDIR) : std::filesystem::path(directory);
}

std::string localized(std::string_view key, LocalizationTable table)
{
    bindDomains();
    std::string text(key);
    if (text.empty())
        return text; // gettext maps "" to the catalogue header
    return dgettext(localizationDomain(table), text.c_str());
}

std::optional<std::string> localizedIn(std::string_view language, std::string_view key, LocalizationTable table)
{
    // A language is one path component, never a way out of the folder.
    if (language.empty() || language.find('/') != std::string_view::npos || language == "." || language == "..")
        return std::nullopt;
    const auto file
        = localeDirectory() / std::string(language) / "LC_MESSAGES" / (std::string(localizationDomain(table)) + ".mo");
    return catalogueTranslation(file, key);
}

void chooseLanguage()
{
    // gettext does the rest as for every other program: LANGUAGE first unless the messages
    // locale is C or POSIX (a locale that is not generated here leaves it C), and the keys, which
    // are the English texts, where no catalogue of the languages asked for is installed.
    std::setlocale(LC_ALL, "");
    bindDomains();
}

std::string chosenLanguage()
{
    bindDomains();
    // The header of the catalogue gettext reads for the default table, whose Language field
    // names it; without a catalogue, gettext gives "" back.
    const std::string_view header = dgettext(localizationDomain(LocalizationTable::defaultTable), "");
    constexpr std::string_view field = "Language: ";
    std::size_t at = header.starts_with(field) ? 0 : header.find("\n" + std::string(field));
    if (at == std::string_view::npos)
        return {};
    at = header.find(field, at) + field.size();
    return std::string(header.substr(at, header.find('\n', at) - at));
}

void chooseKeysForScripts()
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_MESSAGES, "C");
    bindDomains();
}

} // namespace vellisto
