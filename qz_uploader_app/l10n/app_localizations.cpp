#include "qz_uploader_app/l10n/app_localizations.hpp"

#include "qz_uploader_app/l10n/app_localizations_en.hpp"
#include "qz_uploader_app/l10n/app_localizations_es.hpp"
#include "qz_uploader_app/state/locale_service.hpp"

#include <stdexcept>

namespace qz::app {

const char* const AppLocalizations::supportedLanguages[2] = {"en", "es"};

const AppLocalizations& AppLocalizations::lookup(const std::string& locale) {
    static const AppLocalizationsEn english;
    static const AppLocalizationsEs spanish;
    const std::string code = canonicalLanguage(locale);
    if (code == "en") return english;
    if (code == "es") return spanish;
    throw std::invalid_argument("AppLocalizations has no messages for the locale \"" + locale +
                                "\"; the supported languages are en and es");
}

const AppLocalizations& AppLocalizations::of(const LocaleService& service) {
    return lookup(service.locale());
}

bool isSpanish(const AppLocalizations& messages) {
    return messages.localeName() == QLatin1String("es");
}

bool AppLocalizationsDelegate::isSupported(const std::string& locale) const {
    const std::string code = canonicalLanguage(locale);
    return code == "en" || code == "es";
}

}  // namespace qz::app
