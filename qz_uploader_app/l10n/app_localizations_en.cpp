#include "qz_uploader_app/l10n/app_localizations_en.hpp"

namespace qz::app {
namespace {

QString slateResult(const QString& clip, const QString& wav, const QString& lead, int frames, const QString& seconds,
                    const QString& rule) {
    const QString count = frames == 1 ? QStringLiteral("1 frame") : QString::number(frames) + QStringLiteral(" frames");
    return QStringLiteral("  ") + clip + QStringLiteral(" ↔ ") + wav + lead + count + QStringLiteral(" (") + seconds +
           QStringLiteral(" s) → rule ") + rule;
}

}  // namespace

QString AppLocalizationsEn::slateResultAudioEarly(const QString& clip, const QString& wav, int frames,
                                                  const QString& seconds, const QString& rule) const {
    return slateResult(clip, wav, QStringLiteral(": audio early by "), frames, seconds, rule);
}

QString AppLocalizationsEn::slateResultAudioLate(const QString& clip, const QString& wav, int frames,
                                                 const QString& seconds, const QString& rule) const {
    return slateResult(clip, wav, QStringLiteral(": audio late by "), frames, seconds, rule);
}

QString AppLocalizationsEn::precheckWarnTcPartial(int count, const QString& firstClip, const QString& lastClip) const {
    const QString tail = QStringLiteral(" with a timecode that is not time of day (") + firstClip +
                         QStringLiteral(" … ") + lastClip + QStringLiteral("): the jam was lost for part of the day.");
    return plural(count, QStringLiteral("1 clip") + tail, QString::number(count) + QStringLiteral(" clips") + tail);
}

}  // namespace qz::app
