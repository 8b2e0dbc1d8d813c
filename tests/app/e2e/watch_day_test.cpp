// The upload controller driving the real core: a day with one card uploaded to moto_server with
// the credentials and report routes of the Varnex stand-in, the day closed, and the core ended
// by end of input when the application quits.

#include "qz_uploader_app/state/upload_controller.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/app_test.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QTimer>

namespace qz::app {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

bool hasLine(const UploadController& c, const std::string& start) {
    for (const auto& line : c.uploads().logLines())
        if (line.text.rfind(start, 0) == 0) return true;
    return false;
}

TEST(WatchDayE2E, FoundUploadedClosedAndEndedAtQuit) {
    test::app();
    standin::s3::MotoServer moto;
    moto.create_bucket("qz-ingest");
    standin::varnex::Server server({.token = "t0", .bucket = "qz-ingest"});
    server.start();
    qputenv("QZ_S3_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("QZ_STS_ENDPOINT", QByteArray::fromStdString(moto.endpoint()));
    qputenv("AWS_EC2_METADATA_DISABLED", "true");
    qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(test::builtProgram("qz-uploader-core").string()));

    qz::test::TempDir tmp;
    const auto day = tmp / "DAY01";
    qz::test::make_small_card(day, "A001");

    std::shared_ptr<AgentClient> client;
    UploadController controller({.agentFactory = [&]() -> QCoro::Task<std::shared_ptr<AgentClient>> {
        auto spawning = AgentClient::spawn();
        client = co_await spawning;
        co_return std::shared_ptr<AgentClient>(client);
    }});
    test::await(controller.setLanguage("en"));
    test::await(
        controller.uploads().startWatch({"DAY01", day.string(), {}}, server.url(), "t0", "p1", 8, std::nullopt, ""));
    ASSERT_EQ(controller.uploads().fatal(), std::nullopt);
    ASSERT_TRUE(controller.uploads().watch("DAY01")->running);

    ASSERT_TRUE(test::spinUntil([&] { return hasLine(controller, "Card A001 uploaded and verified."); },
                                std::chrono::seconds(60)));
    EXPECT_EQ(controller.uploads().watch("DAY01")->cards().front().status, CardStatus::done);
    // The card's final report follows its card_done event.
    ASSERT_TRUE(test::spinUntil([&] { return server.day_record("p1", "DAY01")["status"] == "queued"; },
                                std::chrono::seconds(60)));
    EXPECT_TRUE(hasLine(controller, "Found 1 card (")) << "the scan of the start";

    const DayCloseResult closed =
        test::await(controller.uploads().closeDay("DAY01", false, std::nullopt, "p1", server.url(), "t0"));
    EXPECT_TRUE(closed.queued());
    EXPECT_EQ(controller.uploads().logLines().back().text, "Closed: 1/1 cards verified, dailies queued.");

    // Quitting the application ends the core by end of input: it stops its watch and exits 0.
    QTimer::singleShot(0, &test::app(), &QCoreApplication::quit);
    QCoreApplication::exec();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->transport().exitCode(), 0);

    server.stop();
    moto.stop();
}

}  // namespace
}  // namespace qz::app
