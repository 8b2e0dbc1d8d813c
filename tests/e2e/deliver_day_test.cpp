// A day's output delivered end to end: a small out/ tree (one 70 MiB clip sent in 16 MiB parts)
// goes to QZ Drive with URLs the Varnex stand-in presigns for moto_server, then its review
// folder to Vistello; the objects read back from the storage equal the local files, the drive
// tree mirrors the folders, and a second delivery finds everything in place.

#include "qz_dailies_node/pipeline/deliver_drive.hpp"
#include "qz_dailies_node/pipeline/deliver_vistello.hpp"

#include "base/file.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::deliver_day_test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::uint64_t MiB = 1 << 20;
// One name for the bucket that is created, that the server presigns for and that the test reads
// back.
constexpr const char* BUCKET = "qz-drive";

// Makes the same bytes for the same size and seed. A byte depends only on the low 15 bits of the
// sum, so the product alone would repeat every 32768 bytes and make all full 16 MiB parts
// identical. The `i / 65521` term shifts the pattern along the file: with seed 1, byte 0 is 1 >> 7
// = 0, while the byte at 16 MiB is (1 + 256) >> 7 = 2. Parts joined in the wrong order therefore
// change the hash.
std::string bytes_of(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u + seed + i / 65521) >> 7);
    return out;
}

TEST(DeliverDay, DriveThenVistelloThroughTheStorageAndAgain) {
    i18n::set_language("en");
    // The storage and its bucket come first because the server is given the endpoint when it is
    // built.
    standin::s3::MotoServer moto;
    moto.create_bucket(BUCKET);
    standin::varnex::Server server({.s3_endpoint = moto.endpoint(), .bucket = BUCKET});
    server.start();
    server.set_drive({.part_size = 16 * MiB, .to_s3 = true});

    test::TempDir dir;
    const fs::path code = dir / "out" / "P01";
    // Keyed by bare file name, as are the lookups of stored objects and drive nodes below, so file
    // names must be unique across the whole tree.
    std::map<std::string, std::string> local;  // file name -> bytes
    const auto put = [&](const fs::path& rel, std::string bytes) {
        local[rel.filename().string()] = bytes;
        test::write_file(code / rel, bytes);
    };
    put("A001.mov", bytes_of(70 * MiB, 1));
    put("reports/day.ale", "Heading\nFIELD_DELIM\tTABS\n");
    put("review/A001.mp4", bytes_of(300000, 2));
    put("review/B/B001.mov", bytes_of(1000, 3));

    // Builds new clients on every call, so the second delivery can learn what is already in place
    // only from the server. The drive skips the review folder, which goes to Vistello alone;
    // `plans` receives the drive's planned bytes first, then Vistello's.
    const auto deliver = [&](std::vector<std::uint64_t>& plans) {
        deliver_drive::DriveClient drive(server.url(), "standin-token", "p1");
        const auto d = deliver_drive::deliver_to_drive(
            drive, code, {.skip_dirs = {code / "review"}, .on_plan = [&](std::uint64_t n) { plans.push_back(n); }});
        deliver_vistello::VistelloClient vistello(server.url(), "standin-token", "p1");
        const auto v = deliver_vistello::deliver_to_vistello(
            vistello, code / "review",
            {.root = {"Dailies", "DAY 01"}, .on_plan = [&](std::uint64_t n) { plans.push_back(n); }});
        return std::pair{d, v};
    };

    std::vector<std::uint64_t> plans;
    const auto [drive, vistello] = deliver(plans);
    EXPECT_TRUE(drive.ok()) << testing::PrintToString(drive.failed);
    EXPECT_EQ(drive.files, 2);
    EXPECT_EQ(drive.bytes, 70 * MiB + local["day.ale"].size());
    EXPECT_TRUE(vistello.ok()) << testing::PrintToString(vistello.failed);
    EXPECT_EQ(vistello.assets, 2);
    EXPECT_THAT(plans, ElementsAre(drive.bytes, vistello.bytes));
    EXPECT_EQ(server.requests_to("POST", "/projects/p1/drive/upload/multipart/represign").size(), 0u);
    const auto parts = server.requests_to("POST", "/projects/p1/drive/upload/multipart/complete");
    ASSERT_EQ(parts.size(), 1u);
    // 70 MiB in 16 MiB parts is four full parts and one of 6 MiB. The small day.ale completes no
    // multipart upload, hence the single request above.
    EXPECT_EQ(parts[0].json()["parts"].size(), 5u);

    // What the storage holds is what was on disk.
    s3::CurlClient storage({.region = "us-east-1",
                            .credentials =
                                [] {
                                    return s3::AwsCredentials{"testing", "testing", ""};
                                },
                            .endpoint = moto.endpoint()});
    std::vector<std::string> names;
    for (const auto& object : storage.list_objects_v2({.bucket = BUCKET}).contents) {
        const std::string name = object.key.substr(object.key.rfind('/') + 1);
        names.push_back(name);
        const auto back = storage.get_object({.bucket = BUCKET, .key = object.key});
        // Comparing hashes keeps a failure message short where the bodies would print up to 70
        // MiB. An unknown name would be compared with an empty string, and the list of names below
        // catches it too.
        EXPECT_EQ(s3::sha256_hex(back.body), s3::sha256_hex(local[name])) << object.key;
    }
    EXPECT_THAT(names, UnorderedElementsAre("A001.mov", "day.ale", "A001.mp4", "B001.mov"));

    // The drive mirrors the folders, review renditions left out.
    std::map<std::string, Json> nodes;
    for (const auto& n : server.drive_nodes("p1")) nodes[n["name"]] = n;
    // Two folders and two files: Dailies, reports, A001.mov and day.ale.
    EXPECT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes["Dailies"]["parent_id"], nullptr);
    EXPECT_EQ(nodes["A001.mov"]["parent_id"], nodes["Dailies"]["id"]);
    EXPECT_EQ(nodes["reports"]["parent_id"], nodes["Dailies"]["id"]);
    EXPECT_EQ(nodes["day.ale"]["parent_id"], nodes["reports"]["id"]);
    EXPECT_EQ(nodes["A001.mov"]["size_bytes"], 70 * MiB);
    // B001.mov lies in a subfolder of review, yet its asset shares the folder of A001.mp4.
    for (const auto& a : server.vistello_assets("p1")) EXPECT_EQ(a["folder_id"], vistello.folder_id);

    plans.clear();
    const auto [drive2, vistello2] = deliver(plans);
    // The plan is still announced when nothing is left to send, as zero bytes for each
    // destination.
    EXPECT_THAT(plans, ElementsAre(0u, 0u));
    EXPECT_EQ(drive2.files, 0);
    EXPECT_EQ(drive2.skipped, 2);
    EXPECT_EQ(vistello2.assets, 0);
    EXPECT_EQ(vistello2.skipped, 2);
    // Still two assets: the second delivery registered no duplicates.
    EXPECT_EQ(server.vistello_assets("p1").size(), 2u);
    // The language outlives this test, so the choice made at its start is undone here.
    i18n::set_language();
}

}  // namespace
}  // namespace qz::node::deliver_day_test
