/*
 * Asks the update server for its manifest and keeps the version it names when that is newer than
 * the running one. start() runs a check and repeats it by timer; each check() awaits
 * fetchManifest() for the body, parses it, and ends with either error_ or update_ set before it
 * notifies. Inside fetchManifest() the reply's slots and the waiting coroutine share an Exchange,
 * which records why a request was aborted. dispose() closes the checker for good: it aborts the
 * running replies, which lets their waiting checks finish, and later fetches throw.
 */
#include "qz_uploader_app/state/update_checker.hpp"

#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/json_read.hpp"
#include "qz_uploader_app/core/varnex_api.hpp"
#include "qz_uploader_app/state/self_updater.hpp"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <array>
#include <charconv>

#ifndef QZ_APP_VERSION
#define QZ_APP_VERSION "0.2.38"
#endif
#ifndef QZ_UPDATE_URL
#define QZ_UPDATE_URL "https://updates.varnex.example.com"
#endif

namespace qz::app {

// Gives a reference into this object, so it must not outlive the update it was read from.
const std::string& AppUpdate::notesIn(const std::string& code) const {
    const auto it = notesByLanguage.find(code);
    return it != notesByLanguage.end() ? it->second : notes;
}
namespace {

// The first three numbers of a version; a part that is no whole number counts as 0.
std::array<long long, 3> versionNumbers(const std::string& version) {
    // Whatever follows the first "+" or "-" is ignored: "1.4.2-beta+7" is read as "1.4.2".
    const std::string kept = version.substr(0, version.find_first_of("+-"));
    std::array<long long, 3> numbers{0, 0, 0};
    std::size_t start = 0;
    // Missing parts keep their 0, so "1.4" gives 1, 4, 0, and a fourth part is never read. start
    // may equal the length, as after the dot of "1.", where substr still gives an empty part.
    for (std::size_t position = 0; position < numbers.size() && start <= kept.size(); ++position) {
        const std::size_t dot = kept.find('.', start);
        std::string part = kept.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto first = part.find_first_not_of(" \t\r\n\f\v");
        const auto last = part.find_last_not_of(" \t\r\n\f\v");
        part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
        long long value = 0;
        // The number must fill the whole part: "3rc" stops at the "r" and counts as 0, as does a
        // number too large for long long.
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        numbers[position] = !part.empty() && ec == std::errc() && end == part.data() + part.size() ? value : 0;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return numbers;
}

// Whole seconds are written as such: 15000 ms gives "15 s", while 1500 ms stays "1500 ms".
std::string describe(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

// Shared by pointer between the reply's slots and the waiting coroutine, so it lasts as long as
// either needs it. An abort shows itself only as a finished reply; the flags tell the causes
// apart.
struct Exchange {
    Completion<int> finished;
    bool timedOut = false;
    bool tooLarge = false;
    std::optional<std::string> refused;
};

// A manifest is a few lines of JSON: an answer past this is cut off, never held whole.
constexpr qint64 MAX_MANIFEST_BYTES = qint64(1) << 20;

}  // namespace

std::string appVersion() {
    // Read once: the installed app's marker, which an update replaces with the app itself.
    static const std::string version = installedVersion(ownExecutable()).value_or(QZ_APP_VERSION);
    return version;
}

std::string updateServer() {
    if (qEnvironmentVariableIsSet("QZ_UPDATE_URL")) return qEnvironmentVariable("QZ_UPDATE_URL").toStdString();
    return QZ_UPDATE_URL;
}

int compareVersions(const std::string& version, const std::string& current) {
    const auto a = versionNumbers(version);
    const auto b = versionNumbers(current);
    // The first part that differs decides, compared as a number: "0.10.0" is newer than "0.9.9"
    // because 10 > 9, though as text it would sort lower.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    return 0;
}

void guardRedirects(QNetworkReply* reply, std::function<void(std::string)> refused) {
    // Taken from the first address, before any redirect: a request that began with https must stay
    // on https at every hop, while one that began with http to a loopback host may move to https.
    const bool wasHttps = reply->url().scheme().compare("https", Qt::CaseInsensitive) == 0;
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, refused, wasHttps](const QUrl& to) {
        const std::string target = to.toString().toStdString();
        if (refusedAddress(target) || (wasHttps && to.scheme().compare("https", Qt::CaseInsensitive) != 0)) {
            refused(target);
            reply->abort();
            return;
        }
        // Under UserVerifiedRedirectPolicy Qt waits for this signal before it follows a redirect,
        // so the reply's manager must use that policy for the guard to decide anything. The
        // constructor sets it for the checker's own manager.
        emit reply->redirectAllowed();
    });
}

UpdateChecker::UpdateChecker(Options options, QObject* parent)
    : Observable(parent), options_(std::move(options)), network_(std::make_unique<QNetworkAccessManager>()) {
    if (options_.server.empty()) options_.server = updateServer();
    manifestAddress_ = withoutTrailingSlashes(options_.server) + "/ferrix/version.json";
    network_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

UpdateChecker::~UpdateChecker() {
    dispose();
    // A check may still hold a reply of the manager: both go once that has returned.
    if (network_) network_.release()->deleteLater();
}

void UpdateChecker::start() {
    // The task is not awaited: a QCoro task runs from the call itself and goes on alone after its
    // first wait. Its failure ends in error_, so nothing is lost by dropping it.
    check();
    if (timer_) timer_->deleteLater();
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { check(); });
    timer_->start(options_.period);
}

void UpdateChecker::dismiss() {
    dismissed_ = true;
    notify();
}

void UpdateChecker::dispose() {
    disposed_ = true;
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
    if (!network_) return;
    // The replies are children of their manager. Aborting one emits its finished signal, which
    // completes the Exchange that a check is waiting on.
    for (auto* reply : network_->findChildren<QNetworkReply*>())
        if (reply->isRunning()) reply->abort();
}

QCoro::Task<std::string> UpdateChecker::fetchManifest() {
    if (disposed_) throw std::runtime_error("the update check is closed");
    if (auto refused = refusedAddress(manifestAddress_)) throw std::runtime_error(*refused);
    QUrl url(QString::fromStdString(manifestAddress_));
    QUrlQuery query(url);
    const std::int64_t now = options_.nowMs ? options_.nowMs() : QDateTime::currentMSecsSinceEpoch();
    // The changing value gives each request a new address, so a cache keyed by address cannot
    // answer with an earlier manifest.
    query.addQueryItem("t", QString::number(now));
    url.setQuery(query);
    QNetworkRequest request(url);
    // Zero turns off Qt's own transfer timeout, which starts again whenever bytes arrive. The
    // limit timer below bounds the whole exchange instead, however slowly the answer trickles in.
    request.setTransferTimeout(0);
    QNetworkReply* reply = network_->get(request);

    const auto exchange = std::make_shared<Exchange>();
    guardRedirects(reply, [exchange](std::string target) { exchange->refused = addressRefusal(target); });
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, reply, [reply, exchange] {
        exchange->timedOut = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, exchange](qint64 received, qint64) {
        // An answer of exactly 1048576 bytes still passes. The flag keeps a further progress
        // signal from aborting a second time.
        if (received <= MAX_MANIFEST_BYTES || exchange->tooLarge) return;
        exchange->tooLarge = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, reply, [reply, exchange, limit] {
        limit->stop();
        exchange->finished.complete(0);
        reply->deleteLater();
    });
    limit->start(options_.timeout);
    co_await exchange->finished;

    // The causes of an abort are tested before the status: a reply cut off midway can already
    // carry status 200, and its partial body would otherwise be returned as a manifest.
    if (exchange->refused) throw std::runtime_error(*exchange->refused);
    if (exchange->tooLarge) throw std::runtime_error(manifestAddress_ + ": answer larger than 1 MiB");
    if (exchange->timedOut)
        throw std::runtime_error("the update server did not answer within " + describe(options_.timeout));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means that no HTTP answer came at all, for example when the connection failed;
    // Qt's error text is then the best account of it.
    if (!status.isValid()) throw std::runtime_error(reply->errorString().toStdString());
    if (status.toInt() != 200) throw std::runtime_error("Exception: HTTP " + std::to_string(status.toInt()));
    co_return reply->readAll().toStdString();
}

QCoro::Task<std::optional<AppUpdate>> UpdateChecker::check(bool manual) {
    QPointer<UpdateChecker> self(this);
    error_.reset();
    if (manual) dismissed_ = false;
    notify();

    auto fetch = fetchManifest();
    const auto body = co_await attempt<std::string>(fetch);
    if (!self) co_return std::nullopt;
    std::optional<std::string> failure;
    std::optional<AppUpdate> found;
    if (!body) {
        failure = body.message();
    } else {
        Json manifest;
        try {
            manifest = json::parse(*body.value);
        } catch (const std::exception&) {
            failure = "the manifest is not valid JSON";
        }
        if (!failure && !manifest.is_object()) failure = "the manifest is not a JSON object";
        if (!failure) {
            AppUpdate update{
                json::text(manifest, "version"), json::text(manifest, "url"), {}, json::text(manifest, "sha256")};
            if (const Json* notes = json::given(manifest, "notes"); notes && notes->is_object()) {
                for (const auto& [code, text] : notes->items())
                    if (text.is_string()) update.notesByLanguage[code] = text.get<std::string>();
                const auto en = update.notesByLanguage.find("en");
                // English first, otherwise the first code in the map's sorted order: with "es" and
                // "de" given, notes holds the "de" text. Entries that are not text were skipped
                // above.
                if (en != update.notesByLanguage.end())
                    update.notes = en->second;
                else if (!update.notesByLanguage.empty())
                    update.notes = update.notesByLanguage.begin()->second;
            } else {
                update.notes = json::text(manifest, "notes");
            }
            // An archive that could be swapped on its way here is no update.
            if (!update.version.empty() && !update.url.empty() && !refusedAddress(update.url) &&
                compareVersions(update.version, options_.currentVersion) > 0)
                found = std::move(update);
        }
    }
    if (failure) {
        error_ = std::move(failure);
        notify();
        co_return std::nullopt;
    }
    // A successful check replaces the earlier result even with none, so a version the manifest no
    // longer offers disappears. The failure branch above returns before this and leaves update_
    // alone.
    update_ = found;
    notify();
    co_return found;
}

}  // namespace qz::app
