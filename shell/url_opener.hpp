#pragma once
// The URL opener plugin. It opens https addresses and folders that exist, and nothing else:
// handing the desktop's opener a file: address of a program or a .desktop file may run it.
// Folders are opened by their path as QUrl::fromLocalFile makes it, so "#" or "?" in a name
// stay part of the name. A refused address opens nothing and leaves one log line.
//
//   DesktopUrlOpener opener;                     // QDesktopServices::openUrl
//   co_await opener.open("https://varnex.example.com/releases");
//   co_await opener.open("/media/dit/OFFLOAD/DAY03");

#include "qz_uploader_app/core/platform.hpp"

#include <QUrl>

#include <functional>
#include <optional>

namespace qz::shell {

//! The address to hand the desktop for `text`, or nullopt when it is refused: an https URL
//! with a host; an absolute path, or a file: URL, of an existing folder.
std::optional<QUrl> openableUrl(const std::string& text);

class DesktopUrlOpener : public app::UrlOpener {
public:
    using Launcher = std::function<bool(const QUrl&)>;
    using Log = std::function<void(const std::string&)>;
    //! Empty launcher: QDesktopServices::openUrl; empty log: qWarning.
    explicit DesktopUrlOpener(Launcher launcher = {}, Log log = {});
    //! False when the address is refused or the launcher could not open it.
    QCoro::Task<bool> open(std::string url) override;

private:
    Launcher launcher_;
    Log log_;
};

}  // namespace qz::shell
