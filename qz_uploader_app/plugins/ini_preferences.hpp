#pragma once
// The preferences store on this platform: one INI file in the user's configuration folder,
// written through (and synced) on every change. INI keeps text only, so every value is a
// string; the state objects read numbers and flags back from their text.
//
//   IniPreferences preferences;                       // ~/.config/QZ Ferrix/preferences.ini
//   IniPreferences forTests("/tmp/t/prefs.ini");      // tests
//
// Secrets never come here: they belong to the keychain store.

#include "qz_uploader_app/core/platform.hpp"

#include <QSettings>

#include <memory>
#include <string>

namespace qz::app {

class IniPreferences : public PreferencesStore {
public:
    //! The default file: "QZ Ferrix/preferences.ini" in the user's configuration folder.
    static std::string defaultPath();

    explicit IniPreferences(std::string path = defaultPath());

    std::optional<std::string> getString(const std::string& key) const override;
    //! Throws PreferencesError when the file cannot be written.
    void setString(const std::string& key, const std::string& value) override;
    //! Throws PreferencesError when the file cannot be written.
    void remove(const std::string& key) override;
    const std::string& path() const { return path_; }

private:
    void sync();

    std::string path_;
    std::unique_ptr<QSettings> settings_;
};

}  // namespace qz::app
