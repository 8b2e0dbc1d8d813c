/*
 * The English message object: it overrides the messages of AppLocalizations and holds no state of
 * its own, so the single static instance in lookup can serve every caller through a const
 * reference.
 */
#pragma once

#include "qz_uploader_app/l10n/app_localizations.hpp"

namespace qz::app {

class AppLocalizationsEn : public AppLocalizations {
public:
    QString localeName() const override { return QStringLiteral("en"); }
    QString slateResultAudioEarly(const QString& clip, const QString& wav, int frames, const QString& seconds,
                                  const QString& rule) const override;
    QString slateResultAudioLate(const QString& clip, const QString& wav, int frames, const QString& seconds,
                                 const QString& rule) const override;
    QString precheckWarnTcPartial(int count, const QString& firstClip, const QString& lastClip) const override;
};

}  // namespace qz::app
