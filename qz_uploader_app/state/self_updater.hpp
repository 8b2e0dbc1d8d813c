#pragma once
// Replaces the installed app with a published update: downloads its archive (SHA-256 taken as
// the bytes arrive, off the GUI thread), checks length and digest, unpacks it next to the
// installed app with libarchive's safe extraction (on a worker), refuses it when any of its
// links, followed through the others, leads out of the new app, and writes a shell script
// that swaps the two folders once this process has ended and starts the new app.
//
//   SelfUpdater updater;
//   if (!updater.installed()) co_return;     // offer the manual download only
//   auto run = updater.run(update);
//   if (const auto script = co_await run) { co_await controller.shutdown(); updater.restart(*script); }
//
// The install layout: one folder the user can write, holding bin/qz-ferrix and the marker
// "qz-ferrix.version"; the archive holds one such folder at its top. Phases, progress and
// failure change together and notify; a failure is a kind the banner words in App's language
// inside its own sentence (its English fragment is the message). Everything but the file work
// runs on the GUI thread.

#include "qz_uploader_app/core/app_error.hpp"
#include "qz_uploader_app/core/observable.hpp"
#include "qz_uploader_app/state/update_checker.hpp"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QNetworkAccessManager;

namespace qz::app {

enum class SelfUpdatePhase { idle, downloading, installing, restarting, failed };

//! What stopped an update: a kind the banner words in App's language, and the detail that
//! fills the kinds naming something (a reason, an address, a status, a member of the archive).
struct SelfUpdateFailure {
    enum class Kind {
        notInstalled,      //!< this copy does not run from an installed app
        insecureAddress,   //!< only https addresses are used: {detail}
        noPermission,      //!< no permission to replace the app ({detail})
        notPublished,      //!< the download does not match the published build
        stopped,           //!< the update was stopped
        stalled,           //!< download failed (no data for {detail})
        httpStatus,        //!< download failed (HTTP {detail})
        cutShort,          //!< the download was cut short
        network,           //!< download failed ({detail})
        unpack,            //!< the download could not be unpacked ({detail})
        linkOutside,       //!< the download could not be unpacked (the link "{detail}" leads outside the app)
        absoluteMember,    //!< the download could not be unpacked (the member "{detail}" has an absolute name)
        oddMember,         //!< ... (the member "{detail}" is not a file, a folder or a link)
        noApp,             //!< the download has no app inside
        incomplete,        //!< the downloaded app is incomplete
        scriptNotStarted,  //!< the swap script could not be started
        other,             //!< {detail}
    };
    Kind kind = Kind::other;
    std::string detail;

    //! The English fragment above: the updater's message and its log.
    std::string text() const;
    bool operator==(const SelfUpdateFailure&) const = default;
};

//! The updater's own failure; its text is the failure's English fragment.
class SelfUpdateException : public AppError {
public:
    explicit SelfUpdateException(SelfUpdateFailure failure) : AppError(failure.text()), failure_(std::move(failure)) {}
    SelfUpdateException(SelfUpdateFailure::Kind kind, std::string detail = {})
        : SelfUpdateException(SelfUpdateFailure{kind, std::move(detail)}) {}
    const SelfUpdateFailure& failure() const { return failure_; }

private:
    SelfUpdateFailure failure_;
};

//! The marker file at the top of an installed app, holding its version.
inline constexpr const char* kVersionMarker = "qz-ferrix.version";

//! The installed app the executable belongs to: the folder above it when the executable's
//! folder is named "bin" and that folder's parent holds the marker; else nullopt.
std::optional<std::string> appBundleOf(const std::string& executable);

//! The version the marker of the installed app the executable belongs to holds (its text
//! without surrounding blanks, when that reads as a version: numbers separated by "." with an
//! optional "+" or "-" suffix); nullopt outside an installed app or for a marker that does not
//! read so. What was installed says which version runs, whatever the build constant says.
std::optional<std::string> installedVersion(const std::string& executable);

//! The running program's resolved path.
std::string ownExecutable();

//! nullopt when this process may create and remove entries in `folder`; else the system's
//! reason ("Permission denied").
std::optional<std::string> writeRefusal(const std::string& folder);

//! The text in single quotes for the shell, each single quote inside written as '\''.
std::string shellQuoted(const std::string& text);

//! What the swap script does beyond the paths.
struct SwapOptions {
    int waitCount = 200;  //!< checks 0.3 s apart for the app's end before giving up
    //! The program started after the swap; empty: the app's own "$APP/bin/qz-ferrix".
    std::string relaunch;
};

//! The POSIX script that waits for process `pid` to end, moves `app` to "{app}.old", `staged`
//! to `app` (putting the old one back if that fails), removes the leftovers and starts the app
//! in a session of its own. Waiting in vain removes the staged copy and starts nothing.
std::string swapScript(const std::string& app, std::int64_t pid, const std::string& staged,
                       const SwapOptions& options = {});

class SelfUpdater : public Observable {
    Q_OBJECT
public:
    struct Options {
        //! Empty: the running program's resolved path.
        std::string executable;
        //! A download that receives nothing for this long fails.
        std::chrono::milliseconds stallLimit{60'000};
        //! Downloaded bytes waiting for the writer past which the download pauses.
        std::size_t writeQueue = 32 << 20;
        //! The process the script waits for; 0: this one.
        std::int64_t processId = 0;
        SwapOptions swap;
        //! Ends the app after the script has started; empty: the application's event loop is
        //! left with status 0.
        std::function<void(int)> exit;
    };

    explicit SelfUpdater(Options options, QObject* parent = nullptr);
    explicit SelfUpdater(QObject* parent = nullptr) : SelfUpdater(Options{}, parent) {}
    ~SelfUpdater() override;

    SelfUpdatePhase phase() const { return phase_; }
    //! 0 to 1 while downloading with a known length; else nullopt.
    const std::optional<double>& progress() const { return progress_; }
    //! The failure's English fragment while failed.
    std::optional<std::string> message() const { return failure_ ? std::optional(failure_->text()) : std::nullopt; }
    //! Why the last attempt failed, while failed.
    const std::optional<SelfUpdateFailure>& failure() const { return failure_; }
    const std::optional<std::string>& stagedApp() const { return staged_; }
    //! The installed app this process runs from (appBundleOf of the executable).
    std::optional<std::string> installed() const;

    //! Prepares the update: the swap script's path once the new app is staged; nullopt when an
    //! update is already under way or this one failed (the phase then says why).
    QCoro::Task<std::optional<std::string>> run(AppUpdate update);
    //! Starts the script detached and ends the app (Options::exit). A script that cannot be
    //! started drops the staged app and fails instead.
    void restart(const std::string& script);
    //! Drops the staged app (its folder deleted, failures ignored) and returns to idle.
    void cancelRestart();
    //! Cuts a running download short.
    void dispose();
    //! A failure belongs to the update that failed: once the update on offer is another one
    //! (another version, or none), the phase is idle again.
    void forgetFailureOtherThan(const std::optional<AppUpdate>& current);

private:
    void set(SelfUpdatePhase phase, std::optional<double> progress = std::nullopt,
             std::optional<SelfUpdateFailure> failure = std::nullopt);
    QCoro::Task<std::string> prepare(AppUpdate update);
    QCoro::Task<> download(const AppUpdate& update, const std::string& target);
    QCoro::Task<std::string> stage(const std::string& archive, const std::string& app);

    Options options_;
    std::unique_ptr<QNetworkAccessManager> network_;
    SelfUpdatePhase phase_ = SelfUpdatePhase::idle;
    std::optional<double> progress_;
    std::optional<SelfUpdateFailure> failure_;
    std::optional<std::string> staged_;
    //! The update of the last run (the one a failure is about).
    std::optional<AppUpdate> failedUpdate_;
    bool disposed_ = false;
};

}  // namespace qz::app
