// The upload controller's day checks against the real core over its pipes: a generated day (an
// MHL v1 card of ffmpeg clips with timecodes beside a WAV whose time reference covers the
// first clip) on a disk under a volumes root, the Varnex stand-in as the second reader. The
// replies reach the screens as App's models, each within its command's limit.

#include "qz_uploader_app/state/upload_controller.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/app_test.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qz::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

// Reads in binary mode so the string holds the file's bytes exactly as they are on disk, which the
// card's hashes depend on. A path that cannot be opened gives an empty string instead of an error.
std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class AppDayChecksE2E : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        // FAIL() returns from SetUp, and gtest then skips the test body but still runs TearDown,
        // with controller still null.
        if (!qz::test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
        // Two clips by ffmpeg, then the card's MHL v1 over their bytes.
        const fs::path made = tmp / "made";
        qz::test::make_clip(made / "A001C001.mov",
                            {.frames = 48, .timecode = "10:00:00:00", .width = 32, .height = 32});
        qz::test::make_clip(made / "A001C002.mov",
                            {.frames = 48, .timecode = "11:00:00:00", .width = 32, .height = 32});
        qz::test::make_card(
            day, "A001",
            {{"A001C001.mov", bytesOf(made / "A001C001.mov")}, {"A001C002.mov", bytesOf(made / "A001C002.mov")}});
        // The time reference counts samples since midnight: (36000 - 1) * 48000 = 1727952000,
        // which at 48000 samples a second is 09:59:59. Four seconds of sound reach 10:00:03, past
        // the start of the first clip at 10:00:00 and its 48 frames, while the clip at 11:00:00
        // stays outside. The product is computed as int before the cast and fits; a start later
        // than about 12:25:39 would overflow, so the cast would have to come first.
        qz::test::write_wav(
            day / "SOUND" / "T01.WAV",
            {.bext = qz::test::Bext{.description = qz::test::bext_description("12", "1"),
                                    .origination_date = "2025-03-14",
                                    .origination_time = "10:00:00",
                                    .time_reference = static_cast<std::uint64_t>((10 * 3600 - 1) * 48000)},
             .ixml = qz::test::ixml_text("12", "1"),
             .seconds = 4});
        // A folder with the same day name on a second disk, left empty. The review is expected to
        // report this disk among the other volumes.
        fs::create_directories(tmp / "vol" / "DISK_B" / "DAY05");
        fs::create_directories(tmp / "home");
        // The variables are set before the controller can spawn a core, because a child process
        // receives a copy of the environment when it starts. Changing them later would not reach a
        // core that is already running.
        qputenv("HOME", QByteArray::fromStdString((tmp / "home").string()));
        qputenv("QZ_VOLUMES_ROOT", QByteArray::fromStdString((tmp / "vol").string()));
        qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(test::builtProgram("qz-uploader-core").string()));
        server.start();
        // The canned review that the first test expects back: its summary, and one finding of
        // severity warn.
        server.set_review({{"summary", "revisado"},
                           {"findings", Json::array({{{"severity", "warn"}, {"text", "x"}}})},
                           {"blocking", false}});
        // The factory keeps a second reference to the client it hands over, so a test can send
        // commands to the same core process as the controller. The pointer is null until the
        // factory has finished, so a direct call needs an awaited controller call that started the
        // core before it.
        controller = std::make_unique<UploadController>(
            UploadController::Options{.agentFactory = [this]() -> QCoro::Task<std::shared_ptr<AgentClient>> {
                auto spawning = AgentClient::spawn();
                client = co_await spawning;
                co_return std::shared_ptr<AgentClient>(client);
            }});
        test::await(controller->setLanguage("en"));
    }
    void TearDown() override {
        // The controller is null when SetUp stopped early, for instance without ffmpeg. Its
        // shutdown is awaited while the server is still up and the variables are still set.
        if (controller) test::await(controller->shutdown());
        server.stop();
        qunsetenv("QZ_VOLUMES_ROOT");
        qunsetenv("QZ_UPLOADER_CORE");
        if (home) qputenv("HOME", *home);
    }

    // Evaluated when the fixture is constructed, before SetUp points HOME at the temporary folder.
    // An empty optional records that HOME was not set, which an empty QByteArray could not tell
    // apart from a HOME set to nothing.
    std::optional<QByteArray> home = qEnvironmentVariableIsSet("HOME") ? std::optional(qgetenv("HOME")) : std::nullopt;
    qz::test::TempDir tmp;
    fs::path day = tmp / "vol" / "DISK_A" / "DAY05";
    standin::varnex::Server server{{.token = "tok"}};
    std::shared_ptr<AgentClient> client;
    std::unique_ptr<UploadController> controller;
};

TEST_F(AppDayChecksE2E, ScanPrecheckScenesNamesAndReview) {
    const std::vector<std::string> folders = {day.string()};
    const DayScan scan = test::await(controller->scanFolders(folders));
    // Fatal on a mismatch, because the next line indexes the first card.
    ASSERT_EQ(scan.cameraCards().size(), 1u);
    EXPECT_EQ(scan.cameraCards()[0].name, "A001");
    EXPECT_GT(scan.cardsBytes(), 0);
    EXPECT_EQ(scan.group("sound").count(), 1u);
    // The groups as the core's own reply lists them.
    const Json raw = test::await(client->call("scan", {{"offload", day.string()}}));
    // Collects the group names from the raw reply and from the model, in the order each one yields
    // them. Comparing the vectors therefore checks the order as well as the names. Entries of the
    // reply that are not objects are left out, since they are not groups.
    std::vector<std::string> replyOrder, modelOrder;
    for (const auto& [name, value] : raw["groups"].items())
        if (value.is_object()) replyOrder.push_back(name);
    for (const auto& [name, group] : scan.groups) modelOrder.push_back(name);
    EXPECT_EQ(modelOrder, replyOrder);
    // Two empty lists would also compare equal, so one known group is required.
    EXPECT_THAT(modelOrder, Contains("sound"));

    const DayPrecheck precheck = test::await(controller->precheckFolders(folders));
    EXPECT_EQ(precheck.clips, 2);
    EXPECT_EQ(precheck.wavs, 1);
    // One of the two clips is fully covered: the sound runs from 09:59:59 to 10:00:03, so A001C001
    // falls inside it and A001C002, an hour later, has none.
    EXPECT_EQ(precheck.full, 1u) << "the WAV covers the first clip";
    EXPECT_THAT(precheck.uncovered, ElementsAre("A001C002"));

    const auto undecided = test::await(controller->sceneCheck(folders, "DAY05", std::nullopt));
    // This loop passes on an empty list, so it checks the form of the items and not that there are
    // any. The names below must exist before their form is checked.
    for (const auto& item : undecided) EXPECT_TRUE(item.is_object());
    const auto names = test::await(controller->previewNames(folders, "DAY05", std::nullopt, std::nullopt));
    ASSERT_FALSE(names.empty());
    for (const auto& item : names) EXPECT_TRUE(item.contains("clip")) << item.dump();

    const auto review = test::await(controller->reviewBeforeProcess({"DAY05", day.string(), {}}, "DISK", "p1",
                                                                    server.url(), "tok", std::nullopt, std::nullopt));
    // DISK_B is listed because SetUp made a DAY05 folder there. DISK_A, which holds the day under
    // review, must not appear.
    EXPECT_THAT(review.otherVolumes, ElementsAre("DISK_B"));
    ASSERT_TRUE(review.review);
    EXPECT_EQ(review.review->summary, "revisado");
    ASSERT_EQ(review.review->findings.size(), 1u);
    EXPECT_EQ(review.review->findings[0].severity, "warn");
    EXPECT_EQ(controller->uploads().fatal(), std::nullopt);
}

TEST_F(AppDayChecksE2E, TheAssistantShowsItsToolTrailThenTheAnswer) {
    server.add_assistant_turn(Json::array(
        {{{"type", "text"}, {"text", "Miro el clip."}},
         {{"type", "tool_use"}, {"id", "t1"}, {"name", "clip_detail"}, {"input", {{"clip", "A001C001"}}}}}));
    server.add_assistant_turn(Json::array({{{"type", "text"}, {"text", "T01.WAV covers it whole."}}}));
    const std::vector<std::string> folders = {day.string()};
    test::await(controller->assistant().warmAgent(folders, "p1", "DAY05"));
    std::vector<std::string> trails;
    // Connected before the question is asked, since the trail is empty again once askAgent
    // returns. A value is recorded when it differs from the last one, so repeated signals with the
    // same trail add one entry.
    QObject::connect(&controller->assistant(), &Observable::changed, [&] {
        if (trails.empty() || trails.back() != controller->assistant().agentTrail())
            trails.push_back(controller->assistant().agentTrail());
    });
    test::await(controller->assistant().askAgent(folders, "p1", "DAY05", "Does A001C001 have sound?", server.url(),
                                                 "tok", "en"));
    EXPECT_THAT(trails, Contains("clip_detail")) << "the trail while the question ran";
    EXPECT_EQ(controller->assistant().agentTrail(), "");
    // The question and the answer make two messages, so the answer is at index 1. The text that
    // came with the tool call does not become a message of its own.
    ASSERT_EQ(controller->assistant().chat().size(), 2u);
    const AgentMessage& answer = controller->assistant().chat()[1];
    EXPECT_FALSE(answer.error) << answer.text;
    EXPECT_EQ(answer.text, "T01.WAV covers it whole.");
    EXPECT_THAT(answer.tools, ElementsAre("clip_detail"));
    const auto bodies = server.assistant_bodies("p1", "DAY05");
    // One request for each scripted turn: the question, then the tool's result.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["lang"], "en");
    EXPECT_EQ(bodies[0]["model"], "deep");
}

}  // namespace
}  // namespace qz::app
