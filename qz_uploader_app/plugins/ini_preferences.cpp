#include "qz_uploader_app/plugins/ini_preferences.hpp"

#include <QStandardPaths>
#include <QStringList>

namespace qz::app {

std::string IniPreferences::defaultPath() {
    return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/QZ Ferrix/preferences.ini")
        .toStdString();
}

IniPreferences::IniPreferences(std::string path)
    : path_(std::move(path)),
      settings_(std::make_unique<QSettings>(QString::fromStdString(path_), QSettings::IniFormat)) {}

std::optional<std::string> IniPreferences::getString(const std::string& key) const {
    const QVariant value = settings_->value(QString::fromStdString(key));
    if (!value.isValid()) return std::nullopt;
    // A hand-edited value with unquoted commas comes back as a list of its parts.
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(",").toStdString();
    return value.toString().toStdString();
}

void IniPreferences::setString(const std::string& key, const std::string& value) {
    settings_->setValue(QString::fromStdString(key), QString::fromStdString(value));
    sync();
}

void IniPreferences::remove(const std::string& key) {
    settings_->remove(QString::fromStdString(key));
    sync();
}

void IniPreferences::sync() {
    settings_->sync();
    if (settings_->status() == QSettings::NoError) return;
    const bool access = settings_->status() == QSettings::AccessError;
    // QSettings keeps the first error it met: a fresh one lets the next write report its own.
    settings_ = std::make_unique<QSettings>(QString::fromStdString(path_), QSettings::IniFormat);
    throw PreferencesError(access ? PreferencesError::Problem::cannotWrite : PreferencesError::Problem::damaged, path_);
}

}  // namespace qz::app
