/*
 * Turns the named colours and text roles into what Qt draws with: a font and a colour for a role,
 * a palette, and one long style sheet string. applyTheme() builds the palette, the body font and
 * the sheet and hands them to the application. The colour helpers write a QRgb as style sheet
 * text, both for that sheet and for widgets with a sheet of their own. Nothing here calls
 * registerFonts(), so the caller has to do that itself.
 */
#include "qz_uploader_app/ui/theme.hpp"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>

namespace qz::app {

// The work sits in the initialiser of a function-local static, which C++ runs on the first call
// alone, even when threads race for it. A font file that appears after that call is not picked up.
// QFontDatabase needs the application object, so call this once it exists.
void registerFonts() {
    static const bool done = [] {
        const char* const files[] = {
            "/usr/share/fonts/opentype/inter/Inter-Regular.otf",
            "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf",
            "/usr/share/fonts/opentype/inter/Inter-Bold.otf",
            "/usr/share/fonts/truetype/paratype/PTM55F.ttf",
        };
        // The id that addApplicationFont() returns is ignored, so a file that exists but cannot be
        // loaded is passed over as quietly as a missing one.
        for (const char* file : files)
            if (QFile::exists(QString::fromLatin1(file))) QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        return true;
    }();
    (void)done;
}

QFont roleFont(TextRole role) {
    QFont font(QString::fromLatin1(kBodyFamily));
    auto set = [&](double px, QFont::Weight weight, double spacing) {
        // Pixel sizes are whole numbers in QFont: 13.5 rounds to 14, so body text is 14 px high
        // while mono stays at 13.
        font.setPixelSize(qRound(px));
        font.setWeight(weight);
        // The spacing is in pixels, added between letters: -0.3 draws the headline together, 0.8
        // opens up the small label. Zero leaves the font's own spacing untouched.
        if (spacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    };
    switch (role) {
        case TextRole::body: set(13.5, QFont::Normal, 0); break;
        case TextRole::smallBody: set(12, QFont::Normal, 0); break;
        case TextRole::headline: set(28, QFont::DemiBold, -0.3); break;
        case TextRole::largeTitle: set(20, QFont::DemiBold, 0); break;
        case TextRole::mediumTitle: set(15, QFont::DemiBold, 0); break;
        case TextRole::smallLabel: set(11, QFont::DemiBold, 0.8); break;
        case TextRole::mono:
            font.setFamily(QString::fromLatin1(kMonoFamily));
            // The hint steers Qt to another fixed-width family when the named one cannot be found.
            font.setStyleHint(QFont::Monospace);
            set(13, QFont::Normal, 0);
            break;
    }
    return font;
}

// Roles without a case of their own fall to the primary text colour, and so would a role added to
// the enum later, without a compiler warning.
QColor roleColour(TextRole role) {
    switch (role) {
        case TextRole::smallBody:
        case TextRole::smallLabel: return QColor::fromRgba(colours::muted);
        default: return QColor::fromRgba(colours::text);
    }
}

// setColor() without a group writes the active, inactive and disabled groups together. The
// disabled entries therefore have to come last: set earlier, they would be overwritten by the
// general ones.
QPalette qzPalette() {
    QPalette p;
    const QColor ink = QColor::fromRgba(colours::ink);
    const QColor text = QColor::fromRgba(colours::text);
    const QColor surface = QColor::fromRgba(colours::surface);
    const QColor line = QColor::fromRgba(colours::line);
    const QColor cyan = QColor::fromRgba(colours::accentCyan);
    p.setColor(QPalette::Window, ink);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, surface);
    p.setColor(QPalette::AlternateBase, line);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, QColor::fromRgba(colours::dim));
    p.setColor(QPalette::Button, surface);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, cyan);
    // The highlight is a light cyan, so selected text turns to the dark ink to stay readable.
    p.setColor(QPalette::HighlightedText, ink);
    p.setColor(QPalette::ToolTipBase, line);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Link, cyan);
    p.setColor(QPalette::Mid, line);
    p.setColor(QPalette::Dark, ink);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgba(colours::dim));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor::fromRgba(colours::dim));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgba(colours::dim));
    return p;
}

// Alpha keeps the 0 to 255 scale, which Qt style sheets accept, rather than the 0 to 1 of web CSS.
// The hairline value 0x3D94DCE4 becomes "rgba(148, 220, 228, 61)".
QString cssColour(QRgb c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)).arg(qAlpha(c));
}

// The rule has no selector, so it applies to the widget it is set on and to that widget's
// children. The muted colour gives "color: rgba(134, 173, 180, 255);".
QString colourRule(QRgb colour) {
    return QStringLiteral("color: %1;").arg(cssColour(colour));
}

// Each block numbers its markers afresh from %1, matching the order of its own arg() list, so a
// new colour in a block means checking that block's numbers. Rules that match on the "kind"
// property are evaluated when a widget is polished: set the property before the widget is shown,
// or polish it again afterwards.
QString qzStyleSheet() {
    const auto c = [](QRgb v) { return cssColour(v); };
    // The red, green and blue of the ink colour with alpha 0x99 (153 of 255, or 60%), so that
    // fields and indicators let the backdrop through. The numbers are written out, so a change to
    // the ink constant must be repeated here.
    const auto translucentInk = cssColour(qRgba(0x05, 0x15, 0x18, 0x99));
    QString s;
    // Pages are transparent so that the backdrop shows through every one of them.
    // Text colours come from the palette (the text colour, or a role's own), so that a label
    // needs no style sheet of its own.
    s += QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget, QStackedWidget { background: transparent; }\n");
    // Filled buttons (the default kind), outlined and text buttons by their "kind" property.
    s += QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 8px 18px;"
             " font-family: Inter; font-size: 14px; font-weight: 600; }\n"
             "QPushButton:disabled { background: %3; color: %4; }\n"
             "QPushButton[kind=\"outlined\"] { background: transparent; color: %5; border: 1px solid %3; }\n"
             "QPushButton[kind=\"text\"] { background: transparent; color: %1; padding: 4px 8px; }\n"
             "QPushButton[kind=\"text\"]:disabled { color: %4; }\n")
             .arg(c(colours::accentCyan), c(colours::ink), c(colours::line), c(colours::dim), c(colours::text));
    // A checkable outlined button (a segment of a selector) is selected in accent cyan, and
    // stays told apart while it is disabled.
    s += QStringLiteral(
             "QPushButton[kind=\"outlined\"]:checked { background: %1; color: %2; border: 1px solid %1; }\n"
             "QPushButton[kind=\"outlined\"]:checked:disabled { background: %3; color: %2; border: 1px solid %3; }\n")
             .arg(c(colours::accentCyan), c(colours::ink), cssColour(qRgba(0x94, 0xDC, 0xE4, 0x66)));
    // Focus changes the border's colour but not its width of 1 px, so the text does not shift when
    // the field gains focus.
    s += QStringLiteral(
             "QLineEdit { background: %1; border: 1px solid %2; border-radius: 8px; padding: 8px 10px;"
             " color: %3; selection-background-color: %4; selection-color: %5; }\n"
             "QLineEdit:focus { border: 1px solid %4; }\n")
             .arg(translucentInk, c(colours::hairline), c(colours::text), c(colours::accentCyan), c(colours::ink));
    // Corners of 8 px round the 16 px radio indicator into a disc, where 4 px leave the check box
    // a soft square. The marks are resource files, which must be built into the program.
    s += QStringLiteral(
             "QCheckBox, QRadioButton { spacing: 8px; }\n"
             "QCheckBox::indicator, QRadioButton::indicator { width: 16px; height: 16px; border: 1px solid %1;"
             " background: %2; }\n"
             "QCheckBox::indicator { border-radius: 4px; }\n"
             "QRadioButton::indicator { border-radius: 8px; }\n"
             "QCheckBox::indicator:checked, QRadioButton::indicator:checked { background: %3; border: 1px solid %3; }\n"
             "QCheckBox::indicator:checked { image: url(:/qz/assets/icons/check.svg); }\n"
             "QRadioButton::indicator:checked { image: url(:/qz/assets/icons/radio_dot.svg); }\n")
             .arg(c(colours::hairline), translucentInk, c(colours::accentCyan));
    // The last rule removes the small arrow that Qt adds to a tool button with a menu, along with
    // the width it takes.
    s += QStringLiteral(
             "QMenu { background: %1; border: 1px solid %2; padding: 4px; }\n"
             "QMenu::item { padding: 6px 18px 6px 24px; color: %3; }\n"
             "QMenu::item:selected { background: %4; color: %5; }\n"
             "QToolTip { background: %1; color: %3; border: 1px solid %2; }\n"
             "QToolButton { background: transparent; border: none; color: %6; }\n"
             "QToolButton::menu-indicator { image: none; width: 0; }\n")
             .arg(c(colours::line), c(colours::hairline), c(colours::text), c(colours::accentCyan), c(colours::ink),
                  c(colours::muted));
    // The 2 px corners are half the greatest height of 4 px, which gives the bar round ends.
    s += QStringLiteral(
             "QProgressBar { background: %1; border: none; border-radius: 2px; max-height: 4px; text-align: center; }\n"
             "QProgressBar::chunk { background: %2; border-radius: 2px; }\n")
             .arg(c(colours::line), c(colours::accentCyan));
    // Scroll bars: a slim dim thumb on no track, brighter under the pointer and while
    // dragged; no arrow buttons.
    s += QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0; border: none; }\n"
             "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0 2px 2px 2px; border: none; }\n"
             "QScrollBar::handle { background: %1; border-radius: 4px; }\n"
             "QScrollBar::handle:vertical { min-height: 28px; }\n"
             "QScrollBar::handle:horizontal { min-width: 28px; }\n"
             "QScrollBar::handle:hover { background: %2; }\n"
             "QScrollBar::handle:pressed { background: %3; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
             .arg(c(colours::dim), c(colours::muted), c(colours::accentCyan));
    // Dialogs: a near-opaque dark teal card with a hairline border.
    s += QStringLiteral("QFrame#dialog { background: %1; border: 1px solid %2; border-radius: 14px; }\n")
             .arg(cssColour(qRgba(0x0C, 0x22, 0x26, 0xF2)), c(colours::hairline));
    s += QStringLiteral("QFrame[kind=\"rule\"] { background: %1; border: none; }\n").arg(c(colours::hairline));
    return s;
}

// Each call replaces the application's earlier setting, so applying the theme again does not pile
// up rules.
void applyTheme(QApplication& app) {
    app.setPalette(qzPalette());
    app.setFont(roleFont(TextRole::body));
    // For the properties it names, the sheet wins over the palette and the font: push buttons get
    // its 14 px semi-bold text, not the body font.
    app.setStyleSheet(qzStyleSheet());
}

}  // namespace qz::app
