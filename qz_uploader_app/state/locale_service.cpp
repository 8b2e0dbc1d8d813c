/*
 * Decides which language the app's texts use: the operator's stored choice if there is one, else
 * Spanish or English after the system's locale. `load` brings the choice in from the preferences
 * and `choose` changes it; `locale` works out the answer anew at each call, so a changed system
 * locale shows without a reload.
 */
#include "qz_uploader_app/state/locale_service.hpp"

#include <QLocale>

#include <map>

namespace qz::app {
namespace {

constexpr const char* kLocaleKey = "qz_locale";

bool supported(const std::string& code) {
    return code == "en" || code == "es";
}

}  // namespace

std::string canonicalLanguage(const std::string& locale) {
    // The deprecated two-letter subtags of the IANA language subtag registry.
    static const std::map<std::string, std::string> replaced = {
        {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
    // Cuts at the first separator: "es_MX.UTF-8" becomes "es". Without a separator, find_first_of
    // gives npos and the whole name is kept.
    std::string language = locale.substr(0, locale.find_first_of("_-.@"));
    for (auto& c : language)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto it = replaced.find(language);
    return it == replaced.end() ? language : it->second;
}

LocaleService::LocaleService(PreferencesStore& preferences, std::function<std::string()> systemLocale, QObject* parent)
    : Observable(parent), preferences_(preferences), systemLocale_(std::move(systemLocale)) {
    if (!systemLocale_) systemLocale_ = [] { return QLocale::system().name().toStdString(); };
}

void LocaleService::load() {
    const auto stored = preferences_.getString(kLocaleKey);
    // A language App has no texts for would fail every lookup of the screens' messages.
    chosen_ = stored && supported(*stored) ? stored : std::nullopt;
    notify();
}

std::string LocaleService::locale() const {
    if (chosen_) return *chosen_;
    // Any system language other than Spanish ends as English, an empty locale name included.
    return canonicalLanguage(systemLocale_()) == "es" ? "es" : "en";
}

void LocaleService::choose(std::optional<std::string> language) {
    chosen_ = std::move(language);
    // Listeners hear of the change before the store is written, so what they read must come from
    // `chosen_` and not from the preferences.
    notify();
    if (chosen_)
        preferences_.setString(kLocaleKey, canonicalLanguage(*chosen_));
    else
        preferences_.remove(kLocaleKey);
}

}  // namespace qz::app
