// Card verification on local folders: the statuses of verify_card as one table (MHL v1, card
// reports with xxh64 digests reversed or in decimal, sizes, missing media and sidecars,
// size-only mode), the problem texts, the JSON form and back, card folders and local reports,
// and verify_day on two devices with one "qz-verify" thread each.

#include "qz_dailies_node/pipeline/fetch.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_uploader/hashing.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace qz::node::fetch {
namespace {

namespace fs = std::filesystem;
namespace hashing = uploader::hashing;

// Returns the lower-level hash of the bytes as hex text, so expected values are computed with the
// same hashers the uploader uses and no digest is written out by hand.
std::string digest(std::string_view algo, std::string_view bytes) {
    auto h = hashing::new_hasher(algo);
    h->update(bytes);
    return h->hexdigest();
}

// Builds an uploader report for the given clips. Each digest passes through xxh before it is
// stored, which lets a row write the same value as plain hex, byte-reversed or decimal. The ok
// flag goes into the summary alone and comes back as upload_ok; it does not decide whether the
// card verifies.
Json report_of(const std::vector<test::Clip>& clips, const std::function<std::string(const std::string&)>& xxh,
               bool ok = true) {
    Json files = Json::array();
    for (const auto& c : clips)
        files.push_back(Json{{"path", c.rel},
                             {"size", c.content.size()},
                             {"hash_algo", "xxh64"},
                             {"hash_mhl", xxh(digest("xxh64", c.content))}});
    return Json{
        {"schema", "varnex.ingest.card_report/1"}, {"card", "A001"}, {"files", files}, {"summary", {{"ok", ok}}}};
}

// One media file of 8 bytes and one sidecar of 6. The pair matters: when absent, the .mov makes
// the card fail while the .xml is merely reported. The sizes are repeated as numbers in the
// expected texts below.
const std::vector<test::Clip> CLIPS = {{"A001C001.mov", "clip one"}, {"A001C001.xml", "<xml/>"}};

// An ASC MHL card of one clip, as a camera card below a folder with a history of its own.
fs::path one_clip_card(const fs::path& card) {
    // The clip is named after the folder, so a card at x/N001 holds Clips/N001C001.mov with the 6
    // bytes "a clip". Cards in one tree thus keep distinct file names.
    return test::make_asc_card(card, {{"Clips/" + card.filename().string() + "C001.mov", "a clip"}});
}

TEST(VerifyCard, Statuses) {
    // One line of the table: make fills an empty card folder, report and size_only are the inputs,
    // and the rest is what verify_card must return. Rows are filled by position, so a new field in
    // the middle shifts the values after it. Omitted trailing fields mean no error text and no
    // upload verdict.
    struct Row {
        std::string name;
        std::function<void(const fs::path& card)> make;
        std::optional<Json> report;
        bool size_only = false;
        bool ok = true;
        std::string source;
        int files = 0, verified = 0;
        std::vector<std::string> statuses;
        std::string first_error;
        std::optional<bool> upload_ok;
    };
    // Takes the listed clips and the clips on disk apart, so a row can make them disagree. The
    // returned function captures by copy because arguments such as {CLIPS[1]} are temporaries,
    // gone by the time the loop calls make.
    const auto mhl_card = [](const std::vector<test::Clip>& listed, const std::vector<test::Clip>& on_disk) {
        return [=](const fs::path& card) {
            for (const auto& c : on_disk) test::write_aged(card / c.rel, c.content);
            test::write_aged(card / "A001.mhl", test::mhl_v1(listed));
        };
    };
    // The same card without an MHL, which leaves the uploader's report as the thing to verify
    // against, or nothing at all.
    const auto plain_card = [](const std::vector<test::Clip>& on_disk) {
        return [=](const fs::path& card) {
            for (const auto& c : on_disk) test::write_aged(card / c.rel, c.content);
        };
    };
    // "clip 0ne" has the 8 bytes of "clip one", so its digest must be read to tell them apart.
    // "clip one!" in the next list has 9, so its size gives it away even when nothing is hashed.
    const std::vector<test::Clip> changed = {{"A001C001.mov", "clip 0ne"}, {"A001C001.xml", "<xml/>"}};
    const std::vector<test::Clip> longer = {{"A001C001.mov", "clip one!"}, {"A001C001.xml", "<xml/>"}};
    const auto same = [](const std::string& d) { return d; };
    // Three spellings of one xxh64 value: hex as computed, hex with its bytes in reverse order,
    // and the number in decimal. A hex digest ending in ff after zeros would be written 255 in the
    // last form. verify_card has to accept each as a match.
    const auto reversed = [](const std::string& d) { return hashing::xxh64_byteswap(d); };
    const auto decimal = [](const std::string& d) { return std::to_string(std::stoull(d, nullptr, 16)); };
    Json three = report_of(CLIPS, same);
    // This third entry has no hash_mhl and its file is never put on disk. It must be left out, not
    // counted as missing, so the row that uses it still expects 2 files.
    three["files"].push_back(Json{{"path", "A001C002.mov"}, {"size", 3}, {"hash_algo", "xxh64"}});

    // The expected statuses follow the order of the manifest's entries, with files found on disk
    // but not listed coming after them. A file checked by size alone still counts in verified, as
    // the size-only rows show with 2 of 2.
    const std::vector<Row> rows = {
        {"verified against the MHL",
         mhl_card(CLIPS, CLIPS),
         std::nullopt,
         false,
         true,
         "mhl1",
         2,
         2,
         {"verified", "verified"}},
        {"digest differs",
         mhl_card(CLIPS, changed),
         std::nullopt,
         false,
         false,
         "mhl1",
         2,
         1,
         {"mismatch", "verified"},
         fmt::format("md5 no coincide: manifiesto {} · calculado {}", digest("md5", "clip one"),
                     digest("md5", "clip 0ne"))},
        {"size differs, even size-only",
         mhl_card(CLIPS, longer),
         std::nullopt,
         true,
         false,
         "mhl1",
         2,
         1,
         {"mismatch", "size_only"},
         "tamaño 9 distinto al del manifiesto (8)"},
        {"size only", mhl_card(CLIPS, CLIPS), std::nullopt, true, true, "mhl1", 2, 2, {"size_only", "size_only"}},
        {"missing media",
         mhl_card(CLIPS, {CLIPS[1]}),
         std::nullopt,
         false,
         false,
         "mhl1",
         2,
         1,
         {"missing", "verified"}},
        {"a clip not made yet while its card's other file is being written",
         [&](const fs::path& card) {
             // This is the missing media row again, except that the sidecar is written a second
             // time with write_file in place of write_aged. That difference alone turns the absent
             // clip from missing into incomplete: a card with a file still being written may not
             // have received the clip yet.
             mhl_card(CLIPS, {CLIPS[1]})(card);
             test::write_file(card / CLIPS[1].rel, CLIPS[1].content);
         },
         std::nullopt,
         false,
         false,
         "mhl1",
         2,
         1,
         {"incomplete", "verified"},
         std::string(NOT_THERE_YET)},
        {"a clip its MHL does not list, beside a note",
         [&](const fs::path& card) {
             // The unlisted .mov adds a third detail and fails the card, although files and
             // verified both stay at 2 because they count the manifest's entries. The text file
             // beside it gives no detail, since a note is not media.
             mhl_card(CLIPS, CLIPS)(card);
             test::write_file(card / "A001C009.mov", "a clip nothing vouches for");
             test::write_file(card / "notes.txt", "not media");
         },
         std::nullopt,
         false,
         false,
         "mhl1",
         2,
         2,
         {"verified", "verified", "failed"},
         std::string(NOT_LISTED_REASON)},
        {"missing sidecar",
         mhl_card(CLIPS, {CLIPS[0]}),
         std::nullopt,
         false,
         true,
         "mhl1",
         2,
         1,
         {"verified", "missing_sidecar"}},
        {"report, xxh64 as listed",
         plain_card(CLIPS),
         report_of(CLIPS, same),
         false,
         true,
         "report",
         2,
         2,
         {"verified", "verified"},
         "",
         true},
        {"report, xxh64 byte-reversed",
         plain_card(CLIPS),
         report_of(CLIPS, reversed),
         false,
         true,
         "report",
         2,
         2,
         {"verified", "verified"},
         "",
         true},
        {"report, xxh64 in decimal",
         plain_card(CLIPS),
         report_of(CLIPS, decimal, false),
         false,
         true,
         "report",
         2,
         2,
         {"verified", "verified"},
         "",
         false},
        {"report entry without digest left out",
         plain_card(CLIPS),
         three,
         false,
         true,
         "report",
         2,
         2,
         {"verified", "verified"},
         "",
         true},
        {"MHL wins over the report",
         mhl_card(CLIPS, CLIPS),
         report_of(CLIPS, same, false),
         false,
         true,
         "mhl1",
         2,
         2,
         {"verified", "verified"},
         "",
         false},
        {"ASC history records a failed verification",
         [](const fs::path& card) {
             // The sidecar on disk matches the digest in the second generation, yet must be a
             // mismatch: a digest recorded with the action "failed" documents a bad copy and does
             // not certify it. Both contents are 6 bytes, so size cannot tell them apart.
             test::make_asc_card(card, CLIPS);
             // The reference tool's later generation: the changed sidecar's digest, "failed".
             test::write_file(card / "A001C001.xml", "<xmL/>");
             test::write_file(card / "ascmhl/0002_A001_2026-01-06_100000Z.mhl",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"2.0\" "
                              "xmlns=\"urn:ASC:MHL:v2.0\">\n  <hashes>\n    <hash>\n      <path size=\"6\">"
                              "A001C001.xml</path>\n      <xxh64 action=\"failed\">" +
                                  digest("xxh64", "<xmL/>") + "</xxh64>\n    </hash>\n  </hashes>\n</hashlist>\n");
         },
         std::nullopt,
         false,
         false,
         "ascmhl",
         2,
         1,
         {"verified", "mismatch"},
         "el historial del MHL registra una verificación fallida en la generación "
         "0002_A001_2026-01-06_100000Z.mhl"},
        {"ASC history records a failed verification, the original put back",
         [](const fs::path& card) {
             // The history is as in the row before, but the sidecar keeps its first content. It
             // agrees with the digest of the first generation, so the later failed entry does not
             // hold the card back.
             test::make_asc_card(card, CLIPS);
             test::write_asc_generation(
                 card, 2,
                 test::asc_generation(test::asc_hash("A001C001.xml", "6",
                                                     test::asc_digest("xxh64", digest("xxh64", "<xmL/>"), "failed"))));
         },
         std::nullopt,
         false,
         true,
         "ascmhl",
         2,
         2,
         {"verified", "verified"}},
        {"entries whose path cannot be a file of the card, whatever their extension",
         [&](const fs::path& card) {
             // The MHL is written again with five more entries, giving 7 files with 2 verified.
             // Each added path is an unexpanded entity, the folder itself, an absolute path, a way
             // out of the card, or one with a null character. They must count as missing and fail
             // the card, even without a media extension and even where the path names a real file.
             mhl_card(CLIPS, CLIPS)(card);
             std::string doc = test::mhl_v1(CLIPS);
             for (const auto* path : {"&x;", ".", "/etc/hostname", "../A001C001.xml", "A001C001.mov&#0;.evil"})
                 doc.insert(doc.rfind("</hashlist>"),
                            fmt::format("  <hash><file>{}</file><size>6</size><md5>00</md5></hash>\n", path));
             test::write_file(card / "A001.mhl", doc);
         },
         std::nullopt,
         false,
         false,
         "mhl1",
         7,
         2,
         {"verified", "verified", "missing", "missing", "missing", "missing", "missing"},
         "la ruta lleva una referencia a una entidad que no se expande"},
        {"a size that is no number of bytes",
         [&](const fs::path& card) {
             mhl_card(CLIPS, CLIPS)(card);
             std::string doc = test::mhl_v1(CLIPS);
             // The 14 characters replaced are the whole element "<size>8</size>", which belongs to
             // the clip. A negative size must be a mismatch for that entry, neither ignored nor
             // wrapped to a huge unsigned number, while the sidecar is still verified.
             doc.replace(doc.find("<size>8</size>"), 14, "<size>-16</size>");
             test::write_file(card / "A001.mhl", doc);
         },
         std::nullopt,
         false,
         false,
         "mhl1",
         2,
         1,
         {"mismatch", "verified"},
         "el tamaño que da el manifiesto no es un número de bytes"},
        {"a manifest of nothing that can be checked",
         [&](const fs::path& card) {
             // The files are intact, but the sole entry in the manifest has a path that cannot be
             // resolved. The card then gets an error of its own besides the detail's, and that is
             // the text this row expects.
             mhl_card(CLIPS, CLIPS)(card);
             test::write_file(card / "A001.mhl",
                              "<hashlist version=\"1.1\"><hash><file>&x;</file><size>6</size></hash></hashlist>\n");
         },
         std::nullopt,
         false,
         false,
         "mhl1",
         1,
         0,
         {"missing"},
         "el manifiesto no lista ningún archivo que se pueda verificar"},
        {"nothing to verify against",
         plain_card(CLIPS),
         std::nullopt,
         false,
         false,
         "",
         0,
         0,
         {},
         "sin MHL ni reporte del uploader: no hay contra qué verificar"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh folder for each row, so no file or history is carried from one case to the next.
        test::TempDir dir;
        const fs::path card = dir / "A001";
        fs::create_directories(card);
        row.make(card);
        std::uint64_t read = 0;
        // Joining an empty name leaves a trailing slash, for which filename() is empty. The card
        // name must still come out as A001.
        const CardCheck c = verify_card(card / "", row.report,
                                        {.progress = [&](std::uint64_t n) { read += n; }, .size_only = row.size_only});
        EXPECT_EQ(c.card, "A001");
        EXPECT_EQ(c.ok(), row.ok);
        EXPECT_EQ(c.manifest_source, row.source);
        EXPECT_EQ(c.files, row.files);
        EXPECT_EQ(c.verified, row.verified);
        EXPECT_EQ(c.upload_ok, row.upload_ok);
        std::vector<std::string> statuses;
        std::string first_error;
        for (const auto& d : c.details) {
            statuses.push_back(d["status"].get<std::string>());
            // Keeps the first detail that has an error, which need not be the first detail: in the
            // row with the impossible paths it is the third. An error of the card as a whole
            // replaces it below.
            if (first_error.empty() && d.contains("error")) first_error = d["error"].get<std::string>();
        }
        EXPECT_EQ(statuses, row.statuses);
        if (c.error) first_error = *c.error;
        EXPECT_EQ(first_error, row.first_error);
        // Progress reports bytes read, so a total of zero shows that size-only mode did not open
        // the contents for hashing.
        if (row.size_only) EXPECT_EQ(read, 0u);
        // The JSON form goes there and back.
        const Json dict = c.as_dict();
        EXPECT_EQ(dict["ok"], row.ok);
        // The two JSON forms are compared because a field lost by from_dict would be missing or
        // changed in the second one.
        EXPECT_EQ(CardCheck::from_dict(dict).as_dict(), dict);
    }
}

TEST(VerifyResult, TextsBothWays) {
    struct Row {
        std::string name;
        Json detail;
        std::optional<std::string> back;  // none: no result of the set
    };
    // The match is exact. "Verified" with a capital, an empty text, a number, an absent key and a
    // detail that is an array give no result, and none of them may throw, since details can come
    // from stored JSON.
    const std::vector<Row> rows = {
        {"verified", {{"path", "A.mov"}, {"status", "verified"}}, "verified"},
        {"size only", {{"path", "A.mov"}, {"status", "size_only"}}, "size_only"},
        {"mismatch", {{"path", "A.mov"}, {"status", "mismatch"}}, "mismatch"},
        {"missing", {{"path", "A.mov"}, {"status", "missing"}}, "missing"},
        {"missing sidecar", {{"path", "A.xml"}, {"status", "missing_sidecar"}}, "missing_sidecar"},
        {"another word", {{"path", "A.mov"}, {"status", "Verified"}}, std::nullopt},
        {"empty", {{"path", "A.mov"}, {"status", ""}}, std::nullopt},
        {"not a text", {{"path", "A.mov"}, {"status", 1}}, std::nullopt},
        {"no status", {{"path", "A.mov"}}, std::nullopt},
        {"not an object", Json::array({"verified"}), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = result_of(row.detail);
        // An assertion and not an expectation, because the lines below dereference both optionals.
        // Past it, a row without a result has nothing more to compare.
        ASSERT_EQ(got.has_value(), row.back.has_value());
        if (!got) continue;
        EXPECT_EQ(verify_result_text(*got), *row.back);
        EXPECT_EQ(verify_result_named(*row.back), got);
    }
}

TEST(VerifyCard, VerifiedDetailAndJsonForm) {
    test::TempDir dir;
    test::make_card(dir.path(), "A001", {CLIPS[0]});
    const CardCheck c = verify_card(dir / "A001");
    ASSERT_EQ(c.details.size(), 1u);
    // Compares the dumped text and not the values, which also fixes the order of the keys. The
    // doubled braces are fmt's escape for single ones.
    EXPECT_EQ(
        base::dump_json(c.details[0]),
        fmt::format(R"({{"path": "A001C001.mov", "status": "verified", "size": 8, "hash_algo": "md5", "hash": "{}"}})",
                    digest("md5", "clip one")));
    std::vector<std::string> keys;
    const Json dict = c.as_dict();
    for (const auto& [k, v] : dict.items()) keys.push_back(k);
    // A vector comparison, so moving a key fails as much as dropping one. The details come last
    // and can be left out, as the next check does.
    EXPECT_EQ(keys, (std::vector<std::string>{"card", "manifest_source", "files", "verified", "mismatched", "missing",
                                              "size_only", "missing_sidecars", "upload_ok", "error", "ok", "details"}));
    EXPECT_FALSE(c.as_dict(false).contains("details"));
    // A stored form may be partial: a null count reads as 0, and an absent upload_ok stays empty
    // instead of turning into false.
    const CardCheck empty = CardCheck::from_dict(Json{{"ok", true}, {"files", nullptr}});
    EXPECT_EQ(empty.files, 0);
    EXPECT_TRUE(empty.ok());
    EXPECT_FALSE(empty.upload_ok);
}

TEST(VerifyCard, AFileThatChangesWhileItIsReadFailsAlone) {
    // A clip whose last kilobyte is zeros, as its history certifies it: cut inside its last page
    // (a mapped read sees the zeros again) or renamed over (the old file is read to its end), its
    // digest still agrees. The file, held against what was opened, does not.
    std::string big(3 * hashing::CHUNK_SIZE, 'q');
    // The zeros cover exactly the 1000 bytes that the first row cuts off. A read past the new end
    // that still sees zeros therefore produces the certified digest, and the change has to be
    // noticed by other means.
    std::fill(big.end() - 1000, big.end(), '\0');
    struct Row {
        std::string name;
        std::function<void(const fs::path& file)> change;
        std::string what;
    };
    const std::vector<Row> rows = {
        {"cut inside its last page", [&](const fs::path& f) { fs::resize_file(f, big.size() - 1000); },
         fmt::format("{} bytes instead of {}", big.size() - 1000, big.size())},
        {"renamed over by a copy with 4 KiB changed",
         [&](const fs::path& f) {
             std::string copy = big;
             // The 4096 changed bytes start at the second chunk and the length stays the same, so
             // comparing sizes would not reveal the swap. The rename then gives the name to a
             // different file while the one already opened remains readable.
             std::fill_n(copy.begin() + hashing::CHUNK_SIZE, 4096, 'r');
             test::write_file(f.string() + ".new", copy);
             fs::rename(f.string() + ".new", f);
         },
         "another file took its name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const fs::path card = test::make_asc_card(dir / "A001", {{"A001C001.mov", big}, {"A001C002.mov", "clip two"}});
        const fs::path clip = card / "A001C001.mov";
        bool changed = false;
        const CardCheck check = verify_card(card, std::nullopt, {.progress = [&](std::uint64_t) {
                                                // The change is made from inside the first progress
                                                // call, when reading is under way. The exchange
                                                // returns the old value, so later calls find true
                                                // and leave the file alone; a second rename or cut
                                                // would disturb the case.
                                                if (!std::exchange(changed, true)) row.change(clip);
                                            }});
        EXPECT_FALSE(check.ok());
        // The clip goes into failed and not into mismatched: no digest disagreed, but what was
        // read can no longer be tied to the file of that name. The second clip is verified all the
        // same, so one unstable file does not stop the card.
        EXPECT_EQ(check.failed, std::vector<std::string>{"A001C001.mov"});
        EXPECT_TRUE(check.mismatched.empty());
        EXPECT_EQ(check.verified, 1);
        ASSERT_EQ(check.details.size(), 2u);
        EXPECT_EQ(check.details[0]["status"], "failed");
        EXPECT_EQ(check.details[0]["error"], fmt::format("{} changed while it was read: {}", clip.string(), row.what));
    }
}

TEST(VerifyCard, StopThrowsInterrupted) {
    test::TempDir dir;
    test::make_card(dir.path(), "A001", CLIPS);
    std::stop_source stop;
    // The stop is requested before the call, so the token must be looked at even if no work has
    // begun. Interruption leaves as an exception and gives no CardCheck that might be taken for a
    // result.
    stop.request_stop();
    EXPECT_THROW(verify_card(dir / "A001", std::nullopt, {.stop = stop.get_token()}), base::Interrupted);
}

TEST(DescribeProblems, NamesThreeThenAnEllipsis) {
    CardCheck c;
    // Five paths give the full count but three names, cut to their last component, then an
    // ellipsis. With three or fewer, as in the next case, no ellipsis is added.
    c.mismatched = {"a/1.mov", "a/2.mov", "a/3.mov", "a/4.mov", "a/5.mov"};
    EXPECT_EQ(describe_problems(c), "5 no coinciden (1.mov, 2.mov, 3.mov…), 0 faltan");
    c.mismatched = {"x.mov"};
    c.missing = {"d/y.mxf", "z.mxf"};
    EXPECT_EQ(describe_problems(c), "1 no coinciden (x.mov), 2 faltan (y.mxf, z.mxf)");
    i18n::set_language("en");
    // The second argument asks for the language currently set. Without it the text stays Spanish
    // even while English is set, which the next line checks, so wording that is stored does not
    // depend on the language of the moment.
    EXPECT_EQ(describe_problems(c, true), "1 mismatched (x.mov), 2 missing (y.mxf, z.mxf)");
    EXPECT_EQ(describe_problems(c), "1 no coinciden (x.mov), 2 faltan (y.mxf, z.mxf)");
    i18n::set_language();
}

TEST(CardDirs, FoldersAndLinksNotHiddenOrReserved) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    // B002 is created before A001 to show that the result is sorted and not in order of creation.
    // A leading dot or underscore keeps a folder out.
    for (const auto* name : {"B002", "A001", ".hidden", "_materiales", "_reports"}) fs::create_directories(ocf / name);
    fs::create_directories(dir / "elsewhere" / "C003");
    // A link to a folder counts as a card under the link's own name, even though its target lies
    // outside the folder being searched.
    fs::create_directory_symlink(dir / "elsewhere" / "C003", ocf / "C003");
    test::write_file(ocf / "loose.txt", "x");
    std::vector<std::string> names;
    for (const auto& p : card_dirs(ocf)) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"A001", "B002", "C003"}));
    // A folder that does not exist gives an empty list in both functions, not an exception.
    EXPECT_TRUE(card_dirs(dir / "missing").empty());
    EXPECT_TRUE(verify_day(dir / "missing").empty());
}

// The node finds a folder's cards with the uploader's own discovery: a parent history's cards
// below it at any depth, each real folder once, no folder that only holds cards.
TEST(CardDirs, FoundByTheUploadersDiscovery) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    // The inner cards are arguments, so they are already on disk when the parent's history is made
    // to refer to them. Neither lies directly below Reels, which makes the search go down several
    // levels.
    test::make_asc_card(ocf / "Reels", {{"Summary.txt", "summary"}}, std::chrono::hours(2),
                        {one_clip_card(ocf / "Reels/x/y/N001"), one_clip_card(ocf / "Reels/x/y/z/N002")});
    one_clip_card(ocf / "CAM_A/A001");                                                // a folder that only holds a card
    // The manifest is cut off in the middle of a tag, yet B001 must be found. A damaged history
    // still marks a card, and skipping the folder would hide it from verification.
    test::write_file(ocf / "CAM_A/A001/sub/B001/ascmhl/0001_B001.mhl", "<hashlist");  // cut short
    fs::create_directory_symlink(ocf / "Reels/x/y/N001", ocf / "N001");               // linked on its own too
    std::vector<std::string> names;
    // The path is made relative by text alone. Resolving links would turn N001 into Reels/x/y/N001
    // and hide which of the two names was chosen: the result has the link's and not the nested
    // one.
    for (const auto& p : card_dirs(ocf)) names.push_back(p.lexically_relative(ocf).generic_string());
    EXPECT_EQ(names,
              (std::vector<std::string>{"CAM_A/A001", "CAM_A/A001/sub/B001", "N001", "Reels", "Reels/x/y/z/N002"}));
}

TEST(LocalReports, ByCardOrFileName) {
    test::TempDir dir;
    // Four JSON files give two reports. B002 has an empty card name and is filed under its file
    // name, C003 does not parse and is skipped, and Z.json names A001 too and takes the place of
    // the first, hence n is 2.
    test::write_file(dir / "_reports" / "A001.json", R"({"card": "A001", "n": 1})");
    test::write_file(dir / "_reports" / "B002.json", R"({"card": ""})");
    test::write_file(dir / "_reports" / "C003.json", "not json");
    test::write_file(dir / "_reports" / "Z.json", R"({"card": "A001", "n": 2})");
    test::write_file(dir / "_reports" / "notes.txt", "{}");
    const auto reports = local_reports(dir.path());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.at("A001")["n"], 2);
    EXPECT_TRUE(reports.contains("B002"));
    EXPECT_TRUE(local_reports(dir / "none").empty());
}

TEST(VerifyDay, OneThreadPerDevice) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    // Each card has one small file with the card's name as content, enough to cause a progress
    // call on the thread that checks it.
    for (const auto* card : {"A001", "A002", "B001"}) test::make_card(ocf, card, {{std::string(card) + ".mov", card}});
    fs::create_directories(ocf / "_materiales");
    std::mutex mutex;
    std::set<std::string> threads;
    test::CapturedLog log;
    i18n::set_language("en");
    // Progress is called from several threads at once, so the set needs the mutex. The fake
    // device_of puts the A cards on device 1 and B001 on device 2: three cards must share two
    // threads, and one thread per card would add a third name.
    const auto checks = verify_day(
        ocf, {},
        {.progress =
             [&](std::uint64_t) {
                 // Linux limits a thread name to 16 bytes with its terminating null, so this
                 // buffer holds any name in full.
                 char name[16] = {};
                 pthread_getname_np(pthread_self(), name, sizeof name);
                 std::lock_guard lock(mutex);
                 threads.insert(name);
             },
         .log = log.sink(),
         .device_of = [](const fs::path& card) -> dev_t { return card.filename().string()[0] == 'A' ? 1 : 2; }});
    i18n::set_language();
    ASSERT_EQ(checks.size(), 3u);
    // Results come back in card order, whichever device finishes first.
    EXPECT_EQ(checks[0].card, "A001");
    EXPECT_EQ(checks[2].card, "B001");
    EXPECT_EQ(threads, (std::set<std::string>{"qz-verify-1", "qz-verify-2"}));
    EXPECT_TRUE(log.contains("  3 cards on 2 disks at once"));
    EXPECT_TRUE(log.contains("  A001: 1 file(s) verified against mhl1"));
}

TEST(VerifyDay, ACardMeasuredOnlyIsSaidSo) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    // The content is 9 bytes with its newline, which is the size in the manifest. The manifest has
    // no digest, so size is the one thing that can be compared: the card passes, but the log line
    // must carry the warning.
    test::write_file(ocf / "C001" / "C001C001.mov", "clip one\n");
    test::write_file(ocf / "C001" / "C001.mhl",
                     "<?xml version=\"1.0\"?>\n<hashlist version=\"1.1\">\n"
                     "  <hash><file>C001C001.mov</file><size>9</size></hash>\n</hashlist>\n");
    test::CapturedLog log;
    i18n::set_language("es");
    const auto checks = verify_day(ocf, {}, {.log = log.sink()});
    i18n::set_language();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].ok());
    EXPECT_TRUE(
        log.contains("  C001: 1 archivo(s) verificados contra mhl1 · ⚠ 1 solo por tamaño (el MHL no trae "
                     "checksum)"));
}

TEST(VerifyDay, RamFileSystemIsAnotherDevice) {
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    if (!fs::is_directory(shm, ec)) GTEST_SKIP() << "no /dev/shm";
    test::TempDir dir;
    // The process id keeps parallel runs apart in a folder shared by the whole machine. Removing
    // the path first clears what an earlier process with the same id may have left.
    const fs::path ram = shm / fmt::format("qz-verify-{}", ::getpid());
    fs::remove_all(ram, ec);
    test::make_card(ram, "B001", {{"B001.mov", "on ram"}});
    test::make_card(dir / "OCF", "A001", {{"A001.mov", "on disk"}});
    // The card is reached through a link inside OCF, so its device must be that of the link's
    // target. Taking the link's own device would put both cards on one thread.
    fs::create_directory_symlink(ram / "B001", dir / "OCF" / "B001");
    std::mutex mutex;
    std::set<std::string> threads;
    test::CapturedLog log;
    const auto checks = verify_day(dir / "OCF", {},
                                   {.progress =
                                        [&](std::uint64_t) {
                                            char name[16] = {};
                                            pthread_getname_np(pthread_self(), name, sizeof name);
                                            std::lock_guard lock(mutex);
                                            threads.insert(name);
                                        },
                                    .log = log.sink()});
    // Removed before the assertion, which would leave the test on failure and keep the files in
    // memory.
    fs::remove_all(ram, ec);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_TRUE(checks[0].ok() && checks[1].ok());
    // The struct keyword is needed because stat is also the name of a function.
    struct stat a {
    }, b{};
    ::stat(dir.path().c_str(), &a);
    ::stat(shm.c_str(), &b);
    // If the temporary folder is on the same file system, there is one device and two threads
    // cannot be expected. The skip comes after the checks of the results, which hold in either
    // case.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "the temporary folder is on the RAM file system";
    EXPECT_EQ(threads.size(), 2u);
    for (const auto& t : threads) EXPECT_TRUE(t.starts_with("qz-verify")) << t;
}

// The file server's parent history with its cards below it, one byte flipped in a card three
// folders down: the node judges every card as the uploader's verify does.
TEST(VerifyDay, AParentCardIsCheckedWithTheCardsBelowIt) {
    test::TempDir dir;
    const fs::path ocf = dir / "file_server";
    test::make_asc_card(ocf / "Reels", {{"Summary.txt", "summary"}}, std::chrono::hours(2),
                        {one_clip_card(ocf / "Reels/A002R2EC"), one_clip_card(ocf / "Reels/x/y/z/N001")});
    // "a clIp" is as long as "a clip" and differs in one bit, so the size agrees and the digest
    // has to reveal it.
    test::write_file(ocf / "Reels/x/y/z/N001/Clips/N001C001.mov", "a clIp");
    test::CapturedLog log;
    i18n::set_language("en");
    const auto checks = verify_day(ocf, {}, {.log = log.sink()});
    i18n::set_language();
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].card, "Reels");
    // The parent passes although a file below it is damaged: the fault is charged to N001, the
    // card that holds the file. It is last because Reels/x sorts after Reels/A002R2EC.
    EXPECT_TRUE(checks[0].ok() && checks[1].ok());
    EXPECT_EQ(checks[2].card, "N001");
    EXPECT_EQ(checks[2].mismatched, std::vector<std::string>{"Clips/N001C001.mov"});
    // The log names the file alone, while mismatched keeps the path relative to the card.
    EXPECT_TRUE(log.contains("  N001: 1 mismatched (N001C001.mov), 0 missing"));
}

// A file put right after a failed verification in its history passes, with a note that says so.
TEST(VerifyDay, AFileRestoredAfterAFailedGenerationIsNoted) {
    test::TempDir dir;
    const fs::path card = dir / "OCF/A001";
    test::make_asc_card(card, CLIPS);
    // The second generation records a failed digest for other content of the same 6 bytes. The
    // file on disk was never changed here, so it stands for one that has been restored.
    test::write_asc_generation(
        card, 2,
        test::asc_generation(
            test::asc_hash("A001C001.xml", "6", test::asc_digest("xxh64", digest("xxh64", "<xmL/>"), "failed"))));
    test::CapturedLog log;
    i18n::set_language("en");
    const auto checks = verify_day(dir / "OCF", {}, {.log = log.sink()});
    i18n::set_language();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].ok());
    // English is set, so the label is "note:", but the reason after it stays Spanish.
    EXPECT_TRUE(
        log.contains("    A001C001.xml: note: el historial del MHL registra una verificación fallida en la generación "
                     "0002_A001_2026-01-06_100000Z.mhl; el archivo coincide con el digest anterior"));
}

TEST(VerifyDay, ReportsFiledByCardAndProblemsLogged) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    test::write_aged(ocf / "A001" / "A001C001.mov", "clip one");
    test::write_aged(ocf / "A001" / "A001C002.mov", "clip two");
    // The report lists "clip 1", 6 bytes, against the 8 of "clip one" on disk, so the clip is a
    // mismatch. The entry added next names a file that was never written, which gives the one
    // missing.
    Json report = report_of({{"A001C001.mov", "clip 1"}}, [](const std::string& d) { return d; });
    report["files"].push_back(Json{{"path", "A001C003.mov"}, {"size", 1}, {"hash_algo", "xxh64"}, {"hash_mhl", "00"}});
    test::CapturedLog log;
    i18n::set_language("en");
    // The report is looked up by the card's folder name. No MHL is on the card, so the report is
    // what its files are held against.
    const auto checks = verify_day(ocf, {{"A001", report}}, {.log = log.sink()});
    i18n::set_language();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_FALSE(checks[0].ok());
    // The uploader's own verdict is passed on as it stood, true, although the check made here
    // fails. The two are kept apart so that a card damaged after its upload can be told from one
    // that never arrived well.
    EXPECT_EQ(checks[0].upload_ok, true);
    EXPECT_TRUE(log.contains("  A001: 1 mismatched (A001C001.mov), 1 missing (A001C003.mov)")) << log.lines()[0];
}

}  // namespace
}  // namespace qz::node::fetch
