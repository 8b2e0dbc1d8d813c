#pragma once
// App's one dark look: the named colours every screen uses with the same meaning, the text
// roles, and the theme (a palette and one style sheet made from those colours) that the
// application frame installs once.
//
//   registerFonts();
//   applyTheme(*qApp);
//   label->setFont(roleFont(TextRole::headline));
//   label->setStyleSheet(colourRule(colours::muted));

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;

namespace qz::app {

namespace colours {
inline constexpr QRgb accentCyan = 0xFF94DCE4;  //!< in progress, running, current, selected
inline constexpr QRgb okGreen = 0xFF5DD39E;     //!< done, verified, delivered, in sync
inline constexpr QRgb amber = 0xFFF2B950;       //!< needs a look
inline constexpr QRgb errorRed = 0xFFF26B6B;    //!< failed, blocking
inline constexpr QRgb muted = 0xFF86ADB4;       //!< secondary text, idle states
inline constexpr QRgb dim = 0xFF52808A;         //!< hints, pending, empty values
inline constexpr QRgb warmOrange = 0xFFE7620C;  //!< the secondary accent
inline constexpr QRgb text = 0xFFE8F8F9;        //!< primary text
inline constexpr QRgb ink = 0xFF051518;         //!< on cyan; the canvas
inline constexpr QRgb surface = 0xFF0C2226;
inline constexpr QRgb line = 0xFF0F3338;      //!< outlines, dividers, tracks, menus
inline constexpr QRgb hairline = 0x3D94DCE4;  //!< borders of fields, panels, chips
}  // namespace colours

enum class TextRole { body, smallBody, headline, largeTitle, mediumTitle, smallLabel, mono };

//! Family names as the theme asks for them. "FunnelDisplay" is not on this system: Inter at
//! semi-bold stands in for it.
inline const char* const kBodyFamily = "Inter";
inline const char* const kMonoFamily = "PT Mono";

//! Adds the faces of Inter and PT Mono from the system's font folders to the application's
//! font database (once; later calls do nothing). Missing files are skipped.
void registerFonts();

//! The font of a role (family, size in logical pixels, weight, letter spacing).
QFont roleFont(TextRole role);
//! The colour a role's text is drawn in.
QColor roleColour(TextRole role);

//! The palette of the dark scheme: canvas in ink, text in the text colour, highlights in cyan.
QPalette qzPalette();
//! The one style sheet of the controls (buttons, fields, check boxes, radios, menus, dialogs,
//! progress bars), made from the named colours.
QString qzStyleSheet();
//! Installs the palette, the style sheet and the body font on the application.
void applyTheme(QApplication& app);

//! "#AARRGGBB"-free CSS colour of a value: "rgba(r, g, b, a)".
QString cssColour(QRgb colour);
//! "color: …;" for a label's own style sheet.
QString colourRule(QRgb colour);

}  // namespace qz::app
