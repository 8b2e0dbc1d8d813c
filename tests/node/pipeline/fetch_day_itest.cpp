// End to end: a shoot day (an MHL v1 card, an ASC MHL card, loose materials) goes up to
// moto_server through the real Uploader with its card reports, and comes back down to the node
// through S3 and through the Varnex stand-in's CDN (which serves ranges of moto's objects);
// both copies verify, and one flipped byte gives its card's mismatch detail.

#include "qz_dailies_node/pipeline/cdn.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"

#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/report.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/transfer.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace qz::node::fetch::fetch_day_itest {
namespace {

namespace fs = std::filesystem;
namespace up = uploader;
// Takes one small shoot day through the whole round trip: build it on disk, upload it with the
// real Uploader, list it, download it twice and verify each copy against the cards' manifests. The
// S3 and CDN downloads start from the same listing and go to separate folders, so neither can pass
// on files the other left. The helpers make clip content that can be computed again, which the
// manifest hashes and the damaged byte at the end depend on. The steps build on each other and
// must stay in this order.
constexpr const char* BUCKET = "qz-ingest";
// The uploader writes under this prefix, while list_day works out its own from "p1" and "DAY01".
// The two must agree or the day comes back empty.
const std::string PREFIX = "projects/p1/ocf/DAY01/";

class FixedProvider final : public up::CredentialProvider {
public:
    // Gives the same values on each call, with no renewal, and the bucket and prefix that decide
    // where the uploader puts the day.
    up::Credentials current() override {
        return {.access_key_id = "testing",
                .secret_access_key = "testing",
                .session_token = "testing",
                .bucket = BUCKET,
                .prefix = PREFIX,
                .region = "us-east-1"};
    }
};

// Uses the uploader's own hasher, so the digest in the manifest has the form that the code under
// test produces.
std::string xxh64(std::string_view bytes) {
    auto h = up::hashing::new_hasher("xxh64");
    h->update(bytes);
    return h->hexdigest();
}

std::string clip_bytes(std::size_t size, int seed) {
    std::string out(size, '\0');
    // The same size and seed give the same bytes again. For seed 1 the first two are 101 and 114.
    // The i / 97 term shifts the pattern so that it does not repeat every 256 bytes, which makes a
    // piece written at the wrong offset show up as a hash mismatch.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + seed * 101 + i / 97) & 0xff);
    return out;
}

// An ASC MHL card: clips and one generation listing them with size and xxh64.
void make_asc_card(const fs::path& card, const std::vector<test::Clip>& clips) {
    std::string hashes;
    for (const auto& c : clips) {
        test::write_aged(card / c.rel, c.content);
        // Size and hash come from the content just written, so the manifest is true at the start
        // and a later mismatch means that the copy changed.
        hashes += fmt::format(
            "    <hash>\n      <path size=\"{}\" lastmodificationdate=\"2026-01-05T09:00:00+01:00\">{}</path>\n"
            "      <xxh64 action=\"original\" hashdate=\"2026-01-05T10:00:00+01:00\">{}</xxh64>\n    </hash>\n",
            c.content.size(), c.rel, xxh64(c.content));
    }
    // The paths listed are relative to the card, so the manifest has to sit in the ascmhl folder
    // directly under it.
    test::write_aged(
        card / "ascmhl" / "0001_B002_2026-01-05_100000Z.mhl",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
        "  <creatorinfo>\n    <creationdate>2026-01-05T10:00:00+01:00</creationdate>\n"
        "    <hostname>dit</hostname>\n    <tool version=\"1.0\">ascmhl.py</tool>\n  </creatorinfo>\n"
        "  <processinfo>\n    <process>in-place</process>\n  </processinfo>\n  <hashes>\n" +
            hashes + "  </hashes>\n</hashlist>\n");
}

TEST(FetchDayEndToEnd, UploadedDayComesBackThroughS3AndTheCdnAndVerifies) {
    i18n::set_language("en");
    standin::s3::MotoServer moto;
    moto.create_bucket(BUCKET);
    ::setenv("QZ_S3_ENDPOINT", moto.endpoint().c_str(), 1);
    test::TempDir dir;

    // The day on set.
    const fs::path day = dir / "DAY01";
    test::make_card(day, "A001", {{"A001C001.mov", clip_bytes(2600, 1)}, {"A001C002.mov", clip_bytes(900, 2)}});
    make_asc_card(day / "B002", {{"Clips/B002C001.mxf", clip_bytes(3100, 3)}, {"Clips/B002C001.xml", "<clip/>"}});
    test::write_aged(day / "sound" / "roll01.wav", clip_bytes(1200, 4));
    test::write_aged(day / "luts" / "show.cube", "LUT_3D_SIZE 2\n");

    // Up through the real uploader, with the card reports in the bucket.
    auto provider = std::make_shared<FixedProvider>();
    auto state = std::make_shared<up::state::State>(dir / "state");
    // FixedProvider names no endpoint; the QZ_S3_ENDPOINT variable set above holds moto's address
    // and has to be in place before the uploader connects.
    up::transfer::Uploader uploader(provider, state, {.concurrency = 2});
    const auto credentials = provider->current();
    const auto cards = up::mhl::discover_cards(day);
    // Only the folders with a manifest are cards. sound and luts have none, so they are sent
    // separately below as materials.
    ASSERT_EQ(cards.size(), 2u);
    for (const auto& card : cards) {
        const auto result = uploader.process_card(card);
        ASSERT_TRUE(result.ok()) << card.card_name();
        // The report needs the finished result and the recorded state, so it follows the card's
        // transfer. It goes up through the uploader's own client.
        up::report::upload_report(up::report::build_report(card, result, *state, credentials), credentials,
                                  *uploader.client());
    }
    const auto materials = uploader.process_materials(day, {"luts/show.cube", "sound/roll01.wav"});
    ASSERT_TRUE(materials.ok());

    s3::CurlClient s3({.region = "us-east-1",
                       .credentials =
                           [] {
                               return s3::AwsCredentials{"testing", "testing", ""};
                           },
                       .endpoint = moto.endpoint()});
    const RemoteDay remote = list_day(s3, BUCKET, "p1", "DAY01");
    // The materials come back under _materiales, which is not listed as a card although its two
    // files are in the day.
    EXPECT_EQ(remote.cards(), (std::vector<std::string>{"A001", "B002"}));
    EXPECT_EQ(remote.reports.size(), 2u);
    EXPECT_EQ(remote.files_of("_materiales").size(), 2u);

    const auto verify_all = [&](const fs::path& ocf, const std::string& how) {
        SCOPED_TRACE(how);
        test::CapturedLog log;
        const auto checks = verify_day(ocf, local_reports(ocf), {.log = log.sink()});
        // Guards the two indexes that follow. Inside a lambda a failed ASSERT leaves only the
        // lambda, so the test itself goes on.
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_TRUE(checks[0].ok()) << base::dump_json(checks[0].as_dict());
        EXPECT_TRUE(checks[1].ok()) << base::dump_json(checks[1].as_dict());
        // The checks come in card order, and each card is verified by the kind of manifest it was
        // shot with: MHL v1 for A001, ASC MHL for B002.
        EXPECT_EQ(checks[0].manifest_source, "mhl1");
        EXPECT_EQ(checks[1].manifest_source, "ascmhl");
        EXPECT_EQ(checks[0].upload_ok, true);
        EXPECT_EQ(checks[1].verified, 2);
        EXPECT_TRUE(log.contains("  B002: 2 file(s) verified against ascmhl"));
        EXPECT_EQ(base::read_file(ocf / "_materiales" / "luts" / "show.cube"), "LUT_3D_SIZE 2\n");
    };

    // Through S3, in ranged parts.
    const fs::path by_s3 = dir / "node" / "s3" / "OCF";
    // With parts of 1000 bytes the 2600-byte clip takes three ranges and the 3100-byte one four,
    // so even these small files go through the code that joins parts.
    const auto got = download_day(s3, remote, by_s3, {.concurrency = 3, .part_size = 1000});
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.bytes, remote.total_bytes());
    verify_all(by_s3, "s3");

    // Through the CDN stand-in, in chunks of 1000 bytes, signed by the Varnex stand-in.
    standin::varnex::Server varnex({.token = "tok", .s3_endpoint = moto.endpoint(), .bucket = BUCKET});
    // The server must be running before its url is handed to the transport.
    varnex.start();
    cdn::CdnTransport transport(varnex.url(), "tok", "p1", "DAY01", {.concurrency = 3, .chunk = 1000});
    const fs::path by_cdn = dir / "node" / "cdn" / "OCF";
    const auto via = download_day(s3, remote, by_cdn, {.transport = &transport});
    EXPECT_TRUE(via.ok());
    EXPECT_EQ(via.files, static_cast<int>(remote.files.size()));
    // 3100 bytes in chunks of 1000: three full ranges and one of 100.
    EXPECT_EQ(varnex.cdn_ranges(PREFIX + "B002/Clips/B002C001.mxf").size(), 4u);
    verify_all(by_cdn, "cdn");

    // One flipped byte: its card's mismatch detail.
    const fs::path flipped = by_cdn / "A001" / "A001C001.mov";
    {
        // Opening with in as well as out keeps the content; out alone would truncate the file. The
        // size stays the same, so only the hash can find the damage. The braces close the stream,
        // and so flush it, before the verification reads the file.
        std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1234);
        // Computes the original byte again and flips its lowest bit, so the new one is sure to
        // differ. At offset 1234 that is 0x1b turned into 0x1a.
        const char c = static_cast<char>(clip_bytes(2600, 1)[1234] ^ 0x01);
        f.write(&c, 1);
    }
    const auto checks = verify_day(by_cdn, local_reports(by_cdn));
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_FALSE(checks[0].ok());
    // The damage is in A001, and B002 must not be affected by it.
    EXPECT_TRUE(checks[1].ok());
    EXPECT_EQ(checks[0].mismatched, std::vector<std::string>{"A001C001.mov"});
    const auto& detail = checks[0].details.at(0);
    EXPECT_EQ(detail["status"], "mismatch");
    // The text names md5 because that is the hash in A001's manifest; B002 uses xxh64.
    EXPECT_TRUE(detail["error"].get<std::string>().starts_with("md5 no coincide: manifiesto ")) << detail.dump();
    EXPECT_EQ(describe_problems(checks[0]), "1 no coinciden (A001C001.mov), 0 faltan");

    varnex.stop();
    ::unsetenv("QZ_S3_ENDPOINT");
    i18n::set_language();
}

}  // namespace
}  // namespace qz::node::fetch::fetch_day_itest
