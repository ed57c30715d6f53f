#include "platform/Localization.h"

#include <cstdlib>
#include <libintl.h>
#include <mutex>

#ifndef VELLISTO_LOCALEDIR
#define VELLISTO_LOCALEDIR "/usr/local/share/locale"
#endif

namespace vellisto {

namespace {

void bindDomains()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A build tree or a relocated install points here; the installed location otherwise.
        const char* directory = std::getenv("TARNQUILL_LOCALEDIR");
        if (directory == nullptr || *directory == '\0')
            directory = VELLISTO_LOCALEDIR;
        for (auto table : {LocalizationTable::defaultTable, LocalizationTable::sender}) {
            bindtextdomain(localizationDomain(table), directory);
            bind_textdomain_codeset(localizationDomain(table), "UTF-8");
        }
    });
}

} // namespace

const char* localizationDomain(LocalizationTable table) noexcept
{
    switch (table) {
    case LocalizationTable::sender:
        return "Sender";
    case LocalizationTable::defaultTable:
        break;
    }
    return "Localizable";
}

std::string localized(std::string_view key, LocalizationTable table)
{
    bindDomains();
    std::string text(key);
    if (text.empty())
        return text; // gettext maps "" to the catalogue header
    return dgettext(localizationDomain(table), text.c_str());
}

} // namespace vellisto
