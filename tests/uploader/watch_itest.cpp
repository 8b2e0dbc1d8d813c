// A shoot day end to end in one process: the watch rules find the finished cards and the loose
// files of a day folder, the uploader verifies and uploads them to moto_server, and the reports
// are written, stored and posted to the Varnex stand-in, which then lets the day close.

#include "qz_uploader/watch.hpp"

#include "base/json.hpp"
#include "qz_uploader/credentials.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/report.hpp"
#include "qz_uploader/transfer.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace qz::uploader::watch_itest {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Given to both the server and the provider, so the two ends agree on it.
constexpr const char* TOKEN = "day-token-SECRET";
// Built from the same project and day, p1 and DAY03, that the provider and the report lookups use.
// It ends in a slash because keys() cuts exactly this length off each key, leaving names such as
// "A001/A001C001.mxf".
constexpr const char* PREFIX = "projects/p1/ocf/DAY03/";

std::string xxh64(const fs::path& file) {
    return hashing::file_hashes(file, {"xxh64"}).at("xxh64");
}

// The clips of a card, each a few bytes of its own.
std::vector<fs::path> clips(const fs::path& root, const std::vector<std::string>& names) {
    // The text holds the clip's own name, so two clips of different names have different contents
    // and hashes, and a mix-up would show in verification.
    std::vector<fs::path> out;
    for (const auto& name : names) out.push_back(test::write_file(root / name, "media of " + name));
    return out;
}

// Writes a card with its ASC MHL manifest in an ascmhl folder inside the card. The clips go to
// disk first, because the size and hash of each entry are read back from the finished file.
void asc_card(const fs::path& root, const std::vector<std::string>& names) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n<hashes>\n";
    for (const auto& file : clips(root, names))
        xml += fmt::format("  <hash><path size=\"{}\">{}</path><xxh64 action=\"original\">{}</xxh64></hash>\n",
                           fs::file_size(file), file.lexically_relative(root).string(), xxh64(file));
    test::write_file(root / "ascmhl" / "0001_card_2026-09-21_141320.mhl", xml + "</hashes>\n</hashlist>\n");
}

// An MHL v1 manifest named after the card and written beside it, its paths starting with the
// card's name, as some offload tools do.
void v1_card_beside(const fs::path& root, const std::vector<std::string>& names) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    // The card's name has to lead each path, because the manifest lies one folder above the clips:
    // "B001/sub/B001C002.mov" is found from CAM_B.
    const auto card = root.filename().string();
    for (const auto& file : clips(root, names))
        xml += fmt::format("  <hash><file>{}/{}</file><size>{}</size><xxhash64be>{}</xxhash64be></hash>\n", card,
                           file.lexically_relative(root).string(), fs::file_size(file), xxh64(file));
    test::write_file(root.parent_path() / (card + "_2026-09-21.mhl"), xml + "</hashlist>\n");
}

// An MHL v1 manifest in the card's root.
void v1_card(const fs::path& root, const std::vector<std::string>& names) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    // The hash here is md5, where the other two cards carry xxh64 values, so verification runs
    // with more than one algorithm in the same day.
    for (const auto& file : clips(root, names))
        xml += fmt::format("  <hash><file>{}</file><size>{}</size><md5>{}</md5></hash>\n",
                           file.lexically_relative(root).string(), fs::file_size(file),
                           hashing::file_hashes(file, {"md5"}).at("md5"));
    test::write_file(root / (root.filename().string() + ".mhl"), xml + "</hashlist>\n");
}

// Lists what the bucket holds for the day, with the prefix taken off. A set makes the comparison
// independent of listing order, and one list call is enough because the fifteen objects expected
// here fit in a single page.
std::set<std::string> keys(s3::Client& client, const std::string& bucket) {
    std::set<std::string> out;
    for (const auto& object : client.list_objects_v2({.bucket = bucket, .prefix = PREFIX}).contents)
        out.insert(object.key.substr(std::string(PREFIX).size()));
    return out;
}

// Three cards, each with its manifest in a different place or format, and three loose files go
// through the same handlers. The checks then run outward: what the handlers were given, what
// storage holds, what the reports say, and last the closing of the day.
TEST(DayEndToEnd, WatchUploadReportAndClose) {
    standin::s3::MotoServer moto;
    // The bucket has the same name as the one given to the server below and the one the checks
    // read from, so all of them must change together.
    moto.create_bucket("qz-ingest");
    ::setenv("QZ_S3_ENDPOINT", moto.endpoint().c_str(), 1);
    standin::varnex::Server server({.token = TOKEN, .bucket = "qz-ingest"});
    server.start();

    test::TempDir dir;
    const auto day = dir / "DAY03";
    asc_card(day / "CAM_A" / "A001", {"A001C001.mxf", "A001C002.mxf"});
    v1_card_beside(day / "CAM_B" / "B001", {"B001C001.mov", "sub/B001C002.mov"});
    v1_card(day / "SOUND" / "ROLL01", {"T001.wav", "T002.wav"});
    test::write_file(day / "LUT" / "show.cube", "LUT_3D_SIZE 2\n");
    test::write_file(day / "CDL" / "A001C001.cdl", "<ColorDecisionList/>\n");
    // Lies loose in the day but is not a kind that counts as material, so it must be missing both
    // from the materials list and from storage.
    test::write_file(day / "old_dailies.mov", "left behind");

    auto provider = std::make_shared<VarnexProvider>(server.url(), TOKEN, "p1", "DAY03");
    // One State is shared by the uploader, the watch and the reports. The watch can only leave out
    // finished cards because the handler below writes their status into this same object.
    auto shared_state = std::make_shared<state::State>(day);
    auto& state = *shared_state;
    test::CapturedLog log;
    transfer::Uploader uploader(provider, shared_state, {.log = log.sink()});
    // The uploader's own client also delivers the reports and reads them back in the checks, so
    // everything looks at one storage.
    const auto client = uploader.client();

    // The agent's card and materials steps, in their order.
    std::vector<std::string> handled;
    const auto on_card = [&](const mhl::MHLManifest& manifest) {
        handled.push_back(manifest.card_name());
        const auto creds = provider->current();
        // The started report goes out before the upload, and the server is asked for it at once:
        // the final report later takes its place under the same card name, so in_progress could
        // not be seen afterwards.
        EXPECT_TRUE(report::post_report(report::build_started_report(manifest, creds), creds).accepted());
        EXPECT_EQ(server.last_report("p1", "DAY03", manifest.card_name()).value()["summary"]["in_progress"], true);
        const auto result = uploader.process_card(manifest);
        // The final report needs the result and the state as process_card left them, so it is
        // built only after the upload has returned.
        const auto sent = report::deliver_report(report::build_report(manifest, result, state, creds), state, creds,
                                                 *client, {.log = log.sink()});
        EXPECT_FALSE(sent.unsent) << manifest.card_name();
        // Only a fully successful card becomes done, which keeps it out of the second pass. An
        // incomplete one would be offered again and show up twice in handled.
        state.set_card(result.card, result.ok() ? state::CardStatus::done : state::CardStatus::incomplete,
                       sent.path.string());
    };
    std::vector<std::vector<std::string>> materials;
    const auto on_materials = [&](const std::vector<std::string>& files) {
        materials.push_back(files);
        const auto creds = provider->current();
        // The files come as paths relative to the day folder, so the folder is passed along with
        // them. No started report is sent for materials.
        const auto result = uploader.process_materials(day, files);
        const auto sent = report::deliver_report(report::build_materials_report(result, state, creds), state, creds,
                                                 *client, {.log = log.sink()});
        EXPECT_FALSE(sent.unsent);
    };

    // The offload finished a while ago by the watch's clock; two passes, the second idle.
    test::FakeClock clock(base::system_clock().now() + 5min);
    // Sleeping moves the fake clock instead of waiting, so the interval between the passes costs
    // no real time.
    test::FakeSleeper sleeper(&clock);
    // The stop function is asked before each pass and counts up as it answers: 0 and 1 let a pass
    // run, 2 ends the loop.
    int passes = 0;
    watch::watch(day, state, on_card,
                 {.materials = on_materials,
                  .log = log.sink(),
                  .stop = [&] { return passes++ == 2; },
                  .clock = &clock,
                  .sleeper = &sleeper});

    // The cards come in path order (CAM_A, CAM_B, SOUND), and each only once although two passes
    // ran.
    EXPECT_THAT(handled, ElementsAre("A001", "B001", "ROLL01"));
    EXPECT_THAT(materials, ElementsAre(ElementsAre("CDL/A001C001.cdl", "LUT/show.cube")));
    // This line is logged by a pass that finds nothing to do, so it shows that the second pass ran
    // and was idle.
    EXPECT_TRUE(log.contains("No new cards. Waiting."));

    // Storage: every clip, each card's manifest files, the materials and the four reports.
    EXPECT_EQ(keys(*client, "qz-ingest"),
              (std::set<std::string>{
                  "A001/A001C001.mxf", "A001/A001C002.mxf", "A001/ascmhl/0001_card_2026-09-21_141320.mhl",
                  "B001/B001C001.mov", "B001/sub/B001C002.mov", "B001/B001_2026-09-21.mhl", "ROLL01/T001.wav",
                  "ROLL01/T002.wav", "ROLL01/ROLL01.mhl", "_materiales/CDL/A001C001.cdl", "_materiales/LUT/show.cube",
                  "_reports/A001.json", "_reports/B001.json", "_reports/ROLL01.json", "_reports/_materiales.json"}));
    // Reads one object back whole, so that the check covers content and not just the key.
    EXPECT_EQ(client->get_object({.bucket = "qz-ingest", .key = std::string(PREFIX) + "B001/B001C001.mov"}).body,
              "media of B001C001.mov");

    // Disk, storage and server hold the same final reports; the materials one is not posted.
    const auto posted = server.reports("p1", "DAY03");
    EXPECT_EQ(posted.size(), 3u);
    // The materials report goes through the same disk and storage checks as the cards, then leaves
    // the loop early because the server has no copy of it.
    for (const std::string card : {"A001", "B001", "ROLL01", "_materiales"}) {
        SCOPED_TRACE(card);
        const auto path = state.dir() / "reports" / (card + ".json");
        const auto on_disk = base::read_json_file(path);
        EXPECT_EQ(on_disk["summary"]["ok"], true);
        // The stored text must equal the local report parsed and dumped again, so a difference in
        // formatting fails here as well as one in content.
        EXPECT_EQ(
            client->get_object({.bucket = "qz-ingest", .key = std::string(PREFIX) + "_reports/" + card + ".json"}).body,
            base::dump_json(on_disk));
        if (card == "_materiales") {
            EXPECT_EQ(on_disk["summary"]["files"], 2);
            EXPECT_FALSE(posted.contains(card));
            continue;
        }
        EXPECT_EQ(posted.at(card), on_disk);
        // Both clips of each card must have matched the hash in their manifest, whichever
        // algorithm it used.
        EXPECT_EQ(on_disk["summary"]["verified"], 2);
        EXPECT_EQ(on_disk["files"].size(), 2u);
        EXPECT_EQ(state.card_status(card), state::CardStatus::done);
    }
    // The source names where the manifest was found: the ascmhl folder for an ASC card, the file
    // itself for a version 1 manifest.
    EXPECT_EQ(base::read_json_file(state.dir() / "reports" / "A001.json")["manifest"],
              (Json{{"format", "ascmhl"}, {"source", "ascmhl"}}));
    EXPECT_EQ(base::read_json_file(state.dir() / "reports" / "B001.json")["manifest"],
              (Json{{"format", "mhl1"}, {"source", "B001_2026-09-21.mhl"}}));
    // A report left in the unsent list would mean that a delivery failed although the handlers
    // went on.
    EXPECT_THAT(report::unsent_reports(state), IsEmpty());

    // Closing comes after all reports are in. The count is three, not four, because the loose
    // files are not a card.
    const auto closed = provider->close_day();
    EXPECT_EQ(closed["status"], "queued");
    EXPECT_EQ(closed["cards_ok"], 3);
    EXPECT_EQ(closed["cards_total"], 3);
    ::unsetenv("QZ_S3_ENDPOINT");
}

}  // namespace
}  // namespace qz::uploader::watch_itest
