// app_localizations.hpp's usage example as the header shows it: a counted message in the screens' language, and a line
// in a given one.
#include "qz_uploader_app/l10n/app_localizations.hpp"

#include "qz_uploader_app/state/locale_service.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

#include <QLabel>

#include <functional>
#include <string>

namespace qz::app::examples::app_localizations {

void example(const LocaleService& locale, QLabel* label, UploadController& controller,
             const std::function<void(const std::string&)>& addLog) {
#include "qz_uploader_app/l10n/app_localizations.hpp.example"
}

}  // namespace qz::app::examples::app_localizations
