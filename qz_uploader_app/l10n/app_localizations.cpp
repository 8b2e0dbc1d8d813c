/*
 * Picks the message object for a locale and builds the count messages that both objects share.
 * lookup reduces the locale through canonicalLanguage and returns one of two static objects, whose
 * methods come back here with their own language code. slateResult and tcPartial then choose a
 * text by count, let translated swap it for its Spanish, and put the values in last, so the
 * catalogue is searched by the text with its placeholders.
 */
#include "qz_uploader_app/l10n/app_localizations.hpp"

#include "qz_uploader_app/l10n/app_localizations_en.hpp"
#include "qz_uploader_app/l10n/app_localizations_es.hpp"
#include "qz_uploader_app/state/locale_service.hpp"

#include <QTranslator>

#include <memory>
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

namespace {
constexpr const char* kContext = "qz::app::AppLocalizations";
}  // namespace

// The wording follows `late` alone, not the sign of `frames`. Only a count of exactly 1 takes the
// singular, so 0 reads "by 0 frames".
QString AppLocalizations::slateResult(std::string_view code, bool late, const QString& clip, const QString& wav,
                                      int frames, const QString& seconds, const QString& rule) {
    // Every value goes in at once, so a "%1" in a clip's name stays as it is.
    if (frames == 1)
        return (late ? translated(kContext, "  %1 ↔ %2: audio late by 1 frame (%3 s) → rule %4", code)
                     : translated(kContext, "  %1 ↔ %2: audio early by 1 frame (%3 s) → rule %4", code))
            .arg(clip, wav, seconds, rule);
    return (late ? translated(kContext, "  %1 ↔ %2: audio late by %5 frames (%3 s) → rule %4", code)
                 : translated(kContext, "  %1 ↔ %2: audio early by %5 frames (%3 s) → rule %4", code))
        .arg(clip, wav, seconds, rule, QString::number(frames));
}

QString AppLocalizations::tcPartial(std::string_view code, int count, const QString& firstClip,
                                    const QString& lastClip) {
    // Both texts are looked up before plural picks one. The count is %3, held by the plural text
    // alone: 3 with clips A and B starts "3 clips" and shows "(A … B)".
    return plural(count,
                  translated(kContext,
                             "1 clip with a timecode that is not time of day (%1 … %2): the jam was lost for part of "
                             "the day.",
                             code),
                  translated(kContext,
                             "%3 clips with a timecode that is not time of day (%1 … %2): the jam was lost for part "
                             "of the day.",
                             code))
        .arg(firstClip, lastClip, QString::number(count));
}

// The English text is itself the search key: rewording it in the code loses its Spanish until the
// catalogue holds the same words.
QString translated(const char* context, const char* source, std::string_view code) {
    if (code != "en") {
        // Loaded once, at the first call for a code other than "en". A failed load leaves null for
        // the rest of the run, and the texts then stay English.
        static const std::unique_ptr<QTranslator> spanish = [] {
            auto catalogue = std::make_unique<QTranslator>();
            if (!catalogue->load(QStringLiteral("app_es"), QStringLiteral(":/i18n"))) catalogue.reset();
            return catalogue;
        }();
        if (spanish) {
            QString text = spanish->translate(context, source);
            if (!text.isEmpty()) return text;
        }
    }
    return QString::fromUtf8(source);
}

bool isSpanish(const AppLocalizations& messages) {
    return messages.localeName() == QLatin1String("es");
}

// Accepts the same two codes as lookup, so load does not throw for a locale accepted here; another
// language has to be added in both.
bool AppLocalizationsDelegate::isSupported(const std::string& locale) const {
    const std::string code = canonicalLanguage(locale);
    return code == "en" || code == "es";
}

}  // namespace qz::app
