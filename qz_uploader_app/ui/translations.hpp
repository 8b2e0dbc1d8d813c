#pragma once
// The translators of App's language: App's own catalogue (":/i18n/app_<code>.qm", built from
// the .ts files) and Qt's own texts of its standard widgets (qtbase_<code>.qm from Qt's
// translations folder). Switching removes the old ones and installs the new ones, which sends
// every widget a LanguageChange: pages retranslate in place.
//
//   Translations translations;
//   translations.use("es");

#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QTranslator;

namespace qz::app {

class Translations : public QObject {
    Q_OBJECT
public:
    explicit Translations(QObject* parent = nullptr);
    ~Translations() override;
    //! Installs the catalogues of `code` ("en" or "es"); nothing when it is already in use.
    void use(const std::string& code);
    const std::string& code() const { return code_; }
    //! The files loaded for the current language (for the log and the tests).
    const std::vector<QString>& loaded() const { return loaded_; }

private:
    void removeAll();
    std::string code_;
    std::vector<std::unique_ptr<QTranslator>> installed_;
    std::vector<QString> loaded_;
};

}  // namespace qz::app
