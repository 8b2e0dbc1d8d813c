#include "qz_uploader_app/ui/translations.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace qz::app {

Translations::Translations(QObject* parent) : QObject(parent) {}

Translations::~Translations() {
    removeAll();
}

void Translations::removeAll() {
    for (auto& t : installed_) QCoreApplication::removeTranslator(t.get());
    installed_.clear();
    loaded_.clear();
}

void Translations::use(const std::string& code) {
    if (code == code_) return;
    removeAll();
    code_ = code;
    const QString lang = QString::fromStdString(code);
    QLocale::setDefault(QLocale(lang));
    // English is the source language: its catalogue holds only the plural forms.
    const QString files[][2] = {
        {QStringLiteral(":/i18n"), QStringLiteral("app_") + lang},
        {QLibraryInfo::path(QLibraryInfo::TranslationsPath), QStringLiteral("qtbase_") + lang},
    };
    for (const auto& [dir, name] : files) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(name, dir)) {
            if (lang != QLatin1String("en")) qDebug().noquote() << "no translation" << name << "in" << dir;
            continue;
        }
        loaded_.push_back(translator->filePath());
        QCoreApplication::installTranslator(translator.get());
        installed_.push_back(std::move(translator));
    }
    // Nothing was installed or removed (English at start): the pages still need their texts
    // of this language once.
    if (installed_.empty()) {
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    }
}

}  // namespace qz::app
