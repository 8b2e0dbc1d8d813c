/*
 * Hands each English message to the shared builders of the base class with the code "en", for
 * which translated returns the source text without opening the catalogue. The early and late
 * methods differ only in the flag they pass.
 */
#include "qz_uploader_app/l10n/app_localizations_en.hpp"

namespace qz::app {

QString AppLocalizationsEn::slateResultAudioEarly(const QString& clip, const QString& wav, int frames,
                                                  const QString& seconds, const QString& rule) const {
    return slateResult("en", false, clip, wav, frames, seconds, rule);
}

QString AppLocalizationsEn::slateResultAudioLate(const QString& clip, const QString& wav, int frames,
                                                 const QString& seconds, const QString& rule) const {
    return slateResult("en", true, clip, wav, frames, seconds, rule);
}

QString AppLocalizationsEn::precheckWarnTcPartial(int count, const QString& firstClip, const QString& lastClip) const {
    return tcPartial("en", count, firstClip, lastClip);
}

}  // namespace qz::app
