// The dashboard over the real core: two watched days of one card each upload to moto_server with
// the credentials and report routes of the Varnex stand-in, their rows end "Done" with full
// bars, and closing one through its dialog shows the green banner.

#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/ui/dashboard_page.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/page_rig.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/stall_proxy.hpp"
#include "tests/support/support.hpp"

#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

namespace qz::app {
namespace {

TEST(DashboardThroughTheCore, TwoDaysUploadedAndOneClosed) {
    test::uiApp();
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    qputenv("QZ_S3_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("QZ_STS_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("AWS_EC2_METADATA_DISABLED", "true");
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(test::builtProgram("qz-uploader-core").string()));

    qz::test::TempDir tmp;
    for (const char* day : {"DAY01", "DAY02"}) qz::test::make_small_card(tmp / day, std::string("A00") + day[4]);

    test::PageRig rig({.server = true, .serverConfig = {.token = "t0", .bucket = "qz-ingest"}, .signIn = true});
    auto& server = rig.server;
    auto& controller = rig.controller;
    Session& session = *rig.session;
    ASSERT_EQ(session.status(), SessionStatus::signedIn);
    rig.settings->saveProject("p1", "Feature");
    {
        QzUploaderApp frame(*rig.services);
        frame.resize(1200, 900);
        frame.show();
        test::await(controller.setLanguage("en"));
        const std::string token = session.token().value_or("");
        for (const char* day : {"DAY01", "DAY02"})
            test::await(controller.uploads().startWatch({day, (tmp / day).string(), {}}, server.url(), token, "p1", 8,
                                                        std::nullopt, ""));
        ASSERT_EQ(controller.uploads().fatal(), std::nullopt);
        ASSERT_TRUE(test::spinUntil([&] { return frame.root()->kind() == PageKind::dashboard; }));
        auto* page = test::find<DashboardPage>(&frame, "page.dashboard");

        const std::pair<const char*, const char*> cards[] = {{"day.DAY01", "card.A001"}, {"day.DAY02", "card.A002"}};
        ASSERT_TRUE(test::spinUntil(
            [&] {
                for (const auto& [day, card] : cards) {
                    auto* panel = page->findChild<QWidget*>(QLatin1String(day));
                    auto* row = panel ? panel->findChild<QWidget*>(QLatin1String(card)) : nullptr;
                    if (!row || test::find<StatusChip>(row, "card.chip")->label() != "Done") return false;
                }
                return true;
            },
            std::chrono::seconds(240)));
        for (const auto& [day, card] : cards) {
            QWidget* row = test::find<QWidget>(test::find<QWidget>(page, day), card);
            EXPECT_EQ(test::find<QProgressBar>(row, "card.bar")->value(), 1000) << card;
        }
        // The server has the card's report once the core sent it after card_done.
        ASSERT_TRUE(test::spinUntil([&] { return server.day_record("p1", "DAY01")["status"] == "queued"; },
                                    std::chrono::seconds(60)));

        QWidget* panel = test::find<QWidget>(page, "day.DAY01");
        QTest::mouseClick(test::find<QPushButton>(panel, "day.close"), Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] { return frame.dialogs()->current() != nullptr; }));
        QTest::mouseClick(test::find<QPushButton>(frame.dialogs()->current(), "dialog.confirm"), Qt::LeftButton);
        ASSERT_TRUE(
            test::spinUntil([&] { return !controller.uploads().watch("DAY01")->running; }, std::chrono::seconds(60)));
        auto* banner = test::find<QLabel>(panel, "day.banner.text");
        EXPECT_TRUE(test::spinUntil([&] { return banner->isVisible(); }));
        EXPECT_TRUE(banner->text().contains(" 1/1 cards verified")) << banner->text().toStdString();
        EXPECT_TRUE(controller.uploads().watch("DAY02")->running);
    }
    test::await(controller.shutdown());
    server.stop();
    moto.stop();
}

TEST(DashboardThroughTheCore, ANetworkCutUnderACapShowsNoRateAndTheRateComesBack) {
    // One large clip under a 50 Mbps cap, sent to moto_server through a relay that stops
    // forwarding: the row loses its rate and time left, reads "sin avance desde hace 15 s" with
    // one line in the log, and "no progress for 15 s" in English; the relay forwards again and
    // the row shows the cap's rate again; the card ends done. The clip takes about 30 s at the
    // cap, so that on a loaded machine, which sees the first rate and cuts the line late, what is
    // left after the line comes back still lasts well past the 5 s window the row counts its
    // rate over.
    test::uiApp();
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    qz::test::StallProxy relay(moto.port());
    qputenv("QZ_S3_ENDPOINT", QByteArray::fromStdString(relay.url()));
    qputenv("QZ_STS_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("AWS_EC2_METADATA_DISABLED", "true");
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(test::builtProgram("qz-uploader-core").string()));

    qz::test::TempDir tmp;
    std::vector<qz::test::Clip> clips;
    clips.push_back({"A001C001.mov", std::string(192'000'000, 'x')});
    qz::test::make_card(tmp / "DAY01", "A001", clips);
    clips.clear();

    test::PageRig rig({.server = true, .serverConfig = {.token = "t0", .bucket = "qz-ingest"}, .signIn = true});
    auto& controller = rig.controller;
    rig.settings->saveProject("p1", "Feature");
    {
        QzUploaderApp frame(*rig.services);
        frame.resize(1200, 900);
        frame.show();
        rig.locale->choose("es");
        test::await(controller.uploads().startWatch({"DAY01", (tmp / "DAY01").string(), {}}, rig.server.url(),
                                                    rig.session->token().value_or(""), "p1", 8, "6.25MB/s", ""));
        ASSERT_EQ(controller.uploads().fatal(), std::nullopt);
        ASSERT_TRUE(test::spinUntil([&] { return frame.root()->kind() == PageKind::dashboard; }));
        auto* page = test::find<DashboardPage>(&frame, "page.dashboard");
        const auto row = [&]() -> QWidget* {
            auto* panel = page->findChild<QWidget*>(QStringLiteral("day.DAY01"));
            return panel ? panel->findChild<QWidget*>(QStringLiteral("card.A001")) : nullptr;
        };
        const auto detail = [&] {
            QWidget* r = row();
            return r ? test::find<ElidedLabel>(r, "card.detail")->fullText() : QString();
        };
        const auto uploading = [&] {
            QWidget* r = row();
            return r && controller.uploads().watch("DAY01")->cards().front().status == CardStatus::uploading;
        };
        // The rate the row shows, in Mbps; 0 without one.
        const auto mbps = [&] {
            const auto m = QRegularExpression(QStringLiteral(" · (\\d+) Mbps")).match(detail());
            return m.hasMatch() ? m.captured(1).toInt() : 0;
        };
        const auto nearTheCap = [&] { return uploading() && mbps() >= 45 && mbps() <= 55; };
        // What the row and the log said, for a failure's message.
        const auto story = [&] {
            std::string out = detail().toStdString();
            const auto& card = controller.uploads().watch("DAY01")->cards().front();
            out += " (" + std::to_string(card.doneBytes) + " of " + std::to_string(card.totalBytes) + " bytes)";
            for (const LogLine& line : controller.uploads().logLines()) out += "\n  " + line.text;
            return out;
        };
        ASSERT_TRUE(test::spinUntil(nearTheCap, std::chrono::seconds(90))) << detail().toStdString();
        EXPECT_TRUE(detail().contains(QStringLiteral(" · faltan "))) << detail().toStdString();

        relay.hold();
        ASSERT_TRUE(test::spinUntil([&] { return mbps() == 0; }, std::chrono::seconds(60))) << detail().toStdString();
        EXPECT_FALSE(detail().contains(QStringLiteral("faltan"))) << "no time left without a rate";
        // Every text the row shows on the way, for a failure's message.
        std::string seen;
        const auto stalled = [&] {
            const QString now = detail();
            const auto& card = controller.uploads().watch("DAY01")->cards().front();
            const std::string line = now.toStdString() + " [" + std::to_string(card.stalledFor) + " s still, " +
                                     std::to_string(card.doneBytes) + " bytes]\n";
            if (!seen.ends_with(line)) seen += line;
            return now == QStringLiteral("0/1 archivos · sin avance desde hace 15 s");
        };
        ASSERT_TRUE(test::spinUntil(stalled, std::chrono::seconds(60))) << seen << story();
        const auto& lines = controller.uploads().logLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const LogLine& l) {
                                    return l.error && l.text == "Tarjeta A001: sin avance desde hace 15 s.";
                                }),
                  1);
        rig.locale->choose("en");
        ASSERT_TRUE(test::spinUntil([&] {
            return detail().startsWith(QStringLiteral("0/1 files · no progress for "));
        })) << detail().toStdString();

        relay.release();
        ASSERT_TRUE(test::spinUntil(nearTheCap, std::chrono::seconds(60))) << story();
        EXPECT_TRUE(detail().contains(QStringLiteral(" left"))) << detail().toStdString();
        ASSERT_TRUE(test::spinUntil([&] { return test::find<StatusChip>(row(), "card.chip")->label() == "Done"; },
                                    std::chrono::seconds(120)))
            << detail().toStdString();
    }
    test::await(controller.shutdown());
    rig.server.stop();
    moto.stop();
}

}  // namespace
}  // namespace qz::app
