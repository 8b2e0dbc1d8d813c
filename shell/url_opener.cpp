/*
 * Decides whether a text may be opened and, if so, passes it to a launcher: open() asks
 * openableUrl() first, and bare paths and file URLs both end in folderUrl(), so a plain file is
 * refused however it is written.
 */
#include "shell/url_opener.hpp"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace qz::shell {
namespace {

std::optional<QUrl> folderUrl(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) return std::nullopt;
    const QFileInfo info(path);
    if (!info.exists() || !info.isDir()) return std::nullopt;
    return QUrl::fromLocalFile(QDir::cleanPath(info.absoluteFilePath()));
}

}  // namespace

std::optional<QUrl> openableUrl(const std::string& text) {
    const QString given = QString::fromStdString(text).trimmed();
    // Settled before QUrl parses anything: a path such as "/media/DAY#1" would otherwise be cut at
    // the "#".
    if (given.startsWith(QLatin1Char('/'))) return folderUrl(given);
    const QUrl url(given, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") && !url.host().isEmpty()) return url;
    if (scheme == QLatin1String("file") && (url.host().isEmpty() || url.host() == QLatin1String("localhost")) &&
        !url.hasQuery() && !url.hasFragment())
        return folderUrl(url.toLocalFile());
    return std::nullopt;
}

DesktopUrlOpener::DesktopUrlOpener(Launcher launcher, Log log) : launcher_(std::move(launcher)), log_(std::move(log)) {
    // Both callables are filled in here because open() calls them unchecked, and calling an empty
    // std::function throws.
    if (!launcher_) launcher_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!log_) log_ = [](const std::string& line) { qWarning().noquote() << QString::fromStdString(line); };
}

QCoro::Task<bool> DesktopUrlOpener::open(std::string url) {
    const auto target = openableUrl(url);
    if (!target) {
        // What follows a "?" may be a signature: the line keeps the address without it.
        log_("Not opened (only https addresses and existing folders are opened): " + url.substr(0, url.find('?')));
        co_return false;
    }
    if (!launcher_(*target)) {
        log_("Nothing could open " + target->toString().toStdString());
        co_return false;
    }
    co_return true;
}

}  // namespace qz::shell
