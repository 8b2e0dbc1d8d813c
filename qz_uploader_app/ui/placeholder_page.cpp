#include "qz_uploader_app/ui/placeholder_page.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace qz::app {

PlaceholderPage::PlaceholderPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("placeholderPage"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("QZ Ferrix"), this);
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title, 0, Qt::AlignCenter);
}

}  // namespace qz::app
