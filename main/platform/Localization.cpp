#include "platform/Localization.h"

#include "platform/MessageCatalogue.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <libintl.h>
#include <mutex>
#include <vector>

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

    // The locale names that mean "no particular language": C, POSIX and C with a codeset.
    bool isPortableLocale(std::string_view name)
    {
        return name == "C" || name == "POSIX" || name.starts_with("C.") || name.starts_with("C@");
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

std::string preferredLanguages(
    std::string_view language, std::string_view all, std::string_view messages, std::string_view lang)
{
    std::string_view chosen = lang;
    for (auto value : { language, all, messages }) {
        if (!value.empty()) {
            chosen = value;
            break;
        }
    }
    std::vector<std::string> list;
    std::size_t start = 0;
    for (;;) {
        const auto colon = chosen.find(':', start);
        std::string entry(
            chosen.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (isPortableLocale(entry))
            entry = "en";
        if (!entry.empty() && std::find(list.begin(), list.end(), entry) == list.end())
            list.push_back(std::move(entry));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    // English is the fallback: the source texts are English, so a language without a catalogue
    // shows them.
    if (std::find(list.begin(), list.end(), "en") == list.end())
        list.emplace_back("en");
    std::string out;
    for (const auto& entry : list)
        out += (out.empty() ? "" : ":") + entry;
    return out;
}

void chooseLanguage()
{
    std::setlocale(LC_ALL, "");
    // glibc ignores LANGUAGE while the messages locale is C or POSIX, and would show the keys;
    // C.UTF-8 is built in and honours it.
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (messages == nullptr || std::string_view(messages) == "C" || std::string_view(messages) == "POSIX")
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    const auto languages = preferredLanguages(
        environment("LANGUAGE"), environment("LC_ALL"), environment("LC_MESSAGES"), environment("LANG"));
    // Unchanged on a second call, which may come once other threads read the environment.
    if (environment("LANGUAGE") != languages)
        ::setenv("LANGUAGE", languages.c_str(), 1);
    bindDomains();
}

void chooseKeysForScripts()
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_MESSAGES, "C");
    bindDomains();
}

} // namespace vellisto
