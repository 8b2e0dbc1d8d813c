#pragma once
// App's texts in English and Spanish. Every text is written in the code in English and has its
// Spanish in App's catalogue (i18n/app_es.ts, built into ":/i18n/app_es.qm"), under the class
// that shows it: the screens read it through tr() and the translator of the language in use
// (ui/translations.hpp), and code that is given its language reads it through translated().
// The message objects give the screens' messages that take a count in the language of theirs.
//
//   const AppLocalizations& l = AppLocalizations::of(locale);
//   label->setText(l.precheckWarnTcPartial(3, "A001C001", "A001C009"));
//   addLog(translated("qz::app::Uploads", "Stopped watching.", controller.language()).toStdString());

#include <QString>

#include <string>
#include <string_view>

namespace qz::app {

class LocaleService;

class AppLocalizations {
public:
    virtual ~AppLocalizations() = default;

    //! "en" or "es".
    virtual QString localeName() const = 0;
    //! "  {clip} ↔ {wav}: audio early by 3 frames (0.125 s) → rule {rule}".
    virtual QString slateResultAudioEarly(const QString& clip, const QString& wav, int frames, const QString& seconds,
                                          const QString& rule) const = 0;
    virtual QString slateResultAudioLate(const QString& clip, const QString& wav, int frames, const QString& seconds,
                                         const QString& rule) const = 0;
    //! "{n} clips with a timecode that is not time of day ({first} … {last}): ...".
    virtual QString precheckWarnTcPartial(int count, const QString& firstClip, const QString& lastClip) const = 0;

    //! The messages of the language `service` gives.
    static const AppLocalizations& of(const LocaleService& service);
    //! "en" or "es" (canonical codes of any region); another language is a programming error:
    //! std::invalid_argument naming it.
    static const AppLocalizations& lookup(const std::string& locale);
    //! Languages with messages, in this order: "en", "es".
    static const char* const supportedLanguages[2];

protected:
    //! The singular text when the count is exactly 1, else the plural one.
    static QString plural(int count, const QString& one, const QString& other) { return count == 1 ? one : other; }
    //! The messages above in the language `code`, as both implementations give them.
    static QString slateResult(std::string_view code, bool late, const QString& clip, const QString& wav, int frames,
                               const QString& seconds, const QString& rule);
    static QString tcPartial(std::string_view code, int count, const QString& firstClip, const QString& lastClip);
};

//! `source`, a text as the code writes it (English), in the language `code`: "en" gives it as
//! written, any other code its Spanish in App's catalogue under `context` (the class that shows
//! it, "qz::app::Uploads"), the text as written where the catalogue has none.
QString translated(const char* context, const char* source, std::string_view code);

//! True when the messages are the Spanish ones.
bool isSpanish(const AppLocalizations& messages);

//! What the app's root registers: which locales have messages, and the messages at once.
class AppLocalizationsDelegate {
public:
    bool isSupported(const std::string& locale) const;
    const AppLocalizations& load(const std::string& locale) const { return AppLocalizations::lookup(locale); }
    bool shouldReload() const { return false; }
};

}  // namespace qz::app
