#pragma once
// The strip above every page that announces a newer published version, installs it in place
// (or offers the manual download), follows the download, installation and restart and shows a
// failed attempt; and the manual check the setup page and the dashboard offer.
//
//   auto* banner = new UpdateBanner(services);          // makes the SelfUpdater on first build
//   frame->bannerSlot()->layout()->addWidget(banner);
//   checkForUpdates(services);                          // the menu's "Check for updates"
//
// The banner has no state of its own: it shows the update check, the updater and the upload
// controller, and takes no space while there is nothing to show. Object names: "banner",
// "banner.message", "banner.ring", "banner.action", "banner.close".

#include "qz_uploader_app/state/self_updater.hpp"
#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"

#include <QCoroTask>

class QLabel;
class QPushButton;

namespace qz::app {

class UpdateBanner : public View {
    Q_OBJECT
public:
    //! `updater`: the self-update to drive; null: the banner makes its own, which lives as long
    //! as the banner.
    explicit UpdateBanner(Services& services, SelfUpdater* updater = nullptr, QWidget* parent = nullptr);

    SelfUpdater& updater() { return *updater_; }
    //! The message as the operator reads it (before it is cut to two lines).
    const QString& messageText() const { return text_; }

protected:
    void refresh() override;
    void retranslate() override { refresh(); }
    void resizeEvent(QResizeEvent* event) override;

private:
    void act();
    void fitMessage();

    Services& services_;
    SelfUpdater* updater_;
    QString text_;
    QWidget* bar_;
    QLabel* icon_;
    QLabel* message_;
    QWidget* ring_;
    QPushButton* action_;
    QPushButton* close_;
};

//! Why an update failed, as the banner's sentence holds it, in App's language.
QString failureText(const SelfUpdateFailure& failure);

//! True while a watch runs or the local run is running: the app must not restart then.
bool workRunning(const UploadController& controller);

//! Installs the update: runs the updater; drops the staged app when work started meanwhile;
//! otherwise ends the core and restarts into the new version.
QCoro::Task<> installUpdate(Services& services, SelfUpdater& updater, AppUpdate update);

//! The manual check: clears the dismissal and checks; when nothing newer is found, a short
//! notice says the app is the latest version or why the check failed.
QCoro::Task<> checkForUpdates(Services& services);

}  // namespace qz::app
