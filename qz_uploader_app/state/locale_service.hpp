#pragma once
// The language the operator chose: follow the system, English or Spanish. Kept in the
// preferences under "qz_locale" (absent while the system is followed); App's entry hands
// `code()` to the core on every change so that the core's lines follow the same language.
//
//   LocaleService locale(preferences);
//   locale.load();
//   connect(&locale, &Observable::changed, [&] { controller.setLanguage(locale.code()); });

#include "qz_uploader_app/core/observable.hpp"
#include "qz_uploader_app/core/platform.hpp"

#include <functional>
#include <optional>
#include <string>

namespace qz::app {

//! The language part of a locale name ("es_MX" → "es", "pt-BR" → "pt"), with the deprecated
//! ISO 639 codes replaced by their current ones ("iw" → "he", "in" → "id").
std::string canonicalLanguage(const std::string& locale);

class LocaleService : public Observable {
    Q_OBJECT
public:
    //! `systemLocale` gives the platform's current locale name each time it is asked; empty:
    //! QLocale::system().
    explicit LocaleService(PreferencesStore& preferences, std::function<std::string()> systemLocale = {},
                           QObject* parent = nullptr);

    //! Reads the stored choice, then notifies. A stored language App has no texts for counts as
    //! following the system; the stored key is left as it is.
    void load();
    //! The chosen language; without one, "es" when the system's language is Spanish, else "en".
    std::string locale() const;
    //! The canonical code of `locale()`, what the core is sent.
    std::string code() const { return canonicalLanguage(locale()); }
    //! nullopt while the system is followed.
    const std::optional<std::string>& chosen() const { return chosen_; }
    //! Sets the choice and notifies at once, then stores it (nullopt removes the key).
    void choose(std::optional<std::string> language);

private:
    PreferencesStore& preferences_;
    std::function<std::string()> systemLocale_;
    std::optional<std::string> chosen_;
};

}  // namespace qz::app
