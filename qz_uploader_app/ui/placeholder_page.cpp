/*
 * Lays out one plain page whose kind, fixed at construction, picks its title and whether a step
 * indicator appears. The constructor creates the labels with empty text and fills them through
 * retranslate(), the one place that writes their wording, so the text of a label added here
 * belongs there too.
 */
#include "qz_uploader_app/ui/placeholder_page.hpp"

#include "qz_uploader_app/ui/language_menu.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qz::app {

PlaceholderPage::PlaceholderPage(Services& services, Kind kind, QWidget* parent) : View(parent), kind_(kind) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 18, 32, 24);
    layout->setSpacing(14);
    auto* bar = new QHBoxLayout;
    bar->addWidget(new Wordmark(22, this));
    bar->addStretch();
    bar->addWidget(new LanguageMenu(services.locale, this));
    layout->addLayout(bar);
    title_ = roleLabel(TextRole::headline, {}, this);
    title_->setObjectName(QStringLiteral("placeholder.title"));
    layout->addWidget(title_);
    // Setup shows step index 0 and LocalRun index 2. For Dashboard steps_ stays null, so code that
    // uses it later must check first.
    if (kind_ != Dashboard) {
        steps_ = new QzSteps(kind_ == Setup ? 0 : 2, this);
        layout->addWidget(steps_);
    }
    line_ = roleLabel(TextRole::smallBody, {}, this);
    layout->addWidget(line_);
    layout->addStretch();
    retranslate();
}

void PlaceholderPage::retranslate() {
    switch (kind_) {
        case Setup: title_->setText(tr("Set up a shoot day")); break;
        case Dashboard: title_->setText(tr("Uploads")); break;
        case LocalRun: title_->setText(tr("Local run")); break;
    }
    line_->setText(tr("This page is not in this version of QZ Ferrix yet."));
}

}  // namespace qz::app
