#pragma once
// The language menu: a globe and the current code (EN, ES) in a button whose menu offers
// "Same as system", "English" and "Español"; picking one tells the LocaleService.

#include "qz_uploader_app/state/locale_service.hpp"
#include "qz_uploader_app/ui/view.hpp"

class QAction;
class QToolButton;

namespace qz::app {

class LanguageMenu : public View {
    Q_OBJECT
public:
    explicit LanguageMenu(LocaleService& locale, QWidget* parent = nullptr);
    QToolButton* button() const { return button_; }
    //! The entries in menu order: "system", "en", "es".
    QAction* entry(int i) const { return entries_[i]; }

protected:
    void refresh() override;
    void retranslate() override;

private:
    void choose(std::optional<std::string> language);

    LocaleService& locale_;
    QToolButton* button_;
    QAction* entries_[3];
};

}  // namespace qz::app
