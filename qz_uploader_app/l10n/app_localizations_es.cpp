/*
 * Hands each Spanish message to the shared builders of the base class with the code "es", which
 * sends translated to the catalogue; a text without an entry there comes out in English, its
 * values filled in just the same.
 */
#include "qz_uploader_app/l10n/app_localizations_es.hpp"

namespace qz::app {

QString AppLocalizationsEs::slateResultAudioEarly(const QString& clip, const QString& wav, int frames,
                                                  const QString& seconds, const QString& rule) const {
    return slateResult("es", false, clip, wav, frames, seconds, rule);
}

QString AppLocalizationsEs::slateResultAudioLate(const QString& clip, const QString& wav, int frames,
                                                 const QString& seconds, const QString& rule) const {
    return slateResult("es", true, clip, wav, frames, seconds, rule);
}

QString AppLocalizationsEs::precheckWarnTcPartial(int count, const QString& firstClip, const QString& lastClip) const {
    return tcPartial("es", count, firstClip, lastClip);
}

}  // namespace qz::app
