// The archive download on moto_server: a day uploaded by the real Uploader, downloaded and
// verified, its evidence found again; a card whose manifest did not come down; a flipped
// material; a full archive; a second download that trusts only what this machine downloaded.

#include "qz_dailies_node/pipeline/ocf_download.hpp"

#include "base/host.hpp"
#include "qz_dailies_node/pipeline/purge.hpp"
#include "tests/node/pipeline/ocf_fixture.hpp"
#include "tests/support/exfat.hpp"

#include "base/utf8.hpp"

#include <fmt/ranges.h>

namespace qz::node::ocf {
namespace {

TEST_F(Ocf, DownloadVerifiesEveryObjectAndASecondOneLeavesNewerEvidence) {
    upload_day();
    test::FakeClock clock;
    const auto first = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ",
                                    {.part_size = 1000, .log = log.sink(), .clock = &clock});
    EXPECT_TRUE(first.ok()) << base::dump_json(first.report);
    EXPECT_EQ(first.dest, dir / "arch" / "QZ" / "DAY 01" / "OCF");
    EXPECT_EQ(first.report_path, dir / "arch" / "QZ" / "DAY 01" / "OCF_DAY01_download.json");
    EXPECT_EQ(base::read_json_file(first.report_path), first.report);
    const Json& r = first.report;
    EXPECT_EQ(r["download"]["via"], "s3");
    EXPECT_EQ(r["download"]["files"], 5);  // two clips, the MHL, two materials
    std::uint64_t listed = 0;
    for (const Json& o : r["objects"]) {
        listed += o["size"].get<std::uint64_t>();
        // Which object each key was, for the purge to find it again: the listing's ETag, and
        // the CRC32 the bucket stores with every object the uploader sent in one piece.
        const auto head = client->head_object({.bucket = bucket, .key = o["key"].get<std::string>()});
        EXPECT_EQ("\"" + o["etag"].get<std::string>() + "\"", head.etag) << o["key"];
        EXPECT_EQ(o["crc32"], crc32_hex_of(head.checksum_crc32)) << o["key"];
        EXPECT_TRUE(o["crc32"].is_string()) << o["key"];
    }
    // Every object verified counts: the clips by the MHL, the MHL by its CRC32, the materials by
    // the materials report.
    EXPECT_EQ(r["totals"], (Json{{"cards", 1}, {"files", 5}, {"bytes", listed}, {"verified", 5}}));
    EXPECT_EQ(fs::file_size(first.dest / "A001" / "A001.mhl") + 2600 + 900 + 1200 + 14, listed);
    // The clips against the MHL, then what no card list names.
    std::map<std::string, std::string> how;
    for (const Json& f : r["files"])
        how[f["card"].get<std::string>() + "/" + f["path"].get<std::string>()] =
            f["status"].get<std::string>() + " " +
            (f["hash_algo"].is_string() ? f["hash_algo"].get<std::string>() : "");
    EXPECT_EQ(how, (std::map<std::string, std::string>{{"A001/A001C001.mov", "verified md5"},
                                                       {"A001/A001C002.mov", "verified md5"},
                                                       {"A001/A001.mhl", "verified crc32"},
                                                       {"_materiales/luts/show.cube", "verified xxh64"},
                                                       {"_materiales/sound/roll01.wav", "verified xxh64"}}));
    EXPECT_TRUE(log.contains("In S3: 1 card(s), 5 file(s), 0.0 GB → " + first.dest.string()));

    clock.advance(5s);
    const auto second = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ", {.clock = &clock});
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(second.report["download"]["files"], 0);
    EXPECT_EQ(second.report["download"]["skipped"], 5);
    const auto evidence = keys(prefix_of("DAY01") + "_reports/_download_");
    ASSERT_EQ(evidence.size(), 2u);
    auto latest = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, second.report);

    // A newer body that is not JSON is passed over; a newer report that is not ok is the day's
    // newest word: no evidence, not an older one.
    put(prefix_of("DAY01") + "_reports/_download_29991231T235959Z.json", "{not json");
    latest = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, second.report);
    Json bad = second.report;
    bad["ok"] = false;
    bad["sequence"] = 3;
    put(prefix_of("DAY01") + "_reports/_download_20000101T000000Z.json", base::dump_json(bad));
    EXPECT_FALSE(latest_download_report(*client, bucket, "p1", "DAY01"));
    const auto newest = latest_download_evidence(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->report, bad);
    EXPECT_EQ(newest->problem, "no es de una bajada verificada (su ok no es true)");
    EXPECT_FALSE(latest_download_report(*client, bucket, "p1", "DAY09"));

    // A day without objects: nothing is made.
    EXPECT_EQ(error_of([&] { download_ocf(*client, bucket, "p1", "DAY09", dir / "arch2", "QZ"); }),
              "la jornada está vacía en s3://" + bucket + "/projects/p1/ocf/DAY09/");
    EXPECT_FALSE(fs::exists(dir / "arch2"));
}

// Names from the listing that no archive takes: an escape sequence (moto_server keeps keys as
// text, so bytes that are not UTF-8 arrive there already replaced). Each is said quoted, and not
// fetched; nothing of it reaches the disk.
TEST_F(Ocf, KeysThatAreNotUtf8OrHoldControlCharactersAreNamedNotFetched) {
    struct Row {
        const char* name;
        std::string raw;    // as the request path writes it
        std::string shown;  // as the line shows it
    };
    const std::vector<Row> rows = {
        {"an escape sequence", "A001/A001C%1B%5B31m.mov", "A001/A001C\\x1b[31m.mov"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_day();
        put_raw(prefix_of("DAY01") + row.raw, "hostile");
        const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ", {.log = log.sink()});
        EXPECT_FALSE(got.ok());
        EXPECT_TRUE(log.contains("  " + prefix_of("DAY01") + row.shown + ": " + std::string(UNSAFE_KEY_DOWNLOAD)))
            << fmt::format("{}", fmt::join(log.lines(), "\n"));
        for (const auto& entry : fs::recursive_directory_iterator(dir / row.name))
            EXPECT_TRUE(base::is_valid_utf8(entry.path().string()) &&
                        entry.path().string().find('\x1b') == std::string::npos)
                << entry.path();
    }
}

// A key that is not UTF-8, as a bucket lists it (moto_server cannot keep one): the listing comes
// from a server of the test's own on loopback, URL-encoded as S3 sends such keys. The key is named
// with its bytes quoted and never fetched; no name of it reaches the disk.
TEST_F(Ocf, AKeyThatIsNotUtf8FromTheListingIsNamedNotFetched) {
    const std::string day = prefix_of("DAY01");
    const std::string encoded = day + "A001/A001C%FF%FE.mov";
    httplib::Server listing;
    std::atomic<int> fetched{0};
    listing.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("list-type")) {
            if (req.path.find("/_reports/") == std::string::npos) ++fetched;  // the day's reports are looked for
            res.status = 404;
            res.set_content("<Error><Code>NoSuchKey</Code><Message>no</Message></Error>", "application/xml");
            return;
        }
        const bool ours = std::string_view(day).starts_with(req.get_param_value("prefix"));
        res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                    "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                                    "<Name>{}</Name><KeyCount>{}</KeyCount><MaxKeys>1000</MaxKeys>"
                                    "<EncodingType>url</EncodingType><IsTruncated>false</IsTruncated>{}"
                                    "</ListBucketResult>",
                                    bucket, ours ? 1 : 0,
                                    ours ? "<Contents><Key>" + encoded +
                                               "</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                                               "<ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag>"
                                               "<Size>7</Size><StorageClass>STANDARD</StorageClass></Contents>"
                                         : ""),
                        "application/xml");
    });
    listing.Put(".*", [](const httplib::Request&, httplib::Response& res) { res.set_header("ETag", "\"e\""); });
    const int port = listing.bind_to_any_port("127.0.0.1");
    std::jthread serving([&] { listing.listen_after_bind(); });
    while (!listing.is_running()) std::this_thread::yield();
    s3::CurlClient served(s3::ClientConfig{.region = "us-east-1",
                                           .credentials =
                                               [] {
                                                   return s3::AwsCredentials{"testing", "testing", ""};
                                               },
                                           .endpoint = fmt::format("http://127.0.0.1:{}", port)});
    std::optional<OcfDownload> got;
    try {
        got = download_ocf(served, bucket, "p1", "DAY01", dir / "served", "QZ", {.log = log.sink()});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    listing.stop();
    if (got) EXPECT_FALSE(got->ok());
    EXPECT_TRUE(log.contains("  " + day + "A001/A001C\\xff\\xfe.mov: " + std::string(UNSAFE_KEY_DOWNLOAD)))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(fetched, 0) << "the key is not fetched";
    for (const auto& entry : fs::recursive_directory_iterator(dir / "served"))
        EXPECT_TRUE(base::is_valid_utf8(entry.path().string())) << entry.path();
}

TEST_F(Ocf, ACardWhoseManifestDidNotComeDownIsNotVerifiedByItsReportAlone) {
    upload_day();
    const std::string p = prefix_of("DAY01");
    // The manifest is gone from the listing (as a key the listing could not give back would be);
    // the card's report says it went up with the card.
    client->delete_objects({.bucket = bucket, .objects = {{p + "A001/A001.mhl"}}});
    const auto left = keys(p);
    ASSERT_EQ(std::count(left.begin(), left.end(), p + "A001/A001.mhl"), 0);
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ", {.log = log.sink()});
    EXPECT_FALSE(got.ok());
    const Json& card = got.report["cards"][0];
    EXPECT_EQ(card["card"], "A001");
    EXPECT_EQ(card["manifest_source"], "report");
    EXPECT_EQ(card["error"],
              "the manifest A001/A001.mhl did not come down: the card was verified against the report alone");
    EXPECT_TRUE(log.contains("  A001: the manifest A001/A001.mhl did not come down")) << "no line says so";
}

TEST_F(Ocf, ACardTheUploaderCertifiedThatIsGoneFromTheBucketIsNamedAndNoPurgeRestsOnIt) {
    upload_day();
    const std::string p = prefix_of("DAY01");
    // A second card went up with its report; its objects are gone since.
    const fs::path folder = dir / "set" / "DAY01";
    test::make_card(folder, "B001", {{"B001C001.mov", clip_bytes(700, 5)}});
    {
        auto provider = std::make_shared<FixedProvider>(bucket, p);
        auto state = std::make_shared<up::state::State>(dir / "state" / "DAY01");
        up::transfer::Uploader uploader(provider, state, {.concurrency = 2});
        const auto card = up::mhl::find_manifest(folder / "B001");
        ASSERT_TRUE(card);
        const auto result = uploader.process_card(*card);
        ASSERT_TRUE(result.ok());
        up::report::upload_report(up::report::build_report(*card, result, *state, provider->current()),
                                  provider->current(), *uploader.client());
    }
    for (const auto& key : keys(p + "B001/")) client->delete_objects({.bucket = bucket, .objects = {{key}}});
    ASSERT_TRUE(keys(p + "B001/").empty());
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ", {.log = log.sink()});
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.report["problems"], Json({"B001: el uploader la subió y no está en el bucket"}));
    EXPECT_TRUE(log.contains("  B001: el uploader la subió y no está en el bucket"));
    // The other card is downloaded and verified all the same.
    EXPECT_EQ(got.report["cards"].size(), 1u);
    EXPECT_TRUE(got.report["cards"][0]["ok"].get<bool>());
    EXPECT_FALSE(latest_download_report(*client, bucket, "p1", "DAY01"));
}

// The bucket is checked against what the uploader's reports say it sent, not only against the
// manifests that came down: a file gone with the manifest generation that certified it is named.
TEST_F(Ocf, AFileTheUploaderSentThatIsGoneFromTheBucketIsNamed) {
    const std::string p = prefix_of("DAY01");
    struct Row {
        std::string name;
        std::vector<std::string> gone;  // day-relative keys deleted from the bucket
        std::string named;              // the file the download names
    };
    const std::vector<Row> rows = {
        {"a clip and the generation that certified it",
         {"B001/B001C002.mov", "B001/ascmhl/0002_B001_2026-01-06_100000Z.mhl"},
         "B001/B001C002.mov"},
        {"a loose material", {"_materiales/luts/show.cube"}, "_materiales/luts/show.cube"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_day();
        // B001: an ASC MHL card whose second generation certified its second clip.
        const fs::path card = dir / "set" / "DAY01" / "B001";
        const std::vector<test::Clip> clips = {{"B001C001.mov", clip_bytes(700, 5)},
                                               {"B001C002.mov", clip_bytes(800, 6)}};
        for (const auto& c : clips) test::write_aged(card / c.rel, c.content);
        test::write_asc_generation(card, 1, test::asc_generation(test::asc_hashes({clips[0]})));
        test::write_asc_generation(card, 2, test::asc_generation(test::asc_hashes({clips[1]})));
        {
            auto provider = std::make_shared<FixedProvider>(bucket, p);
            auto state = std::make_shared<up::state::State>(dir / "state" / "DAY01");
            up::transfer::Uploader uploader(provider, state, {.concurrency = 2});
            const auto manifest = up::mhl::find_manifest(card);
            ASSERT_TRUE(manifest);
            const auto result = uploader.process_card(*manifest);
            ASSERT_TRUE(result.ok());
            up::report::upload_report(up::report::build_report(*manifest, result, *state, provider->current()),
                                      provider->current(), *uploader.client());
        }
        const auto listed = keys(p);
        for (const auto& rel : row.gone) {
            ASSERT_EQ(std::ranges::count(listed, p + rel), 1) << rel;
            client->delete_objects({.bucket = bucket, .objects = {{p + rel}}});
        }
        const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ", {.log = log.sink()});
        EXPECT_FALSE(got.ok());
        const std::string text = row.named + ": el uploader lo subió y no está en el bucket";
        EXPECT_EQ(got.report["problems"], Json{text});
        EXPECT_TRUE(log.contains("  " + text));
        for (const Json& card_check : got.report["cards"]) EXPECT_TRUE(card_check["ok"].get<bool>()) << card_check;
        EXPECT_FALSE(latest_download_report(*client, bucket, "p1", "DAY01"));
    }
}

TEST(ReferencedCard, TheFolderHoldingTheReferencedHistory) {
    EXPECT_EQ(referenced_card("Reels/a/b/c/d/e/N001/ascmhl/0001_N001_2026-01-15_120000Z.mhl"), "N001");
    EXPECT_EQ(referenced_card("../N002/ascmhl/0001.mhl"), "N002");
    EXPECT_EQ(referenced_card("ascmhl/0001.mhl"), std::nullopt);
    EXPECT_EQ(referenced_card("Reels/N001/0001.mhl"), std::nullopt);
}

TEST_F(Ocf, AFlippedMaterialMakesTheDownloadNotOk) {
    upload_day();
    // The same size, other bytes, in the bucket: the materials report catches it.
    put(prefix_of("DAY01") + "_materiales/luts/show.cube", "LUT_3D_SIZE 3\n");
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    EXPECT_FALSE(got.ok());
    bool seen = false;
    for (const Json& f : got.report["files"])
        if (f["path"] == "luts/show.cube") {
            seen = true;
            EXPECT_EQ(f["status"], "mismatch");
            EXPECT_TRUE(f["error"].get<std::string>().starts_with("xxh64 no coincide: bucket "));
        }
    EXPECT_TRUE(seen);
}

TEST_F(Ocf, ADownloadOntoAFullArchiveLeavesItsReportInTheBucketAndNoPartFiles) {
    upload_day();
    test::CapturedLog seen;
    const auto got = [&] {
        const FileSizeLimit full(1000);
        return download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ", {.log = seen.sink()});
    }();
    EXPECT_FALSE(got.ok());
    EXPECT_TRUE(got.report_path.empty());
    const fs::path local = dir / "arch" / "QZ" / "DAY 01" / "OCF_DAY01_download.json";
    EXPECT_FALSE(fs::exists(local));
    const Json& problems = got.report["problems"];
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(
        problems.back().get<std::string>().starts_with("no se pudo escribir el reporte local " + local.string() + ": "))
        << problems;
    const Json& failed = got.report["download"]["failed"];
    EXPECT_EQ(std::ranges::count(failed, Json("A001/A001C001.mov")), 1) << failed;
    EXPECT_EQ(std::ranges::count(failed, Json("_materiales/sound/roll01.wav")), 1) << failed;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "arch"))
        EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
    // The bucket keeps the evidence of the attempt, not ok.
    const auto stored = keys(prefix_of("DAY01") + "_reports/_download_");
    ASSERT_EQ(stored.size(), 1u);
    const Json in_bucket = base::parse_json(client->get_object({.bucket = bucket, .key = stored[0]}).body);
    EXPECT_EQ(in_bucket["ok"], false);
    EXPECT_EQ(in_bucket["problems"], problems);
    EXPECT_FALSE(latest_download_report(*client, bucket, "p1", "DAY01"));
}

TEST_F(Ocf, APresentFileCountsOnlyAsTheOneThisMachineDownloaded) {
    const std::string p = prefix_of("DAY01");
    const std::string clip = p + "A001/A001C002.mov";
    struct Row {
        std::string name;
        std::function<void(const fs::path& ocf)> change;  // between the two downloads
        int fetched;                                      // by the second one
        bool ok;
        bool set_aside = true;  // the file in its place was kept aside until the new one verified
    };
    const std::vector<Row> rows = {
        {"nothing changed", [](const fs::path&) {}, 0, true},
        {"the archived clip rewritten at the same size",
         [](const fs::path& ocf) { test::write_file(ocf / "A001" / "A001C002.mov", clip_bytes(900, 5)); }, 1, true},
        {"the bucket's clip replaced at the same size", [&](const fs::path&) { put(clip, clip_bytes(900, 5)); }, 1,
         false},
        {"a link in the clip's place, to the same bytes",
         [](const fs::path& ocf) {
             fs::rename(ocf / "A001" / "A001C002.mov", ocf / "elsewhere.mov");
             fs::create_symlink(ocf / "elsewhere.mov", ocf / "A001" / "A001C002.mov");
         },
         1, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_day();
        test::FakeClock clock;
        const auto first = download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ", {.clock = &clock});
        ASSERT_TRUE(first.ok());
        row.change(first.dest);
        test::CapturedLog seen;
        clock.advance(5s);
        const auto second =
            download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ", {.log = seen.sink(), .clock = &clock});
        EXPECT_EQ(second.report["download"]["files"], row.fetched);
        EXPECT_EQ(second.ok(), row.ok) << base::dump_json(second.report["problems"]);
        // The archive keeps the bytes that verified, and no copy set aside.
        EXPECT_EQ(base::read_file(first.dest / "A001" / "A001C002.mov"), clip_bytes(900, 2));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(first.dest / "A001" / "A001C002.mov")));
        EXPECT_FALSE(fs::exists(first.dest / "A001" / "A001C002.mov.qz-prev"));
        // The evidence names the object this download fetched, not the one the archive held.
        for (const Json& o : second.report["objects"])
            if (o["key"] == clip)
                EXPECT_EQ("\"" + o["etag"].get<std::string>() + "\"",
                          client->head_object({.bucket = bucket, .key = clip}).etag);
        EXPECT_EQ(seen.contains("1 present file(s) are not the ones this machine downloaded"),
                  row.fetched > 0 && row.set_aside);
        if (row.ok) continue;
        EXPECT_EQ(second.report["problems"],
                  (Json{(first.dest / "A001" / "A001C002.mov").string() +
                        ": la copia bajada ahora no se verificó; el archivo guarda la anterior"}));
        // The newest word of the day is this download's: no purge rests on the first one now, and
        // that one does not cover the bucket's new object either.
        EXPECT_FALSE(latest_download_report(*client, bucket, "p1", "DAY01"));
        const auto newest = latest_download_evidence(*client, bucket, "p1", "DAY01");
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->report, second.report);
        EXPECT_EQ(
            error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", first.report).to_json(); }),
            "1 objeto(s) no están en una bajada verificada (¿subieron después, o falta bajar?): ['" + clip + "']");
        EXPECT_EQ(client->get_object({.bucket = bucket, .key = clip}).body, clip_bytes(900, 5));
    }
}

TEST_F(Ocf, KeysThatAreOneFileOnACaseInsensitiveArchiveAreNeverDownloaded) {
    test::ExfatVolume exfat;
    const std::string p = prefix_of("DAY01");
    struct Row {
        std::string name;
        std::string a, b;  // day-relative keys, a before b in listing order
        bool twins = true;
    };
    const std::vector<Row> rows = {
        {"two clips but for case", "A001/C001.mov", "A001/c001.mov"},
        {"two clips but for normalisation", "A001/Escena_e\xcc\x81.mov", "A001/Escena_\xc3\xa9.mov"},
        {"two card folders but for case", "B002/C001.mov", "b002/C002.mov"},
        {"a clip and a folder but for case", "A001/Clip", "A001/clip/C002.mov"},
        // One folder there, holding both: nothing collides.
        {"two folders of a card but for case, other clips", "A001/Sub/x.mov", "A001/sub/y.mov", false},
    };
    for (const bool on_exfat : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name + (on_exfat ? " onto exFAT" : " onto the build's folder"));
            fresh_day();
            put(p + row.a, clip_bytes(500, 1));
            put(p + row.b, clip_bytes(500, 2));  // other bytes, the same size
            const fs::path root = on_exfat ? exfat.root() / bucket : dir / bucket;
            const auto got = download_ocf(*client, bucket, "p1", "DAY01", root, "QZ", {.log = log.sink()});
            EXPECT_TRUE(fs::exists(got.dest / "A001" / "A001C001.mov"));  // the rest of the day came down
            if (!row.twins) {
                // Not in a card list nor in the bucket's stored CRC32: measured only, and both there.
                EXPECT_EQ(got.report["download"]["errors"], Json::array());
                EXPECT_EQ(base::read_file(got.dest / row.a), clip_bytes(500, 1));
                EXPECT_EQ(base::read_file(got.dest / row.b), clip_bytes(500, 2));
                continue;
            }
            EXPECT_FALSE(got.ok());
            const std::string text = ": en un disco que no distingue mayúsculas o acentos choca con ";
            EXPECT_EQ(got.report["download"]["errors"], (Json{p + row.a + text + p + row.b + "; no se baja",
                                                              p + row.b + text + p + row.a + "; no se baja"}));
            EXPECT_EQ(got.report["download"]["failed"], (Json{row.a, row.b}));
            EXPECT_FALSE(fs::exists(got.dest / row.a));
            EXPECT_FALSE(fs::exists(got.dest / row.b));
            // Not evidence a purge could rest on.
            EXPECT_EQ(error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", got.report).to_json(); }),
                      "La evidencia de la bajada no es de una bajada verificada (su ok no es true)");
        }
    }
}

TEST_F(Ocf, TheReportEndsWithTheMachinesIdentifier) {
    upload_day();
    base::HostIdentityOverride renamed("vm-2", "0123456789abcdef0123456789abcdef");
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    ASSERT_TRUE(got.ok()) << base::dump_json(got.report);
    EXPECT_EQ(got.report["host"], "vm-2");
    EXPECT_EQ(got.report.back(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(std::prev(got.report.end()).key(), "machine_id");
}

}  // namespace
}  // namespace qz::node::ocf
