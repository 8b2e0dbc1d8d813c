#include "qz_uploader_app/l10n/app_localizations_es.hpp"

namespace qz::app {
namespace {

QString slateResult(const QString& clip, const QString& wav, const QString& lead, int frames, const QString& seconds,
                    const QString& rule) {
    const QString count =
        frames == 1 ? QStringLiteral("1 cuadro") : QString::number(frames) + QStringLiteral(" cuadros");
    return QStringLiteral("  ") + clip + QStringLiteral(" ↔ ") + wav + lead + count + QStringLiteral(" (") + seconds +
           QStringLiteral(" s) → regla ") + rule;
}

}  // namespace

QString AppLocalizationsEs::slateResultAudioEarly(const QString& clip, const QString& wav, int frames,
                                                  const QString& seconds, const QString& rule) const {
    return slateResult(clip, wav, QStringLiteral(": audio adelantado por "), frames, seconds, rule);
}

QString AppLocalizationsEs::slateResultAudioLate(const QString& clip, const QString& wav, int frames,
                                                 const QString& seconds, const QString& rule) const {
    return slateResult(clip, wav, QStringLiteral(": audio con retraso de "), frames, seconds, rule);
}

QString AppLocalizationsEs::precheckWarnTcPartial(int count, const QString& firstClip, const QString& lastClip) const {
    const QString tail = QStringLiteral(" con un timecode que no es hora del día (") + firstClip +
                         QStringLiteral(" … ") + lastClip +
                         QStringLiteral("): se perdió el jam durante parte de la jornada.");
    return plural(count, QStringLiteral("1 clip") + tail, QString::number(count) + QStringLiteral(" clips") + tail);
}

}  // namespace qz::app
