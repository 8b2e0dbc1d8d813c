#pragma once
// App's view of its newer published versions: the manifest `version.json` on the update
// server, fetched at start-up, every six hours and when the operator asks, and the newer
// version it names kept for the update banner (installing it is SelfUpdater's job).
//
//   UpdateChecker checker;                   // the build's server, or QZ_UPDATE_URL
//   checker.start();                         // one check now, then every 21600 s
//   connect(&checker, &Observable::changed, banner, [&] { if (checker.update()) show(); });
//   auto manual = checker.check(true);       // clears a dismissal first
//
// Updates come only over TLS: the manifest carries the archive's address and its digest
// together, so a manifest address that is neither https nor plain http to a loopback host
// fails the check, and an archive address of that kind is no update. Nothing fails outward:
// a failed check keeps the earlier update and leaves its text in `error`.

#include "qz_uploader_app/core/observable.hpp"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace qz::app {

//! App's own version: the installed app's marker when this process runs from one
//! (installedVersion), else the build constant ("0.2.38" unless the build sets another).
std::string appVersion();

//! The update server's address: QZ_UPDATE_URL when set, else the build's.
std::string updateServer();

//! Compares a published version with `current` (App's own by default): positive when it is
//! newer, 0 when equal, negative when older. Only the first three numbers before a "+" or "-"
//! count; a part that is not a whole number counts as 0 ("v1.0" is 0.0.0).
int compareVersions(const std::string& version, const std::string& current = appVersion());

//! One published update. `notes` and `sha256` may be empty.
struct AppUpdate {
    std::string version;
    std::string url;
    std::string notes;
    std::string sha256;
    //! Notes given one per language (`notes` as an object of language code → text, as the
    //! assistant's texts are); `notes` then holds the English one, or the first.
    std::map<std::string, std::string> notesByLanguage;
    bool operator==(const AppUpdate&) const = default;
    //! The notes in the language of `code` ("en", "es") when they come per language, else `notes`.
    const std::string& notesIn(const std::string& code) const;
};

//! Lets the reply follow a redirect only where a request may go (https, or plain http to a
//! loopback host) and never from https down to http; a refused one aborts the reply and the
//! address it led to is handed to `refused`.
void guardRedirects(QNetworkReply* reply, std::function<void(std::string)> refused);

class UpdateChecker : public Observable {
    Q_OBJECT
public:
    struct Options {
        //! Empty: updateServer(). The manifest lies at this address + "/ferrix/version.json".
        std::string server;
        std::string currentVersion = appVersion();
        //! The whole manifest exchange.
        std::chrono::milliseconds timeout{15'000};
        std::chrono::milliseconds period{std::chrono::hours(6)};
        //! Milliseconds since the Unix epoch for the `t` parameter; empty: the system clock.
        std::function<std::int64_t()> nowMs;
    };

    explicit UpdateChecker(Options options, QObject* parent = nullptr);
    explicit UpdateChecker(QObject* parent = nullptr) : UpdateChecker(Options{}, parent) {}
    ~UpdateChecker() override;

    const std::string& currentVersion() const { return options_.currentVersion; }
    const std::string& manifestAddress() const { return manifestAddress_; }
    //! The newer version of the last successful check.
    const std::optional<AppUpdate>& update() const { return update_; }
    bool dismissed() const { return dismissed_; }
    //! The last check's failure, until the next check begins.
    const std::optional<std::string>& error() const { return error_; }

    //! A check now (not awaited) and the periodic timer, replacing a running one.
    void start();
    //! Fetches the manifest; the update found, or nullopt (none newer, or the check failed).
    //! `manual` clears the dismissal first.
    QCoro::Task<std::optional<AppUpdate>> check(bool manual = false);
    //! Hides the banner until the next manual check.
    void dismiss();
    //! Stops the timer and cuts a running check short; later checks fail at once.
    void dispose();

private:
    QCoro::Task<std::string> fetchManifest();

    Options options_;
    std::string manifestAddress_;
    std::unique_ptr<QNetworkAccessManager> network_;
    QTimer* timer_ = nullptr;
    std::optional<AppUpdate> update_;
    bool dismissed_ = false;
    std::optional<std::string> error_;
    bool disposed_ = false;
};

}  // namespace qz::app
