// The certified purge on moto_server, resting on a real download: purges refused for material
// that arrived later, still arriving, deleted without evidence, or resting on evidence of
// something else; folder markers and keys that are no path inside the day; the archive on this
// machine looked at file by file; the reports kept while material stays, each kept key with its
// reason; 2,500 objects in three batches; a versioned bucket; a purge cut short and completed.

#include "qz_dailies_node/pipeline/purge.hpp"

#include "base/file_lock.hpp"
#include "base/host.hpp"
#include "tests/node/pipeline/ocf_fixture.hpp"
#include "tests/support/exfat.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <stop_token>

namespace qz::node::ocf {
namespace {

// The usual path here puts a day in a test bucket, downloads it to an archive folder, takes the
// download's report as evidence and purges, with something changed on the way. The change may sit
// in the bucket, the archive, the evidence or the middle of the purge, where hooks on the Counting
// client trigger it. A purge ends in a thrown refusal, read through error_of, or in a report that
// is compared with the bucket's own listing. Material goes before its card's manifest and the
// day's reports, so what is left at the end follows from the material that stayed.
TEST_F(Ocf, PurgeIsRefusedForMaterialArrivingLaterOrStillArrivingUnlessForced) {
    upload_day();
    download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    const std::string p = prefix_of("DAY01");
    // Listed after the download, so it holds the report the download stored under _reports/ as
    // well as the material.
    const auto before = keys(p);
    const auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(evidence);

    // A new key, then a known key at another size.
    put(p + "A001/A001C003.mov", "late");
    EXPECT_EQ(error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", evidence).to_json(); }),
              "1 objeto(s) no están en una bajada verificada (¿subieron después, o falta bajar?): ['" + p +
                  "A001/A001C003.mov']");
    // Emptying the late key exempts nothing: a zero-byte object that the evidence does not list
    // still counts, and with the rewritten show.cube the refusal now speaks of 2 objects.
    client->put_object({.bucket = bucket, .key = p + "A001/A001C003.mov", .body = s3::Body()});
    put(p + "_materiales/luts/show.cube", "LUT_3D_SIZE 22\n");
    EXPECT_NE(error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", evidence).to_json(); }).find("2 objeto(s)"),
              std::string::npos);
    // The late clip is one new key and show.cube was overwritten under its own name, so the
    // listing is exactly one longer if neither refused purge removed anything.
    EXPECT_EQ(keys(p).size(), before.size() + 1);  // nothing deleted

    // Material still arriving: a pending multipart upload blocks the purge, a forced one aborts it.
    Counting counting(*client);
    // A multipart upload that was not completed has no object yet and does not show in a listing
    // of keys, so the purge has to ask the service for pending uploads separately.
    const auto upload = client->create_multipart_upload({.bucket = bucket, .key = p + "B002/B002C001.mxf"});
    const std::string refused = error_of([&] { purge_ocf(counting, bucket, "p1", "DAY01", evidence).to_json(); });
    EXPECT_NE(refused.find("'" + p + "B002/B002C001.mxf'"), std::string::npos) << refused;
    EXPECT_TRUE(counting.batches.empty());

    // Force turns the same three findings from a refusal into entries of the report: the purge
    // goes ahead and aborts the upload, but still records what no evidence covered.
    const Json report =
        purge_ocf(counting, bucket, "p1", "DAY01", evidence, {.force = true, .log = log.sink()}).to_json();
    EXPECT_TRUE(report["ok"]) << base::dump_json(report);
    EXPECT_TRUE(report["forced"]);
    EXPECT_EQ(report["aborted_uploads"], 1);
    EXPECT_EQ(counting.aborts, 1);
    // Objects come first in key order and pending uploads after them: B002 would sort before
    // _materiales, yet it stands last.
    EXPECT_EQ(report["uncovered"],
              (Json{p + "A001/A001C003.mov", p + "_materiales/luts/show.cube", p + "B002/B002C001.mxf"}));
    // The purge is not given a code; QZ reaches its report through the evidence, from the download
    // that was called with it.
    EXPECT_EQ(report["code"], "QZ");
    // B002 had a pending upload but no object, so it is not among the cards.
    EXPECT_EQ(report["cards"], (Json{"A001", "_materiales"}));
    EXPECT_EQ(report["evidence"]["totals"], (*evidence)["totals"]);
    EXPECT_TRUE(keys(p).empty());
    EXPECT_TRUE(client->list_multipart_uploads({.bucket = bucket, .prefix = p}).uploads.empty());
    (void)upload;
}

// A card's MHL may name its files from the folder above the card. Here A001.mhl lies inside A001
// and lists A001/A001C001.mov; read against its own folder that would be A001/A001/A001C001.mov,
// which matches no object, and the clip would count as uncovered. The upload, the download and the
// purge all have to arrive at the same file.
TEST_F(Ocf, AnMhlNamingItsFilesUnderTheCardsNameStillCoversThem) {
    const fs::path folder = dir / "set" / "DAY04";
    const std::vector<test::Clip> clips = {{"A001C001.mov", clip_bytes(700, 7)}};
    test::write_aged(folder / "A001" / "A001C001.mov", clips[0].content);
    test::write_aged(folder / "A001" / "A001.mhl", test::mhl_v1({{"A001/A001C001.mov", clips[0].content}}));
    auto provider = std::make_shared<FixedProvider>(bucket, prefix_of("DAY04"));
    auto state = std::make_shared<up::state::State>(dir / "state4");
    up::transfer::Uploader uploader(provider, state, {.concurrency = 1});
    const auto cards = up::mhl::discover_cards(folder);
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_TRUE(uploader.process_card(cards[0]).ok());

    ASSERT_TRUE(download_ocf(*client, bucket, "p1", "DAY04", dir / "arch", "QZ").ok());
    const Json report =
        purge_ocf(*client, bucket, "p1", "DAY04", latest_download_report(*client, bucket, "p1", "DAY04")).to_json();
    EXPECT_TRUE(report["ok"]);
    EXPECT_EQ(report["uncovered"], Json::array());
}

// Evidence is checked against the MHL in the bucket, not taken at its word. One clip's hash is
// changed so that it contradicts the manifest, and the whole report loses its standing: the
// refusal counts all 5 material objects of the day (two clips, the manifest, two materials), not
// the one clip.
TEST_F(Ocf, ForgedEvidenceCoversNothing) {
    upload_day();
    download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(evidence);
    // The clip's path in files is relative to its card, whereas objects carry whole keys. The loop
    // takes references, so the evidence is edited in place.
    for (Json& f : (*evidence)["files"])
        if (f["path"] == "A001C001.mov") f["hash"] = "00000000000000000000000000000000";
    const std::string text = error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", evidence).to_json(); });
    EXPECT_TRUE(text.starts_with("5 objeto(s) no están en una bajada verificada")) << text;
}

// The day is built straight from objects and never downloaded, so there is no evidence: unforced
// the purge must refuse, forced it must delete the lot. Its 2,500 keys are more than the 1,000
// that one DeleteObjects request takes, which makes the split into batches visible.
TEST_F(Ocf, ForcedPurgeOf2500ObjectsInThreeBatches) {
    const std::string p = prefix_of("DAY02");
    {
        // Each worker claims an index with the atomic increment, so no key is written twice or
        // left out. The counter is declared before the threads and the jthreads join when the
        // block closes: it outlives them, and all 2,500 objects are there before the purge lists
        // the bucket.
        std::atomic<int> next{0};
        std::vector<std::jthread> workers;
        for (int w = 0; w < 6; ++w)
            workers.emplace_back([&] {
                for (int i = next++; i < 2500; i = next++) {
                    // Indexes below 2490 become clips spread over seven cards, A000 to A006: 2489
                    // % 7 = 4 gives A004/C2489.mov. The next eight, 2490 to 2497, are materials,
                    // and 2498 and 2499 become the reports A000.json and A001.json.
                    const std::string key = i < 2490   ? fmt::format("{}A{:03}/C{:04}.mov", p, i % 7, i)
                                            : i < 2498 ? fmt::format("{}_materiales/m{}.txt", p, i)
                                                       : fmt::format("{}_reports/A00{}.json", p, i - 2498);
                    client->put_object({.bucket = bucket, .key = key, .body = s3::Body::from_string("x")});
                }
            });
    }
    Counting counting(*client);
    EXPECT_NE(error_of([&] {
                  purge_ocf(counting, bucket, "p1", "DAY02", std::nullopt).to_json();
              }).find("2498 objeto(s) no están en una bajada verificada"),
              std::string::npos);
    EXPECT_TRUE(counting.batches.empty());

    const Json report =
        purge_ocf(counting, bucket, "p1", "DAY02", std::nullopt, {.force = true, .log = log.sink()}).to_json();
    // The requests in the order sent: two full ones and the remaining 500. The two reports are
    // among these keys and get no request of their own.
    EXPECT_EQ(counting.batches, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_TRUE(report["ok"]) << base::dump_json(report["errors"]);
    EXPECT_EQ(report["count"], 2500);
    // Each object holds one byte, so this sum leaves out the two reports although count includes
    // them: 2,500 keys deleted, 2,498 bytes of material.
    EXPECT_EQ(report["bytes"], 2498);
    EXPECT_EQ(report["uncovered"].size(), 2498u);  // the reports are never uncovered material
    EXPECT_TRUE(report["forced"]);
    EXPECT_TRUE(report["evidence"].is_null());
    // Without evidence there is nothing to take the code from, so it is null.
    EXPECT_TRUE(report["code"].is_null());
    EXPECT_EQ(report["remaining"], Json::array());
    // The underscore sorts after capital letters, so _materiales follows A000 to A006.
    EXPECT_EQ(report["cards"].back(), "_materiales");
    EXPECT_TRUE(log.contains("Deleting 2500 object(s), 0.0 GB, from s3://" + bucket + "/" + p));
}

// In a bucket that keeps versions, a plain delete only puts a marker over the object and its bytes
// stay, so a purge could report a deletion that did not happen. Suspended counts like enabled,
// since versions kept earlier survive the suspension, and a versioning state that cannot be read
// is a reason to stop as well.
TEST_F(Ocf, AVersionedBucketIsNotPurged) {
    struct Row {
        std::string name;
        std::string status;  // of the bucket's versioning; "" leaves it never turned on
        std::string read_error;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"enabled", "Enabled", "", "el bucket guarda versiones: los objetos no se borraron del todo"},
        {"suspended", "Suspended", "", "el bucket guarda versiones: los objetos no se borraron del todo"},
        {"unreadable", "", "GetBucketVersioning: AccessDenied", "GetBucketVersioning: AccessDenied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // S3 can suspend a bucket's versioning but cannot take it back to never enabled, so the
        // fixture's setup is run again for each row.
        SetUp();
        if (!row.status.empty()) moto_->set_versioning(bucket, row.status);
        const std::string key = prefix_of("DAY03") + "A001/C001.mov";
        put(key, "clip");
        Counting counting(*client);
        counting.versioning_error = row.read_error;
        const fs::path out = dir / (row.name + "_purge.json");
        // This stop comes back as a report with ok false and the reason in errors, not as a thrown
        // refusal, and force does not lift it. The report file must not appear either, since a
        // started report on disk stands for a purge to be resumed.
        const Json report =
            purge_ocf(counting, bucket, "p1", "DAY03", std::nullopt, {.force = true, .report_path = out}).to_json();
        EXPECT_TRUE(counting.batches.empty());  // no DeleteObjects, so no delete marker
        EXPECT_EQ(counting.aborts, 0);
        EXPECT_FALSE(report["ok"]);
        EXPECT_EQ(report["errors"], (Json{row.error}));
        EXPECT_EQ(report["deleted"], Json::array());
        EXPECT_EQ(report["count"], 0);
        EXPECT_EQ(report["remaining"], (Json{key}));
        EXPECT_EQ(keys(prefix_of("DAY03")), (std::vector<std::string>{key}));
        EXPECT_FALSE(fs::exists(out));  // nothing was begun
    }
}

// Covers the gap between the purge's checks and each deletion. A clip replaced in that gap has
// another ETag, so a deletion conditional on the verified ETag fails even when the size is the
// same. An upload that begins in the gap is found by looking at the pending uploads again. Each
// row says when the change strikes and what must be left.
TEST_F(Ocf, APurgeDeletesOnlyWhatStillIsTheObjectItVerified) {
    const std::string p = prefix_of("DAY01");
    const std::string clip = p + "A001/A001C001.mov";
    const std::string upload_key = p + "B002/B002C001.mxf";
    // The card's manifest goes only after every other file of its card: it stays with a clip that
    // stays, and with a purge stopped before it.
    const std::string mhl = p + "A001/A001.mhl";
    struct Row {
        std::string name;
        // Used as the key into on_pending; 2 is the look between the checks and the first batch.
        // Rows that set before_delete leave it at 0, where it is not used.
        int at_pending = 0;          // the change comes before this look at the pending uploads
        bool before_delete = false;  // or while the first deletion is on its way
        std::function<void()> change;
        Json uncovered;
        // Compared with the bucket's listing as a whole, so the order counts: A001.mhl stands
        // before A001C001.mov because the dot sorts before C. The loop appends the day's reports,
        // which sort after the card.
        std::vector<std::string> left;  // keys the bucket keeps
        // False where the change stops the purge before its first batch; then the bucket must
        // equal the listing taken before the purge.
        bool deleted_any = true;
    };
    // Builds the change without running it: the returned function overwrites the clip when a hook
    // calls it. 777 gives another size; 2600 is the clip's own size with other bytes, which a
    // comparison of sizes would miss.
    const auto replace = [this, clip](std::size_t size) {
        return [this, clip, size] { put(clip, clip_bytes(size, 9)); };
    };
    const auto begin_upload = [this, upload_key] {
        client->create_multipart_upload({.bucket = bucket, .key = upload_key});
    };
    // In the four replacement rows the clip stays and holds its manifest back. An upload that
    // arrives before the first batch keeps the whole day, while one that arrives during the last
    // batch finds the other material already on its way out, so only the manifest is left beside
    // the reports.
    const std::vector<Row> rows = {
        {"replaced by another size after the checks",
         2,
         false,
         replace(777),
         Json{clip + ": cambió después de la bajada verificada"},
         {mhl, clip}},
        {"replaced at the same size (new CRC32, the MHL unchanged)",
         2,
         false,
         replace(2600),
         Json{clip + ": cambió después de la bajada verificada"},
         {mhl, clip}},
        {"replaced by another size while its deletion is on its way",
         0,
         true,
         replace(777),
         Json{clip + ": cambió después de la bajada verificada"},
         {mhl, clip}},
        {"replaced at the same size while its deletion is on its way",
         0,
         true,
         replace(2600),
         Json{clip + ": cambió después de la bajada verificada"},
         {mhl, clip}},
        {"an upload arriving before the first batch", 2, false, begin_upload, Json{upload_key}, {}, false},
        {"an upload arriving during the last batch", 0, true, begin_upload, Json{upload_key}, {mhl}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_day();
        download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ");
        const auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
        ASSERT_TRUE(evidence);
        const auto before = keys(p);
        Counting counting(*client);
        if (row.before_delete)
            counting.before_delete = row.change;
        else
            counting.on_pending[row.at_pending] = row.change;
        const Json report = purge_ocf(counting, bucket, "p1", "DAY01", evidence).to_json();
        EXPECT_FALSE(report["ok"]);
        EXPECT_FALSE(report["forced"]);
        EXPECT_EQ(report["uncovered"], row.uncovered);
        EXPECT_EQ(counting.aborts, 0);  // only a forced purge aborts uploads
        EXPECT_EQ(report["aborted_uploads"], 0);
        // An unforced purge leaves the upload pending, and a listing of keys does not show it. The
        // test aborts it here so that it cannot block the next row's purge.
        const auto uploads = client->list_multipart_uploads({.bucket = bucket, .prefix = p}).uploads;
        for (const auto& upload : uploads)
            client->abort_multipart_upload({.bucket = bucket, .key = upload.key, .upload_id = upload.upload_id});
        // Whatever material stays (kept, or still arriving), the day's reports stay with it.
        std::vector<std::string> left = row.left;
        for (const auto& key : before)
            if (key.starts_with(p + "_reports/")) left.push_back(key);
        EXPECT_EQ(keys(p), row.deleted_any ? left : before);
        EXPECT_EQ(counting.batches.empty(), !row.deleted_any);
        // Every deletion is conditional on the object the purge verified.
        for (const auto& etag : counting.if_matches) EXPECT_TRUE(etag.size() > 2 && etag.front() == '"') << etag;
        for (const Json& d : report["deleted"]) EXPECT_EQ(std::ranges::count(left, d["key"].get<std::string>()), 0);
        EXPECT_EQ(report["count"], report["deleted"].size());
        // The day starts with 5 material keys and 3 reports. A replaced clip leaves itself, the
        // manifest and the reports, so 8 - 5 = 3 are deleted; the upload during the last batch
        // leaves the manifest and the reports, so 8 - 4 = 4.
        EXPECT_EQ(report["count"], row.deleted_any ? before.size() - left.size() : 0);
        if (row.deleted_any) {
            EXPECT_EQ(report["remaining"], Json(left));
        }
    }
}

// Versioning can be switched on after the purge has begun. Before the first batch that stops the
// purge with an error and nothing is sent. While deletions are out, the service answers them with
// delete markers, and those keys have to be reported as uncovered, not as deleted.
TEST_F(Ocf, VersioningTurnedOnDuringAPurgeIsNoDeletion) {
    const std::string p = prefix_of("DAY01");
    struct Row {
        std::string name;
        bool before_delete;  // else before the first batch
    };
    for (const auto& row : std::vector<Row>{{"before the first batch", false}, {"while the deletions are out", true}}) {
        SCOPED_TRACE(row.name);
        fresh_day();
        download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ");
        const auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
        ASSERT_TRUE(evidence);
        const auto before = keys(p);
        Counting counting(*client);
        const auto turn_on = [this] { moto_->set_versioning(bucket, "Enabled"); };
        if (row.before_delete)
            counting.before_delete = turn_on;
        else
            counting.on_pending[2] = turn_on;
        const Json report = purge_ocf(counting, bucket, "p1", "DAY01", evidence).to_json();
        EXPECT_FALSE(report["ok"]);
        EXPECT_EQ(report["count"], 0);
        EXPECT_EQ(report["deleted"], Json::array());
        if (row.before_delete) {
            // Each material key sent was answered with a delete marker: hidden, its bytes kept,
            // nothing certified; the card's manifest, kept for its clips, and the reports, kept for
            // that material, were never sent.
            const std::string mhl = p + "A001/A001.mhl";
            Json uncovered = Json::array();
            std::vector<std::string> unsent;
            for (const auto& key : before)
                if (key.starts_with(p + "_reports/") || key == mhl)
                    unsent.push_back(key);
                else
                    uncovered.push_back(key + ": el bucket guarda versiones: los objetos no se borraron del todo");
            EXPECT_EQ(report["uncovered"], uncovered);
            // Once deletions are out, the reason is attached to each key in uncovered and errors
            // stays empty; in the other row the same reason is a single entry in errors.
            EXPECT_EQ(report["errors"], Json::array());
            // A key under a delete marker drops out of a plain listing, so only the keys that were
            // not sent appear. A short listing alone is therefore no proof that the bytes are
            // gone.
            EXPECT_EQ(keys(p), unsent);
            EXPECT_EQ(report["kept"].front(), mhl + ": se guarda mientras quede material de su tarjeta");
        } else {
            EXPECT_TRUE(counting.batches.empty());
            EXPECT_EQ(report["errors"], (Json{"el bucket guarda versiones: los objetos no se borraron del todo"}));
            EXPECT_EQ(keys(p), before);
        }
    }
}

// The ETag ties a verified download to the object that is in the bucket now. Without it, a
// replacement of the same size cannot be told from the object that was downloaded, so such
// evidence is refused as a whole, forced or not.
TEST_F(Ocf, EvidenceWithoutTheObjectsETagsIsRefused) {
    upload_day();
    download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    const std::string p = prefix_of("DAY01");
    auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(evidence);
    for (Json& o : (*evidence)["objects"]) {
        o.erase("etag");
        o.erase("crc32");
    }
    // The same size, other bytes, the MHL as it was.
    put(p + "A001/A001C002.mov", clip_bytes(900, 5));
    const auto before = list_keys(*client, bucket, p);
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        EXPECT_EQ(error_of([&] {
                      purge_ocf(*client, bucket, "p1", "DAY01", evidence,
                                {.force = force, .evidence_source = "OCF_DAY01_download.json"})
                          .to_json();
                  }),
                  "La evidencia OCF_DAY01_download.json no registra los ETag de los objetos: corre `download` de "
                  "nuevo antes de borrar");
        EXPECT_EQ(keys(p).size(), before.size());
    }
}

// Resuming a purge deletes on the strength of its started report, so the resume repeats the
// checks: the evidence must be there, carry ETags, agree with the bucket's MHL and cover the plan,
// and the plan must stay inside the day. The five planted rows break one of these each and must be
// refused with nothing sent; the last plan is sound and completes.
TEST_F(Ocf, AStartedReportIsTrustedOnlyAsFarAsItsEvidenceCovers) {
    upload_day();
    download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    const std::string p = prefix_of("DAY01");
    const auto stored = latest_download_evidence(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(stored);
    put(p + "A001/A001C003.mov", "late");  // never downloaded
    // A started report as the purge writes it, naming the whole listing.
    const auto planted = [&](const Json& evidence, const std::vector<Listed>& plan) {
        Json to_delete = Json::array();
        for (const auto& o : plan) to_delete.push_back(Json{{"key", o.key}, {"size", o.size}, {"etag", o.etag}});
        return PurgeReport::from_json(
            Json{{"schema", "varnex.dailies.ocf_purge/1"},
                 {"state", "started"},
                 {"project_id", "p1"},
                 {"day", "DAY01"},
                 {"bucket", bucket},
                 {"rests_on", {{"source", "s3://" + bucket + "/" + stored->key}, {"evidence", evidence}}},
                 {"to_delete", to_delete},
                 {"sent", 0}});
    };
    // The day as the evidence knows it: the listing without the late clip but with the manifest
    // and the reports, 8 keys.
    std::vector<Listed> covered;
    for (auto o : list_keys(*client, bucket, p))
        if (o.key != p + "A001/A001C003.mov") covered.push_back(o);
    Json forged = stored->report;
    for (Json& f : forged["files"])
        if (f["path"] == "A001C001.mov") f["hash"] = "00000000000000000000000000000000";
    Json without_etags = stored->report;
    // Only the ETag goes and crc32 is left as it is; it does not make up for the ETag, and the
    // refusal is the same as with both gone.
    for (Json& o : without_etags["objects"]) o.erase("etag");
    struct Row {
        std::string name;
        PurgeReport started;
        std::string error;
    };
    // The expected text is compared with the start of the message, since the last refusal goes on
    // to name its keys.
    const std::vector<Row> rows = {
        {"no evidence", planted(nullptr, list_keys(*client, bucket, p)),
         "el borrado sin terminar no descansa en una bajada verificada de p1/DAY01"},
        {"a plan beyond the evidence", planted(stored->report, list_keys(*client, bucket, p)),
         "1 objeto(s) no están en una bajada verificada (¿subieron después, o falta bajar?): ['" + p +
             "A001/A001C003.mov']"},
        {"a key outside the day", planted(stored->report, {{"projects/p1/ocf/DAY02/A001/A001C001.mov", 4, "e"}}),
         "el borrado sin terminar nombra 1 clave(s) fuera de s3://" + bucket + "/" + p +
             ": ['projects/p1/ocf/DAY02/A001/A001C001.mov']"},
        {"evidence without ETags", planted(without_etags, covered),
         "La evidencia s3://" + bucket + "/" + stored->key +
             " no registra los ETag de los objetos: corre `download` de nuevo antes de borrar"},
        {"a digest the bucket's MHL contradicts", planted(forged, covered),
         "5 objeto(s) no están en una bajada verificada (¿subieron después, o falta bajar?): "},
    };
    const auto before = keys(p);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Counting counting(*client);
        const std::string error = error_of([&] { resume_purge(counting, row.started).to_json(); });
        EXPECT_TRUE(error.starts_with(row.error)) << error;
        EXPECT_TRUE(counting.batches.empty());
        EXPECT_EQ(keys(p), before);
    }
    // The plan the evidence covers completes; what arrived later is not touched (so the day is
    // not purged whole), and its card's manifest and the day's reports stay with it.
    const Json report = resume_purge(*client, planted(stored->report, covered)).to_json();
    std::vector<std::string> left = {p + "A001/A001.mhl", p + "A001/A001C003.mov"};
    for (const auto& o : covered)
        if (o.key.starts_with(p + "_reports/")) left.push_back(o.key);
    // covered has 8 keys and left has 5, one of which, the late clip, was never in covered; hence
    // the - 1. 8 - (5 - 1) = 4 deleted: two clips and two materials.
    EXPECT_EQ(report["count"], covered.size() - (left.size() - 1));
    EXPECT_EQ(report["errors"], Json::array());
    EXPECT_EQ(report["remaining"], Json(left));
    EXPECT_EQ(keys(p), left);
    EXPECT_EQ(report["kept"][0], p + "A001/A001.mhl: se guarda mientras quede material de su tarjeta");
    // The late clip was there before the resume began; it gets this reason because the bucket
    // holds it and the plan does not.
    EXPECT_EQ(report["kept"][1], p + "A001/A001C003.mov: subió durante el borrado");
}

// The purge removes the bucket's copy, so the archive has to hold the other one at that moment and
// not just at the download. An archive folder that is gone stops the whole purge; a single file
// that is gone or changed holds back its own key, its card's manifest and the reports. Whose
// archive it is decides what absence means: expected for another machine's, a refusal for this
// machine's or an unknown one's.
TEST_F(Ocf, TheArchiveCopyOnThisMachineIsLookedAtBeforeItsObjectGoes) {
    const std::string p = prefix_of("DAY01");
    const std::string clip = p + "A001/A001C001.mov";
    struct Row {
        std::string name;
        // Runs between the download and the purge and may alter the disk, the evidence or both.
        // The evidence it gets is a copy, so got.report still holds what the download wrote.
        std::function<void(const fs::path& ocf, Json& evidence)> change;
        std::string refused;                  // the purge's refusal, with "{dest}" for the OCF folder
        std::vector<std::string> kept;        // material keys left in the bucket
        std::string why;                      // what follows the kept clip's archive path
        bool elsewhere = false;               // the evidence names another machine
        std::optional<std::string> host_now;  // this machine's network name at the purge
        bool no_system_id = false;            // /etc/machine-id and its twin empty, at the download and the purge
        // Unset keeps the real identifier. An empty string is something else: a machine that
        // cannot identify itself, for which the purge refuses when the archive is gone.
        std::optional<std::string> id_now;    // this machine's identifier at the purge
    };
    const std::string unknown = std::string(MACHINE_UNKNOWN);
    // {host} and {id} stand for values known only after the row's download; the loop fills them in
    // from its report, and {dest} in the text below in the same way.
    const std::string same_id =
        "; la bajada se hizo en {host}, con el mismo identificador de máquina que esta ({id}): "
        "si es un clon de esta máquina, corre `purge` allí, o `download` de nuevo aquí";
    const std::string gone = "la copia del archivo en {dest} no está o no se puede leer";
    // The files stay intact under another path, but the purge looks where the evidence says, so an
    // archive that was moved counts as gone.
    const auto moved_away = [this](const fs::path& from) { fs::rename(from, dir / "moved"); };
    const std::vector<Row> rows = {
        {"the OCF folder removed", [](const fs::path& ocf, Json&) { fs::remove_all(ocf); }, gone},
        {"the OCF folder moved away", [&](const fs::path& ocf, Json&) { moved_away(ocf); }, gone},
        {"the archive root moved away",
         [&](const fs::path& ocf, Json&) { moved_away(ocf.parent_path().parent_path()); }, gone},
        {"the OCF folder unreadable (a file in its place)",
         [](const fs::path& ocf, Json&) {
             fs::remove_all(ocf);
             // The path exists again, as a plain file, so a check for existence alone would pass.
             // The refusal must be the one given for a folder that is gone.
             test::write_file(ocf, "not a folder");
         },
         gone},
        {"one clip of another size",
         [](const fs::path& ocf, Json&) { test::write_file(ocf / "A001" / "A001C001.mov", "short"); },
         "",
         {clip},
         "la copia del archivo cambió después de la bajada verificada"},
        {"one clip rewritten in place at the same size",
         [](const fs::path& ocf, Json&) { test::write_file(ocf / "A001" / "A001C001.mov", clip_bytes(2600, 3)); },
         "",
         {clip},
         "la copia del archivo cambió después de la bajada verificada"},
        {"one clip gone",
         [](const fs::path& ocf, Json&) { fs::remove(ocf / "A001" / "A001C001.mov"); },
         "",
         {clip},
         "la copia del archivo ya no está"},
        // Another stat, the same bytes (a file system that numbers inodes anew at each mount): read
        // once, its digest equal, it counts.
        {"one clip copied over itself",
         [](const fs::path& ocf, Json&) {
             const fs::path file = ocf / "A001" / "A001C001.mov";
             const std::string bytes = base::read_file(file);
             fs::remove(file);
             test::write_file(file, bytes);
         },
         ""},
        {"the evidence of another machine",
         [](const fs::path& ocf, Json& evidence) {
             // With the evidence naming another machine, an absent folder says nothing about the
             // archive: the purge goes ahead and logs that it did not check.
             fs::remove_all(ocf);
             evidence["host"] = "otra-maquina";
             evidence["machine_id"] = "another-machine";
         },
         "",
         {},
         "",
         true},
        // This machine renamed itself (a Mac on a network with a twin), or a clone of it: still
        // its archive, and the refusal says the identifiers match.
        {"this machine renamed, its OCF folder removed",
         [](const fs::path& ocf, Json&) { fs::remove_all(ocf); },
         gone + same_id,
         {},
         "",
         false,
         "vm-2"},
        {"this machine renamed, one clip rewritten in place",
         [](const fs::path& ocf, Json&) { test::write_file(ocf / "A001" / "A001C001.mov", clip_bytes(2600, 3)); },
         "",
         {clip},
         "la copia del archivo cambió después de la bajada verificada",
         false,
         "vm-2"},
        {"this machine renamed, its archive as it was", [](const fs::path&, Json&) {}, "", {}, "", false, "vm-2"},
        // A machine whose system keeps no identifier made one at the download: renamed, it is
        // still this machine.
        {"a machine without a system identifier, renamed, its archive removed",
         [](const fs::path& ocf, Json&) { fs::remove_all(ocf); },
         gone + same_id,
         {},
         "",
         false,
         "vm-2",
         true},
        {"a machine without a system identifier, its archive as it was",
         [](const fs::path&, Json&) {},
         "",
         {},
         "",
         false,
         std::nullopt,
         true},
        // Evidence that names no machine is no evidence of another one.
        {"evidence with an empty machine id, this machine renamed, its archive removed",
         [](const fs::path& ocf, Json& evidence) {
             fs::remove_all(ocf);
             evidence["machine_id"] = "";
         },
         unknown,
         {},
         "",
         false,
         "vm-2"},
        {"evidence from before machine ids, its archive removed",
         [](const fs::path& ocf, Json& evidence) {
             fs::remove_all(ocf);
             // The host name still matches in this row, yet the answer is the same as after a
             // rename: a name without an identifier does not settle which machine made the
             // archive.
             evidence.erase("machine_id");
         },
         unknown},
        {"evidence with an empty machine id, its archive here with one clip rewritten",
         [](const fs::path& ocf, Json& evidence) {
             // The machine cannot be told here either, but the archive folder is present, so its
             // files are checked one by one and only the rewritten clip counts as uncovered.
             evidence["machine_id"] = "";
             test::write_file(ocf / "A001" / "A001C001.mov", clip_bytes(2600, 3));
         },
         "",
         {clip},
         "la copia del archivo cambió después de la bajada verificada"},
        {"this machine unable to name itself, the archive removed",
         [](const fs::path& ocf, Json&) { fs::remove_all(ocf); },
         unknown,
         {},
         "",
         false,
         std::nullopt,
         false,
         ""},
        // Evidence of another machine whose archive folder is here (a disk moved over): checked here.
        {"another machine's evidence, its archive here with one clip rewritten",
         [](const fs::path& ocf, Json& evidence) {
             evidence["host"] = "otra-maquina";
             evidence["machine_id"] = "another-machine";
             test::write_file(ocf / "A001" / "A001C001.mov", clip_bytes(2600, 3));
         },
         "",
         {clip},
         "la copia del archivo cambió después de la bajada verificada"},
        // A re-download cut short after it set a file aside: the copy set aside is the archive's.
        {"one clip set aside by a re-download cut short",
         [](const fs::path& ocf, Json&) {
             // The clip is intact, only under the .qz-prev name. The purge has to put it back
             // before it looks, or it would take the clip for gone; the end of the loop checks
             // that no such name is left.
             fs::rename(ocf / "A001" / "A001C001.mov", ocf / "A001" / "A001C001.mov.qz-prev");
         },
         ""},
        // Put back under its name, it is not the file the download verified.
        {"one clip set aside with other bytes",
         [](const fs::path& ocf, Json&) {
             fs::remove(ocf / "A001" / "A001C001.mov");
             test::write_file(ocf / "A001" / "A001C001.mov.qz-prev", clip_bytes(2600, 3));
         },
         "",
         {clip},
         "la copia del archivo cambió después de la bajada verificada"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Renaming onto a folder that is not empty fails, so whatever an earlier row moved away is
        // cleared first.
        fs::remove_all(dir / "moved");
        fresh_day();
        // Both overrides last for one row and must span the download and the purge: the identifier
        // made at the download is kept in this state folder, and a purge without that folder would
        // not find it again.
        std::optional<base::PrivateStateOverride> state;
        std::optional<base::MachineIdSources> sources;
        if (row.no_system_id) {
            // One source is an empty file and the other does not exist, so both ways of having no
            // system identifier are met.
            test::write_file(dir / "etc-machine-id", "");
            state.emplace(dir / (row.name + " state"));
            sources.emplace(std::vector<fs::path>{dir / "etc-machine-id", dir / "no-dbus-machine-id"});
        }
        const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ");
        if (row.no_system_id) {
            // The stored identifier ends in a newline that the report's value does not have, hence
            // the one added here.
            EXPECT_EQ(got.report["machine_id"].get<std::string>() + "\n",
                      base::read_file(dir / (row.name + " state") / std::string(base::MADE_MACHINE_ID)));
        }
        ASSERT_TRUE(got.ok());
        for (const Json& f : got.report["files"])  // each file as the download left it
            EXPECT_TRUE(f["stat"].is_object()) << f;
        const auto before = keys(p);
        Json evidence = got.report;
        row.change(got.dest, evidence);
        test::CapturedLog seen;
        std::optional<base::HostIdentityOverride> renamed;
        // Set after the download, so the evidence carries the earlier identity and the purge alone
        // sees the new one.
        if (row.host_now || row.id_now) renamed.emplace(row.host_now, row.id_now);
        if (!row.refused.empty()) {
            std::string refused = row.refused;
            // The replaced lengths are those of the placeholders, 6 for {dest} and {host} and 4
            // for {id}; only the first occurrence of each is filled in.
            if (const auto at = refused.find("{dest}"); at != std::string::npos)
                refused.replace(at, 6, got.dest.string());
            if (const auto at = refused.find("{host}"); at != std::string::npos)
                refused.replace(at, 6, got.report["host"].get<std::string>());
            if (const auto at = refused.find("{id}"); at != std::string::npos)
                refused.replace(at, 4, got.report["machine_id"].get<std::string>());
            // Force excuses uncovered material but not an archive that is gone, so both passes
            // must fail with the same text.
            for (const bool force : {false, true})
                EXPECT_EQ(
                    error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", evidence, {.force = force}).to_json(); }),
                    refused)
                    << force;
            EXPECT_EQ(keys(p), before);
            continue;
        }
        const Json report = purge_ocf(*client, bucket, "p1", "DAY01", evidence, {.log = seen.sink()}).to_json();
        EXPECT_EQ(report["ok"], row.kept.empty()) << base::dump_json(report);
        // While a clip stays, so do its card's manifest and the day's reports.
        std::vector<std::string> left;
        // Filtering the earlier listing keeps its order, so the result can be compared with keys()
        // directly. Where no clip is kept, left stays empty and so must the bucket.
        if (!row.kept.empty())
            for (const auto& key : before)
                if (std::ranges::count(row.kept, key) || key == p + "A001/A001.mhl" || key.starts_with(p + "_reports/"))
                    left.push_back(key);
        EXPECT_EQ(keys(p), left);
        Json uncovered = Json::array();
        // An uncovered entry names the archived file, not the key: cutting the day's prefix off
        // the key leaves A001/A001C001.mov, which is joined to the download's folder.
        for (const auto& key : row.kept)
            uncovered.push_back((got.dest / key.substr(p.size())).string() + ": " + row.why);
        EXPECT_EQ(report["uncovered"], uncovered);
        for (const Json& d : report["deleted"]) EXPECT_EQ(std::ranges::count(left, d["key"].get<std::string>()), 0);
        // Compared both ways: the note must appear when another machine's archive is absent, and
        // must not when that machine's archive is here and gets checked.
        EXPECT_EQ(seen.contains("The archive copy is on otra-maquina: not checked from here"), row.elsewhere);
        // What the archive keeps, it keeps under each file's own name.
        if (fs::exists(got.dest)) {
            for (const auto& entry : fs::recursive_directory_iterator(got.dest))
                EXPECT_FALSE(entry.path().string().ends_with(".qz-prev")) << entry.path();
        }
    }
}

// On exFAT a matching stat is no proof that the bytes are unchanged, so the purge reads the files.
// The test rewrites a clip until its stat equals the recorded one and expects it to be held back
// all the same. It runs in two languages because the log line is translated while the report's
// text stays Spanish.
TEST_F(Ocf, OnExfatEveryArchivedFileIsReadBeforeItsObjectGoes) {
    test::ExfatVolume exfat;
    const std::string p = prefix_of("DAY01");
    const std::string clip = p + "A001/A001C001.mov";
    for (const std::string lang : {"en", "es"}) {
        SCOPED_TRACE(lang);
        fresh_day();
        const auto got = download_ocf(*client, bucket, "p1", "DAY01", exfat / (bucket + lang), "QZ");
        ASSERT_TRUE(got.ok()) << base::dump_json(got.report);
        // Rewritten in place at its size (dd conv=notrunc), its times put back (touch -r): exFAT keeps
        // no change time of its own, so the stat is the one the download recorded.
        const fs::path file = got.dest / "A001" / "A001C001.mov";
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        {
            // Opened without O_TRUNC and written at full length, the file keeps its inode and its
            // size. The inner scope closes it before the times are set back, so no write of this
            // descriptor comes after them.
            const base::UniqueFd fd(::open(file.c_str(), O_WRONLY));
            const std::string other = clip_bytes(2600, 3);
            ASSERT_TRUE(base::write_all(fd.get(), other.data(), other.size()));
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        Json recorded;
        for (const Json& f : got.report["files"])
            if (f["path"] == "A001C001.mov") recorded = f["stat"];
        // Guards the test's own premise: if the stats differed, the purge could catch the clip
        // without reading its bytes and the test would prove nothing about reading.
        ASSERT_EQ(stat_of(file), stat_from(recorded)) << "the stat alone would pass it";

        i18n::set_language(lang);
        test::CapturedLog seen;
        const Json report = purge_ocf(*client, bucket, "p1", "DAY01", got.report, {.log = seen.sink()}).to_json();
        // The language is shared state, set back right after the purge so that neither the next
        // round's download nor a later test inherits it.
        i18n::set_language("en");
        EXPECT_FALSE(report["ok"]);
        EXPECT_EQ(report["uncovered"],
                  (Json{file.string() + ": la copia del archivo cambió después de la bajada verificada"}));
        std::vector<std::string> left = {p + "A001/A001.mhl", clip};
        for (const auto& key : keys(p))
            if (key.starts_with(p + "_reports/")) left.push_back(key);
        EXPECT_EQ(keys(p), left);
        // The 5 files are the two clips, the manifest and the two materials.
        EXPECT_TRUE(seen.contains(lang == "es"
                                      ? "la copia del archivo está en exFAT: se leen los 5 archivos antes de borrar"
                                      : "the archive copy is on exFAT: its 5 files are read before deleting"))
            << testing::PrintToString(seen.lines());
    }
}

// Where a stat vouches for nothing, each file is read right before its own key goes: a clip
// rewritten at its size with its times put back after the first key's deletion is out (when a
// read of the whole batch up front would have passed it) is read as it is now, and stays.
TEST_F(Ocf, OnExfatEachFileIsReadRightBeforeItsOwnKeyGoes) {
    test::ExfatVolume exfat;
    const std::string p = prefix_of("DAY01");
    fresh_day();
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", exfat / bucket, "QZ");
    ASSERT_TRUE(got.ok()) << base::dump_json(got.report);
    const fs::path first = got.dest / "A001" / "A001C001.mov";
    const fs::path second = got.dest / "A001" / "A001C002.mov";
    Counting counting(*client);
    // Joins the two hooks: the deletion hook fulfils the promise and the read hook waits for it. A
    // promise can be fulfilled only once, so before_delete must run for one deletion and no more.
    std::promise<void> first_out;
    counting.before_delete = [&] { first_out.set_value(); };
    std::vector<fs::path> read;
    // Called with each archived file just before the purge reads it. It records the order, and for
    // the second clip alone it goes on to change the bytes.
    const auto rewrite_second = [&](const fs::path& path) {
        read.push_back(path);
        if (path != second) return;
        // A purge that read the whole batch before it sent anything would wait here forever, as
        // the deletion it waits for would not come.
        first_out.get_future().wait();  // held here until the first deletion is on its way
        EXPECT_EQ(counting.sent_keys, (std::vector<std::string>{p + "A001/A001C001.mov"}));
        struct stat before {};
        ASSERT_EQ(::stat(second.c_str(), &before), 0);
        {
            const base::UniqueFd fd(::open(second.c_str(), O_WRONLY));
            const std::string other = clip_bytes(900, 7);
            ASSERT_TRUE(base::write_all(fd.get(), other.data(), other.size()));
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, second.c_str(), times, 0), 0);
    };
    const Json report =
        purge_ocf(counting, bucket, "p1", "DAY01", got.report, {.before_read = rewrite_second}).to_json();
    EXPECT_FALSE(report["ok"]);
    EXPECT_EQ(report["uncovered"],
              (Json{second.string() + ": la copia del archivo cambió después de la bajada verificada"}));
    // Every material file was read once, in the order its key goes; the clip read after its
    // rewrite stays, with its card's manifest and the day's reports.
    EXPECT_EQ(read, (std::vector<fs::path>{first, second, got.dest / "_materiales/luts/show.cube",
                                           got.dest / "_materiales/sound/roll01.wav"}));
    std::vector<std::string> left = {p + "A001/A001.mhl", p + "A001/A001C002.mov"};
    for (const auto& key : keys(p))
        if (key.starts_with(p + "_reports/")) left.push_back(key);
    EXPECT_EQ(keys(p), left);
    // The clip stayed because the purge did not ask for its deletion, not because the service
    // turned the request down.
    EXPECT_EQ(std::ranges::count(counting.sent_keys, p + "A001/A001C002.mov"), 0);
}

// A re-download cut short after it set the archive's files aside: before the purge counts them,
// they go back under their own names, and the certified day leaves every file as itself.
TEST_F(Ocf, FilesACutReDownloadSetAsideAreBackUnderTheirNamesBeforeThePurge) {
    const std::string p = prefix_of("DAY01");
    fresh_day();
    const auto first = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    ASSERT_TRUE(first.ok());
    // Taken before the second download, so the last check can tell that each file is back at its
    // own path with its own bytes.
    std::map<fs::path, std::string> archived;
    for (const auto& entry : fs::recursive_directory_iterator(first.dest))
        if (entry.is_regular_file()) archived[entry.path()] = base::read_file(entry.path());
    // Its record of what it downloaded lost, the next download trusts nothing present: it sets
    // every file aside, and is cut at its first byte.
    fs::remove(first.dest.parent_path() / ".OCF_DAY01_fetched.jsonl");
    std::stop_source stop;
    // The stop is requested from the progress callback, so it strikes once bytes are flowing, when
    // the files present have already been set aside.
    EXPECT_THROW(download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ",
                              {.progress = [&](std::uint64_t) { stop.request_stop(); }, .stop = stop.get_token()}),
                 base::Interrupted);
    // The first file may have come down whole before the cut; the others are only set aside.
    std::size_t aside = 0;
    for (const auto& entry : fs::recursive_directory_iterator(first.dest))
        if (const std::string name = entry.path().string(); name.ends_with(".qz-prev"))
            aside += fs::exists(name.substr(0, name.size() - 8)) ? 0 : 1;
    // Five files were set aside and at most one came down again before the cut, so at least four
    // must be waiting.
    ASSERT_GE(aside, 4u);

    test::CapturedLog seen;
    // The cut download threw and gave no report, so the purge rests on the first one's. It still
    // describes these files, since setting them aside only renamed them.
    const Json report = purge_ocf(*client, bucket, "p1", "DAY01", first.report, {.log = seen.sink()}).to_json();
    EXPECT_TRUE(report["ok"]) << base::dump_json(report);
    EXPECT_TRUE(keys(p).empty());
    EXPECT_TRUE(seen.contains(
        fmt::format("  {} file(s) a download cut short left set aside are back under their names", aside)))
        << testing::PrintToString(seen.lines());
    for (const auto& [path, bytes] : archived) EXPECT_EQ(base::read_file(path), bytes) << path;
}

// Two keys that lead to one archived file could each be checked against that file and both be
// deleted, leaving one copy for two objects. Such evidence is refused even under force, whether
// the names coincide on a disk that ignores case or are two links to the same file.
TEST_F(Ocf, EvidenceWhoseKeysAreOneArchivedFileIsRefused) {
    test::ExfatVolume exfat;
    const std::string p = prefix_of("DAY01");
    struct Row {
        std::string name;
        bool on_exfat;
        std::string twin;  // the second key's path in the card, as the evidence names it
        std::function<void(const fs::path& card)> make;
    };
    const std::vector<Row> rows = {
        // A name that a case-insensitive archive takes for the clip's own.
        {"two names on exFAT", true, "a001c001.mov", [](const fs::path&) {}},
        // A hard link in the archive to another clip.
        {"a hard link on the build's folder", false, "A001C002.mov",
         [](const fs::path& card) {
             // The second name has to go first, since a hard link cannot be created over an
             // existing name. Afterwards both names lead to one inode with the first clip's bytes.
             fs::remove(card / "A001C002.mov");
             fs::create_hard_link(card / "A001C001.mov", card / "A001C002.mov");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_day();
        const fs::path root = row.on_exfat ? exfat / bucket : dir / bucket;
        const auto got = download_ocf(*client, bucket, "p1", "DAY01", root, "QZ");
        ASSERT_TRUE(got.ok()) << base::dump_json(got.report);
        Json evidence = got.report;
        const std::string twin_key = p + "A001/" + row.twin;
        // This twin is uploaded after the download and added to the evidence by hand with its size
        // and its current ETag, so evidence and bucket agree and only the archive can give a
        // reason to refuse. The hard-link row needs none of this: its second key was downloaded as
        // usual.
        if (row.twin == "a001c001.mov") {
            // Another object of the clip's size under a name only the case tells apart, as a
            // forged or older report might list it.
            put(twin_key, clip_bytes(2600, 8));
            const auto head = client->head_object({.bucket = bucket, .key = twin_key});
            evidence["objects"].push_back(
                Json{{"key", twin_key}, {"size", 2600}, {"etag", bare_etag(head.etag)}, {"crc32", nullptr}});
        }
        row.make(got.dest / "A001");
        const auto before = keys(p);
        const std::string refused =
            error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", evidence, {.force = true}).to_json(); });
        // There are two reasons with texts of their own: names that a disk ignoring case or
        // accents takes for one, and names that differ but turn out to be one file in this
        // archive.
        const std::string why = row.twin == "a001c001.mov"
                                    ? ", que en un disco que no distingue mayúsculas o acentos son un solo archivo"
                                    : " son un solo archivo en la copia del archivo";
        EXPECT_NE(refused.find(" y " + twin_key + why), std::string::npos) << refused;
        EXPECT_EQ(keys(p), before);
    }
}

// A zero-byte key that ends in a slash is how some S3 tools mark a folder. It gives no file to
// verify, so verified stays at 5, but the evidence must still list it among its objects; otherwise
// the purge would count it as uncovered and refuse the day.
TEST_F(Ocf, AFolderMarkerIsListedAndCovered) {
    upload_day();
    const std::string p = prefix_of("DAY01");
    client->put_object({.bucket = bucket, .key = p + "A001/sub/", .body = s3::Body()});
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    ASSERT_TRUE(got.ok()) << base::dump_json(got.report);
    EXPECT_EQ(got.report["totals"]["verified"], 5);
    EXPECT_EQ(std::ranges::count_if(got.report["objects"],
                                    [&](const Json& o) { return o["key"] == p + "A001/sub/" && o["size"] == 0; }),
              1);
    const Json report =
        purge_ocf(*client, bucket, "p1", "DAY01", latest_download_report(*client, bucket, "p1", "DAY01")).to_json();
    EXPECT_TRUE(report["ok"]) << base::dump_json(report);
    EXPECT_FALSE(report["forced"]);
    EXPECT_TRUE(keys(p).empty());
}

// Evidence has to be a well-formed report of a verified download, of this project, day and bucket,
// naming keys of that day. Each row breaks one of these, and force does not help: purging with no
// evidence at all is possible under force, resting on a report of something else is not.
TEST_F(Ocf, EvidenceOfSomethingElseIsRefusedForcedOrNot) {
    upload_day();
    download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    const std::string p = prefix_of("DAY01");
    const auto stored = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(stored);
    struct Row {
        std::string name;
        std::function<void(Json&)> change;
        std::string error;  // after "La evidencia X "
    };
    const std::vector<Row> rows = {
        {"not an object", [](Json& e) { e = Json::array(); }, "no es un objeto JSON"},
        {"an unknown schema", [](Json& e) { e["schema"] = "varnex.dailies.ocf_download/9"; },
         "no es un reporte de bajada (esquema 'varnex.dailies.ocf_download/9')"},
        {"another day's",
         [](Json& e) {
             // Day and prefix change together, so the report agrees with itself and is plainly
             // another day's, not a damaged one.
             e["day"] = "DAY02";
             e["prefix"] = prefix_of("DAY02");
         },
         "es de p1/DAY02 en s3://" + bucket + "/projects/p1/ocf/DAY02/, no de p1/DAY01"},
        {"another bucket's", [](Json& e) { e["bucket"] = "qz-otro"; },
         "es de p1/DAY01 en s3://qz-otro/projects/p1/ocf/DAY01/, no de p1/DAY01"},
        {"not ok", [](Json& e) { e["ok"] = false; }, "no es de una bajada verificada (su ok no es true)"},
        {"a size of the wrong type", [](Json& e) { e["objects"][1]["size"] = "2600"; },
         "no tiene la forma de un reporte de bajada: objects[1]"},
        {"files of the wrong type", [](Json& e) { e["files"] = Json::object(); },
         "no tiene la forma de un reporte de bajada: files"},
        {"keys outside the prefix",
         [](Json& e) {
             e["objects"].push_back(
                 Json{{"key", "projects/p1/ocf/DAY02/A001/A001C001.mov"}, {"size", 1}, {"etag", "e"}});
             // This key begins with the day's prefix, so comparing beginnings would let it
             // through; its two .. steps lead out to projects/p1/ocf/DAY02/x.
             e["objects"].push_back(
                 Json{{"key", prefix_of("DAY01") + "A001/../../DAY02/x"}, {"size", 1}, {"etag", "e"}});
         },
         "nombra 2 clave(s) fuera de s3://" + bucket + "/" + p + ": ['projects/p1/ocf/DAY02/A001/A001C001.mov', '" + p +
             "A001/../../DAY02/x']"},
    };
    const auto before = keys(p);
    for (const auto& row : rows)
        for (const bool force : {false, true}) {
            SCOPED_TRACE(row.name + (force ? ", forced" : ""));
            // A new copy for each pass, so no row's change carries over into the next.
            Json evidence = *stored;
            row.change(evidence);
            Counting counting(*client);
            EXPECT_EQ(error_of([&] {
                          purge_ocf(counting, bucket, "p1", "DAY01", evidence, {.force = force, .evidence_source = "X"})
                              .to_json();
                      }),
                      "La evidencia X " + row.error);
            EXPECT_TRUE(counting.sent_keys.empty());
            EXPECT_EQ(keys(p), before);
        }
}

// Two odd keys are told apart. The doubled slash makes a key unfit as a local path, yet it can be
// deleted under its own name. The climbing key, once its .. steps are resolved, turns from
// DAY01/A001/../../DAYY/x.mov into DAYY/x.mov beside the day, so it is neither downloaded nor sent
// for deletion.
TEST_F(Ocf, KeysThatAreNoPathInsideTheDayAreNamedAndNeverSentOutside) {
    upload_day();
    const std::string p = prefix_of("DAY01");
    const std::string doubled = p + "A001//A001C001.mov";
    const std::string climbing = p + "A001/../../DAYY/x.mov";
    put_raw(doubled, "twice");
    put_raw(climbing, "climbs");
    put("projects/p1/ocf/DAYY/x.mov", "another day's");  // where the climbing key leads once squashed
    test::CapturedLog seen;
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ", {.log = seen.sink()});
    EXPECT_FALSE(got.ok());
    for (const auto& key : {doubled, climbing}) {
        const std::string text = key + ": la clave no es una ruta segura dentro del día; no se baja";
        // Counted and not just searched for: each of the two keys is to be named once.
        EXPECT_EQ(std::ranges::count(got.report["download"]["errors"], Json(text)), 1) << key;
        EXPECT_TRUE(seen.contains("  " + text)) << key;
    }
    EXPECT_FALSE(fs::exists(dir / "arch" / "QZ" / "DAYY"));
    EXPECT_FALSE(fs::exists(dir / "arch" / "DAYY"));

    // Forced, the day goes but for the key whose HTTP path would name another object; the
    // reports stay beside it, and the other day's object is untouched.
    Counting counting(*client);
    const Json report = purge_ocf(counting, bucket, "p1", "DAY01", std::nullopt, {.force = true}).to_json();
    EXPECT_FALSE(report["ok"]);
    EXPECT_EQ(std::ranges::count(counting.sent_keys, climbing), 0);
    std::vector<std::string> left = {climbing, p + "A001/A001.mhl"};
    for (const auto& key : keys(p))
        if (key.starts_with(p + "_reports/")) left.push_back(key);
    EXPECT_EQ(left.size(), 5u);  // the card's report, the materials report and the download's evidence
    EXPECT_EQ(keys(p), left);
    // The three reasons follow from one another. The climbing key cannot be sent; it begins with
    // A001/, so it counts as that card's material and holds the manifest; and as material of the
    // day it holds the reports.
    EXPECT_EQ(report["kept"][0], climbing + ": la clave no es una ruta segura dentro del día; no se borra");
    EXPECT_EQ(report["kept"][1], left[1] + ": se guarda mientras quede material de su tarjeta");
    EXPECT_EQ(report["kept"][2], left[2] + ": se guarda mientras quede material de la jornada");
    EXPECT_EQ(keys("projects/p1/ocf/DAYY/"), (std::vector<std::string>{"projects/p1/ocf/DAYY/x.mov"}));
}

// kept explains each key that is still there, in a fixed order: material in key order, then the
// reports, then uploads still pending. What it says of the manifest and the reports depends on how
// the purge ended: they are held for material that stays, or were not reached because the purge
// stopped.
TEST_F(Ocf, EachKeyThatStaysSaysWhy) {
    const std::string p = prefix_of("DAY01");
    const std::string clip = p + "A001/A001C001.mov";
    const std::string late = p + "A001/A001C009.mov";
    const std::string mhl = p + "A001/A001.mhl";
    const std::string day_kept = "se guarda mientras quede material de la jornada";
    const std::string stopped = "el borrado se detuvo antes de llegar a ella";
    struct Row {
        std::string name;
        std::function<void(Counting&)> arrange;
        std::vector<std::string> kept_material;  // the material lines of `kept`, then the reports'
        std::string reports_why;                 // what follows each report's key
        std::vector<std::string> tail;           // what follows the reports' lines
    };
    const std::vector<Row> rows = {
        {"a deletion the service refuses",
         [&](Counting& c) { c.denied = {clip}; },
         {mhl + ": se guarda mientras quede material de su tarjeta", clip + ": AccessDenied"},
         day_kept,
         {}},
        {"a key arriving during the purge",
         [&](Counting& c) { c.before_delete = [&] { put(late, "late"); }; },
         {mhl + ": se guarda mientras quede material de su tarjeta", late + ": subió durante el borrado"},
         day_kept,
         {}},
        // Material still arriving stops the purge before the card's manifest and the reports.
        {"an upload left arriving",
         [&](Counting& c) {
             // Begun while the material's deletions are out, so the clips still go. The purge
             // finds the upload at a later look and stops before the manifest.
             c.before_delete = [&] { client->create_multipart_upload({.bucket = bucket, .key = late}); };
         },
         {mhl + ": " + stopped},
         stopped,
         {late + ": subida sin terminar"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_day();
        download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ");
        const auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
        ASSERT_TRUE(evidence);
        Counting counting(*client);
        row.arrange(counting);
        const Json report = purge_ocf(counting, bucket, "p1", "DAY01", evidence).to_json();
        EXPECT_FALSE(report["ok"]);
        std::vector<std::string> kept = row.kept_material;
        for (const auto& key : keys(p))
            if (key.starts_with(p + "_reports/")) kept.push_back(key + ": " + row.reports_why);
        // The expected report lines are built from the bucket itself, so deleted reports would
        // simply be absent from both sides; this bound makes sure they are there.
        EXPECT_GE(kept.size(), row.kept_material.size() + 3);  // the card's report, the materials', the evidence
        kept.insert(kept.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(report["kept"], Json(kept));
        for (const auto& upload : client->list_multipart_uploads({.bucket = bucket, .prefix = p}).uploads)
            client->abort_multipart_upload({.bucket = bucket, .key = upload.key, .upload_id = upload.upload_id});
    }
}

// Each download of the day is stored with its place among the day's; the clocks of the machines
// that made them decide nothing, behind or ahead.
TEST_F(Ocf, TheNewestEvidenceIsTheLastStoredWhateverTheClocksOfItsMachines) {
    const std::string p = prefix_of("DAY01");
    const base::SysTime at(std::chrono::seconds(1790000000));
    struct Row {
        std::string name;
        std::vector<base::SysTime> clocks;  // of each download, in the order they ran
        bool break_last = false;            // the last one finds the bucket's clip changed
    };
    const std::vector<Row> rows = {
        {"a later download on a machine a day behind", {at, at - 24h}},
        {"a later download on a machine a year ahead", {at, at + 24h * 365}},
        {"three downloads, the middle one ahead", {at, at + 24h * 365, at + 1h}},
        {"a later download that is not ok, on a machine behind", {at, at - 24h}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_day();
        std::vector<Json> made;
        for (std::size_t i = 0; i < row.clocks.size(); ++i) {
            // Replaces a clip under the old manifest, so the last download finds bytes that the
            // MHL contradicts. It is not ok, yet it is stored and takes its place in the sequence.
            if (row.break_last && i + 1 == row.clocks.size()) put(p + "A001/A001C002.mov", clip_bytes(900, 5));
            test::FakeClock clock(row.clocks[i]);
            made.push_back(
                download_ocf(*client, bucket, "p1", "DAY01", dir / row.name, "QZ", {.clock = &clock}).report);
            // Places run from 1 in the order the downloads ran. Ordered by time instead, the
            // second of the pair at and at - 24h would pass for the older one.
            EXPECT_EQ(made.back()["sequence"], i + 1);
        }
        test::CapturedLog seen;
        const auto newest = latest_download_evidence(*client, bucket, "p1", "DAY01", {.log = seen.sink()});
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->report, made.back());
        // A last download that is not ok is still the newest evidence and hides the good one
        // before it: problem is set, and latest_download_report returns nothing instead of falling
        // back.
        EXPECT_EQ(newest->problem.has_value(), row.break_last);
        EXPECT_EQ(latest_download_report(*client, bucket, "p1", "DAY01").has_value(), !row.break_last);
        EXPECT_TRUE(seen.lines().empty()) << testing::PrintToString(seen.lines());
    }
    // A body that is not JSON, and a report of another day kept under this one, are named and
    // passed over.
    put(p + "_reports/_download_29991231T235959Z.json", "{not json");
    // The last row's day is still in the bucket with its two downloads. This copy gets a higher
    // sequence and a later stamp than either, so only its day can rule it out, and the newest
    // stays the one with sequence 2.
    Json other = latest_download_evidence(*client, bucket, "p1", "DAY01")->report;
    other["day"] = "DAY02";
    other["sequence"] = 99;
    put(p + "_reports/_download_29991231T235958Z.json", base::dump_json(other));
    test::CapturedLog seen;
    const auto newest = latest_download_evidence(*client, bucket, "p1", "DAY01", {.log = seen.sink()});
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->report["sequence"], 2);
    EXPECT_TRUE(seen.contains("  " + p + "_reports/_download_29991231T235959Z.json: unreadable ("));
    EXPECT_TRUE(seen.contains("  " + p + "_reports/_download_29991231T235958Z.json: es de p1/DAY02"));
}

// Follows one purge across an interruption: the first run writes its started report, deletes and
// is cut; the report is read back; the resume finishes from it although the bucket holds no
// evidence any more; and the finished report replaces the started one. The started report has to
// be on disk before the first deletion, or nothing would be left to resume from.
TEST_F(Ocf, APurgeCutShortIsCompletedFromItsStartedReport) {
    upload_day();
    download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ");
    const std::string p = prefix_of("DAY01");
    const auto stored = latest_download_evidence(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->key.starts_with(p + "_reports/_download_"));
    EXPECT_EQ(stored->key, p + "_reports/_download_" + stored->stamp() + ".json");
    const auto before = list_keys(*client, bucket, p);
    const fs::path out = dir / "OCF_DAY01_purge.json";

    // The process goes away right after its first DeleteObjects: the evidence in the bucket has
    // gone with the day, the started report holds it.
    Counting counting(*client);
    // The cut comes when all the day's keys are deleted but nothing has been reported yet, so the
    // bucket can no longer tell what was there or why it could go.
    counting.cut_after_deletes = before.size();
    EXPECT_EQ(error_of([&] {
                  purge_ocf(counting, bucket, "p1", "DAY01", stored->report,
                            {.report_path = out, .evidence_source = "s3://" + bucket + "/" + stored->key})
                      .to_json();
              }),
              "cut after the batch");
    EXPECT_TRUE(keys(p).empty());
    EXPECT_FALSE(latest_download_report(*client, bucket, "p1", "DAY01"));
    const auto started_report = started_purge(out, bucket, "p1", "DAY01");
    ASSERT_TRUE(started_report);
    const Json started_json = started_report->to_json();
    const Json* started = &started_json;
    EXPECT_EQ((*started)["state"], "started");
    EXPECT_EQ((*started)["rests_on"]["evidence"], stored->report);
    EXPECT_EQ((*started)["rests_on"]["source"], "s3://" + bucket + "/" + stored->key);
    ASSERT_EQ((*started)["to_delete"].size(), before.size());
    EXPECT_EQ((*started)["to_delete"][0]["key"], before[0].key);
    EXPECT_EQ((*started)["ok"], false);
    // Asked about another day, the same file is an error and not an absent report, so DAY01's
    // unfinished purge is not passed over in silence.
    EXPECT_EQ(error_of([&] { started_purge(out, bucket, "p1", "DAY02"); }),
              out.string() + ": guarda un borrado sin terminar de p1/DAY01 en s3://" + bucket);

    const Json report = resume_purge(*client, *started_report, {.report_path = out}).to_json();
    EXPECT_TRUE(report["ok"]) << base::dump_json(report);
    // The bucket is already empty, yet the count is the whole plan: planned keys found gone count
    // as deleted, in the plan's order, so the report certifies what the two runs did together.
    EXPECT_EQ(report["count"], before.size());
    ASSERT_EQ(report["deleted"].size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(report["deleted"][i]["key"], before[i].key);
    EXPECT_EQ(report["cards"], (Json{"A001", "_materiales"}));
    EXPECT_EQ(report["code"], "QZ");
    EXPECT_EQ(report["evidence"]["totals"], stored->report["totals"]);
    EXPECT_EQ(report["started_at"], (*started)["started_at"]);
    // state marks a purge under way. The finished report does not have it, and once it is written
    // over the file, started_purge finds nothing to resume.
    EXPECT_FALSE(report.contains("state"));
    // Until its caller writes the finished report, the file still says the purge is under way.
    EXPECT_TRUE(started_purge(out, bucket, "p1", "DAY01"));
    base::write_json_atomic(out, report, {.indent = 2});
    EXPECT_FALSE(started_purge(out, bucket, "p1", "DAY01"));

    // With nothing left, a purge is no certificate of nothing.
    EXPECT_EQ(error_of([&] { purge_ocf(*client, bucket, "p1", "DAY01", stored->report).to_json(); }),
              "la jornada está vacía en s3://" + bucket + "/" + p);
}

}  // namespace
}  // namespace qz::node::ocf
