// The URL opener: https addresses and existing folders are handed to the launcher (never
// xdg-open here), everything else is refused with a log line and opens nothing.

#include "shell/url_opener.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace qz::shell {
namespace {

// Each row pairs the given text with the URL the launcher should receive; std::nullopt marks a
// refusal, which must still leave exactly one log line.
TEST(UrlOpener, OpensHttpsAndFoldersOnly) {
    app::test::app();
    QTemporaryDir dir;
    // The "#" is chosen because URL syntax starts a fragment there: a path read as plain URL text
    // would be cut to "a".
    const QString folder = dir.filePath("a#b");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = dir.filePath("run.desktop");
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement. The file has to exist, or its two rows would only repeat the missing path
    // case.
    QFile(program).open(QIODevice::WriteOnly);

    struct Row {
        std::string name, given;
        std::optional<QUrl> opened;
    };
    const std::vector<Row> rows = {
        {"https address", "https://varnex.example.com/releases?x=1", QUrl("https://varnex.example.com/releases?x=1")},
        {"folder with # in its name", folder.toStdString(), QUrl::fromLocalFile(folder)},
        {"file URL of a folder", QUrl::fromLocalFile(dir.path()).toString().toStdString(),
         QUrl::fromLocalFile(dir.path())},
        {"file URL of a file", QUrl::fromLocalFile(program).toString().toStdString(), std::nullopt},
        {"path of a file", program.toStdString(), std::nullopt},
        {"http address", "http://varnex.example.com/", std::nullopt},
        {"javascript", "javascript:alert(1)", std::nullopt},
        {"missing folder", dir.filePath("gone").toStdString(), std::nullopt},
        {"relative folder", "a#b", std::nullopt},
        {"https without a host", "https:///etc", std::nullopt},
        {"another host's file URL", "file://server/share", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<QUrl> launched;
        std::vector<std::string> logged;
        // The opener and both recorders are new for each row, so the counts below belong to one
        // address only.
        DesktopUrlOpener opener(
            [&](const QUrl& url) {
                launched.push_back(url);
                return true;
            },
            [&](const std::string& line) { logged.push_back(line); });
        const bool ok = app::test::await(opener.open(row.given));
        EXPECT_EQ(ok, row.opened.has_value());
        if (row.opened) {
            // The size is asserted before indexing, since launched[0] on an empty vector would be
            // undefined.
            ASSERT_EQ(launched.size(), 1u);
            EXPECT_EQ(launched[0], *row.opened);
            EXPECT_TRUE(logged.empty());
        } else {
            EXPECT_TRUE(launched.empty());
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find("Not opened"), std::string::npos);
        }
    }
    // The folder's name survives the trip: the launcher is given its path, "#" and all.
    EXPECT_EQ(openableUrl(folder.toStdString())->toLocalFile(), folder);
}

// The address is of an accepted kind, so the false result can only come from the launcher's own
// answer. That answer has to reach the caller and be logged once.
TEST(UrlOpener, ALauncherThatFailsIsNotASuccess) {
    app::test::app();
    std::vector<std::string> logged;
    DesktopUrlOpener opener([](const QUrl&) { return false; }, [&](const std::string& l) { logged.push_back(l); });
    EXPECT_FALSE(app::test::await(opener.open("https://varnex.example.com/")));
    ASSERT_EQ(logged.size(), 1u);
}

}  // namespace
}  // namespace qz::shell
