/*
 * Lets the user pick the language from a button with three checkable entries. A pick goes through
 * choose to the LocaleService, and the menu does not mark it itself: refresh reads the service
 * back and sets the button's code and the check marks. The constructor must make all three entries
 * before it calls retranslate and refresh, since both use them.
 */
#include "qz_uploader_app/ui/language_menu.hpp"

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

namespace qz::app {

LanguageMenu::LanguageMenu(LocaleService& locale, QWidget* parent)
    : View(parent), locale_(locale), button_(new QToolButton(this)) {
    setObjectName(QStringLiteral("language"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button_);
    button_->setObjectName(QStringLiteral("language.button"));
    button_->setIcon(QIcon(QStringLiteral(":/qz/assets/icons/globe.svg")));
    button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button_->setPopupMode(QToolButton::InstantPopup);
    button_->setFont(roleFont(TextRole::mono));
    button_->setStyleSheet(colourRule(colours::muted) +
                           QStringLiteral(" QToolButton::menu-indicator { image: none; }"));

    auto* menu = new QMenu(button_);
    menu->setObjectName(QStringLiteral("language.menu"));
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    // The same order as the indexes used in entries_ throughout; the values only name the actions
    // here.
    const char* const values[3] = {"system", "en", "es"};
    for (int i = 0; i < 3; ++i) {
        entries_[i] = menu->addAction(QString());
        entries_[i]->setObjectName(QStringLiteral("language.") + QLatin1String(values[i]));
        entries_[i]->setCheckable(true);
        group->addAction(entries_[i]);
    }
    // The names of the languages are the same in every language.
    entries_[1]->setText(QStringLiteral("English"));
    entries_[2]->setText(QStringLiteral("Español"));
    // triggered comes from a user's pick and not from setChecked, so the marks set in refresh do
    // not call choose again. An empty optional stands for following the system.
    connect(entries_[0], &QAction::triggered, this, [this] { choose(std::nullopt); });
    connect(entries_[1], &QAction::triggered, this, [this] { choose("en"); });
    connect(entries_[2], &QAction::triggered, this, [this] { choose("es"); });
    button_->setMenu(menu);

    watch(locale_);
    retranslate();
    refresh();
}

// The snack is looked up at the time of the pick, when the menu already sits in its window. The
// lambda moves language out, so it may run only once.
void LanguageMenu::choose(std::optional<std::string> language) {
    // The screens switch before the store is written; a store that cannot keep the choice is
    // told on the window's snack and the language stays chosen for this run.
    saveSetting(window()->findChild<SnackHost*>(QStringLiteral("snack")), [&] { locale_.choose(std::move(language)); });
}

void LanguageMenu::retranslate() {
    button_->setToolTip(tr("Language"));
    entries_[0]->setText(tr("Same as system"));
}

void LanguageMenu::refresh() {
    button_->setText(QString::fromStdString(locale_.code()).toUpper());
    // With no choice stored the first entry is marked, while the button still shows the code in
    // force.
    const auto& chosen = locale_.chosen();
    entries_[0]->setChecked(!chosen);
    entries_[1]->setChecked(chosen && canonicalLanguage(*chosen) == "en");
    entries_[2]->setChecked(chosen && canonicalLanguage(*chosen) == "es");
}

}  // namespace qz::app
