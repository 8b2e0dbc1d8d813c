/*
 * Replays day snapshots built in memory and checks the name each clip ends up with, without
 * touching media files. A snapshot passes through validation, then scene and take are settled from
 * sound, camera reports and operator marks, and finally the executive names are built with clashes
 * resolved. The small builders make valid records, which the error table then spoils one field at
 * a time. The last test calls the naming step directly, so clashes can be checked without a whole
 * snapshot.
 */
#include "qz_dailies_node/analysis/corpus.hpp"

#include "base/error.hpp"
#include "qz_dailies_node/analysis/review.hpp"

#include <gtest/gtest.h>

namespace qz::node::corpus {
namespace {

using Strings = std::vector<std::string>;

// Builds a complete clip record. Start and frames are counted at the clip's own fps, and a null
// clock is valid.
Json clip(const std::string& name, const std::string& path, std::int64_t start, std::int64_t frames, double fps = 24) {
    return Json{{"name", name}, {"path", path}, {"start", start}, {"frames", frames}, {"fps", fps}, {"clock", nullptr}};
}

// A sound record has no rate of its own; its frames are counted at the rate of the snapshot, which
// matters in the rate test below.
Json wav(const std::string& name, std::int64_t start, std::int64_t frames, const std::string& scene,
         const std::string& take) {
    return Json{{"name", name},     {"path", "SOUND/" + name}, {"start", start},
                {"frames", frames}, {"scene", scene},          {"take", take}};
}

// Catches only ValueError, the type expected for a bad snapshot. Another exception escapes and
// fails the test instead of passing for a validation message.
std::string error_of(const Json& snapshot) {
    try {
        replay(snapshot);
    } catch (const base::ValueError& e) {
        return e.what();
    }
    return "no error";
}

// Clip number n starts at frame n * 1000 and the WAV with the same number starts there too, so
// timecode pairs them one to one and each clip tries a different case. Clips 7, 8 and 11 have no
// WAV in the main list; the one for 7 sits among the skipped. Clip 6 gets three different answers:
// 21 take 5 from sound, 20 take 4 from a verified row and 99 take 9 from an unverified row in the
// other report.
Json day_snapshot() {
    return Json{
        {"wavs_skipped", Json::array({wav("T7.WAV", 7000, 100, "30", "1")})},
        {"version", 1},
        {"day", "DAY 03"},
        {"fps", 24.0},
        {"clips", Json::array({
                      clip("A_0001C001_x", "OCF/CAM_B/B001/A_0001C001_x.mov", 1000, 100),
                      clip("A_0001C002_x", "OCF/A001/A_0001C002_x.mov", 2000, 100),
                      clip("A_0001C003_x", "OCF/A001/A_0001C003_x.mov", 3000, 250),
                      clip("A_0001C004_x", "OCF/A001/A_0001C004_x.mov", 4000, 100),
                      clip("A_0001C005_x", "OCF/A001/A_0001C005_x.mov", 5000, 100),
                      clip("A_0001C006_x", "OCF/A001/A_0001C006_x.mov", 6000, 100),
                      clip("A_0001C007_x", "OCF/A001/A_0001C007_x.mov", 7000, 100),
                      clip("A_0001C008_x", "OCF/A001/A_0001C008_x.mov", 8000, 100),
                      clip("A_0001C009_x", "OCF/A001/A_0001C009_x.mov", 9000, 100),
                      clip("A_0001C010_x", "OCF/A001/A_0001C010_x.mov", 10000, 100),
                      clip("A_0001C011_x", "../../etc/CAM_C/A_0001C011_x.mov", 11000, 100),
                  })},
        {"wavs", Json::array({
                     wav("T1.WAV", 1000, 100, "12", "3"),
                     wav("T2.WAV", 2000, 100, "14", "1"),
                     wav("T3.WAV", 3000, 250, "14", "1"),
                     wav("T4.WAV", 4000, 100, "15", "2"),
                     wav("T5.WAV", 5000, 100, "15", "2"),
                     wav("T6.WAV", 6000, 100, "21", "5"),
                     wav("T9.WAV", 9000, 100, "47-", "2"),
                     wav("T10.WAV", 10000, 100, "16", "5 MOS"),
                 })},
        {"camera_csv",
         {{"OCF/report_b.csv", "Roll,Clip,Scene,Take,Verified\r\nA001,6,20,4,1\r\nA001,9,47-1,2,\r\n"},
          {"OCF/report_a.csv", "Roll,Clip,Scene,Take,Verified\r\nA001,6,99,9,\r\n"}}},
        {"script_lines", Json::object()},
    };
}

TEST(Replay, NamesOfADay) {
    // The operator marks cover three cases. Clip 8 has a scene and a take and is named by them
    // alone. The text given for clip 7 is ignored, and so is the mark for clip 5, which has a take
    // but no scene: it stays at take 02 from its WAV.
    const Json out = replay(day_snapshot(), Json{{"A_0001C008_x", {{"scene", "9"}, {"take", "1"}, {"mos", false}}},
                                                 {"A_0001C007_x", "not an object"},
                                                 {"A_0001C005_x", {{"take", "3"}}}});
    struct Row {
        std::string clip, scene, take, status, camera;
        Strings sources;
        std::string name;
    };
    // Clips 2 and 3 both claim scene 14 take 1 on camera A; the one with 250 frames keeps the
    // plain name and the one with 100 gets its clip name added. Clips 4 and 5 are equally long, so
    // the first keeps it. For clip 10 the MOS written inside the take moves to the end of the
    // name, leaving take 05. Clip 11 reads camera A, not C, which shows that its folders were not
    // used.
    const std::vector<Row> rows = {
        {"A_0001C001_x", "12", "03", "single", "B", {"ixml"}, "ESC12_T03_B"},
        {"A_0001C002_x", "14", "01", "single", "A", {"ixml"}, "ESC14_T01_A_A_0001C002_x"},
        {"A_0001C003_x", "14", "01", "single", "A", {"ixml"}, "ESC14_T01_A"},
        {"A_0001C004_x", "15", "02", "single", "A", {"ixml"}, "ESC15_T02_A"},
        {"A_0001C005_x", "15", "02", "single", "A", {"ixml"}, "ESC15_T02_A_A_0001C005_x"},
        // a verified camera row wins over the WAV; the sources disagreed
        {"A_0001C006_x", "20", "04", "undecided", "A", {}, "ESC20_T04_A"},
        // the discard folder's WAV names it although no source did
        {"A_0001C007_x", "30", "01", "none", "A", {}, "ESC30_T01_A"},
        {"A_0001C008_x", "9", "01", "operator", "A", {"operator"}, "ESC9_T01_A"},
        // the camera report completes the scene sound left unfinished
        {"A_0001C009_x", "47-1", "02", "confirmed", "A", {"camera", "ixml"}, "ESC47-1_T02_A"},
        {"A_0001C010_x", "16", "05", "single", "A", {"ixml"}, "ESC16_T05_A_MOS"},
        // a path climbing out of the snapshot keeps only its name
        {"A_0001C011_x", "", "", "none", "A", {}, "A_0001C011_x"},
    };
    Strings clips;
    for (const auto& [k, v] : out.items()) clips.push_back(k);
    // Stops the test here on a wrong count, because the loop indexes clips by row.
    ASSERT_EQ(clips.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.clip);
        // The result keeps the order of the snapshot's clips.
        EXPECT_EQ(clips[i], row.clip);
        const Json& r = out[row.clip];
        Strings keys;
        for (const auto& [k, v] : r.items()) keys.push_back(k);
        // The order of the fields is part of what is expected, not just their presence.
        EXPECT_EQ(keys, (Strings{"scene", "take", "status", "camera", "sources", "name"}));
        EXPECT_EQ(r["scene"], row.scene);
        EXPECT_EQ(r["take"], row.take);
        EXPECT_EQ(r["status"], row.status);
        EXPECT_EQ(r["camera"], row.camera);
        // An undecided clip lists no sources even though it has a scene and a take, as clip 6
        // shows.
        EXPECT_EQ(r["sources"], Json(row.sources));
        EXPECT_EQ(r["name"], row.name);
    }
    // The preview before processing looks at the name alone: camera A.
    EXPECT_EQ(review::planned_name("12", "03", false, "A_0001C001_x"), "ESC12_T03_A");
}

TEST(Replay, RateOfTheSnapshot) {
    // A name the verified report cannot hold, so that only the timecode cross names it.
    Json snapshot = {{"fps", 25},
                     {"clips", Json::array({clip("take_one", "OCF/take_one.mov", 25 * 3600, 50, 25)})},
                     {"wavs", Json::array({wav("T1.WAV", 25 * 3600, 50, "3", "1")})}};
    // Clip and WAV both start at 90000, which at 25 fps is 01:00:00 for both, so they meet.
    EXPECT_EQ(replay(snapshot)["take_one"]["name"], "ESC3_T01_A");
    // Counted at 24, the 25 fps clip lies elsewhere on the day's line than the WAV.
    snapshot.erase("fps");
    // At the default 24, the WAV's 90000 frames mean 01:02:30 while the clip, at its own 25, stays
    // at 01:00:00. With 50 frames each they do not overlap, and the clip keeps its name.
    EXPECT_EQ(replay(snapshot)["take_one"]["name"], "take_one");
    // A rate of 0 is not reported as an error; the outcome is the same as with no rate.
    snapshot["fps"] = 0;
    EXPECT_EQ(replay(snapshot)["take_one"]["name"], "take_one");
}

// Each row breaks one rule and expects the exact message, which names the list, the index counted
// from 0 and the field, so that a bad record can be found in a large snapshot.
TEST(Replay, BadSnapshots) {
    struct Row {
        std::string name;
        Json snapshot;
        std::string error;
    };
    const Json good_clip = clip("A001C001", "OCF/x.mov", 0, 10);
    const Json good_wav = wav("T1.WAV", 0, 10, "1", "1");
    // Unknown fields are refused, not ignored, so a misspelled one cannot silently turn into a
    // default.
    Json foreign = good_clip;
    foreign["color"] = "red";
    Json bad_start = good_clip;
    bad_start["start"] = "10";
    Json bad_fps = good_clip;
    bad_fps["fps"] = "24";
    // The clock may be null, as in the good record, or a whole number; a fraction is neither.
    Json bad_clock = good_clip;
    bad_clock["clock"] = 1.5;
    Json bad_take = good_wav;
    bad_take["take"] = 3;
    // A missing field gets a default, but an explicit null where text is expected is an error.
    Json null_scene = good_wav;
    null_scene["scene"] = nullptr;
    // Braces decide the JSON type here: a list of pairs that start with a text becomes an object,
    // anything else an array. So {1} is an array with one number, and the skipped row needs one
    // more pair of braces to get an array that holds an object.
    const std::vector<Row> rows = {
        {"not an object", Json::array(), "instantánea inválida: no es un objeto"},
        {"no clips", {{"wavs", Json::array()}}, "instantánea inválida: falta 'clips'"},
        {"no wavs", {{"clips", Json::array()}}, "instantánea inválida: falta 'wavs'"},
        {"clips not a list",
         {{"clips", "x"}, {"wavs", Json::array()}},
         "instantánea inválida: 'clips' no es una lista"},
        {"record not an object",
         {{"clips", {1}}, {"wavs", Json::array()}},
         "instantánea inválida: clips[0] no es un objeto"},
        {"foreign key",
         {{"clips", {good_clip, foreign}}, {"wavs", Json::array()}},
         "instantánea inválida: clips[1] tiene un campo ajeno 'color'"},
        {"start as text",
         {{"clips", {bad_start}}, {"wavs", Json::array()}},
         "instantánea inválida: clips[0].start no es un entero"},
        {"fps as text",
         {{"clips", {bad_fps}}, {"wavs", Json::array()}},
         "instantánea inválida: clips[0].fps no es un número"},
        {"clock not whole",
         {{"clips", {bad_clock}}, {"wavs", Json::array()}},
         "instantánea inválida: clips[0].clock no es un entero"},
        {"take as number",
         {{"clips", Json::array()}, {"wavs", {bad_take}}},
         "instantánea inválida: wavs[0].take no es un texto"},
        {"scene null",
         {{"clips", Json::array()}, {"wavs", {null_scene}}},
         "instantánea inválida: wavs[0].scene no es un texto"},
        {"skipped foreign",
         {{"clips", Json::array()}, {"wavs", Json::array()}, {"wavs_skipped", {{{"x", 1}}}}},
         "instantánea inválida: wavs_skipped[0] tiene un campo ajeno 'x'"},
        {"snapshot fps as text",
         {{"fps", "24"}, {"clips", Json::array()}, {"wavs", Json::array()}},
         "instantánea inválida: fps no es un número"},
        {"camera csv not text",
         {{"clips", Json::array()}, {"wavs", Json::array()}, {"camera_csv", {{"a.csv", 1}}}},
         "instantánea inválida: camera_csv['a.csv'] no es un texto"},
        {"camera csv not an object",
         {{"clips", Json::array()}, {"wavs", Json::array()}, {"camera_csv", {1}}},
         "instantánea inválida: 'camera_csv' no es un objeto"},
        {"script lines not text",
         {{"clips", Json::array()}, {"wavs", Json::array()}, {"script_lines", {{"s.pdf", {"ok", 2}}}}},
         "instantánea inválida: script_lines['s.pdf'] no es un texto"},
        {"script lines not a list",
         {{"clips", Json::array()}, {"wavs", Json::array()}, {"script_lines", {{"s.pdf", "x"}}}},
         "instantánea inválida: script_lines['s.pdf'] no es una lista"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(row.snapshot), row.error);
    }
    // Missing fields take their defaults; odd CSV names are still read.
    const Json ok = {{"clips", {{{"name", "A001C001"}}}},
                     {"wavs", Json::array()},
                     {"camera_csv", {{"../..", "Roll,Clip,Scene,Take\nA001,1,5,2\n"}}}};
    // The clip has only a name, with no path, start or length, so sound cannot place it; the
    // report row for roll A001, clip 1 names it. The lines of this CSV end in a bare newline and
    // it has no Verified column, and both are accepted.
    EXPECT_EQ(replay(ok)["A001C001"]["name"], "ESC5_T02_A");
}

// Calls the naming step on its own. The rows differ only in the fields they set; the rest keep the
// defaults of NameEntry.
TEST(ExecutiveNames, Collisions) {
    struct Row {
        std::string name;
        std::vector<NameEntry> entries;
        Strings names;
    };
    // A clash adds the clip name to all but the longest clip, or to all but the first when lengths
    // are equal: 100 against 250 frames leaves the plain name to c2. Without a scene, or without a
    // take, the clip name is used whole. A false start needs no take and gets TFALSO in its place.
    // A take that already says MOS, with the flag set as well, still gives a single _MOS at the
    // end.
    const std::vector<Row> rows = {
        {"longer keeps it",
         {{.clip = "c1", .scene = "12", .take = "01", .camera = "A", .frames = 100},
          {.clip = "c2", .scene = "12", .take = "01", .camera = "A", .frames = 250}},
         {"ESC12_T01_A_c1", "ESC12_T01_A"}},
        {"first on equal length",
         {{.clip = "c1", .scene = "12", .take = "01", .camera = "A", .frames = 100},
          {.clip = "c2", .scene = "12", .take = "01", .camera = "A", .frames = 100}},
         {"ESC12_T01_A", "ESC12_T01_A_c2"}},
        {"no scene keeps the clip name",
         {{.clip = "c1", .take = "01", .camera = "A", .frames = 100},
          {.clip = "c2", .scene = "12", .camera = "A", .frames = 100}},
         {"c1", "c2"}},
        {"false start and MOS",
         {{.clip = "c1", .scene = "7", .false_start = true, .camera = "B"},
          {.clip = "c2", .scene = "7", .take = "02", .mos = true, .camera = "B"},
          {.clip = "c3", .scene = "7", .take = "03 MOS", .mos = true, .camera = "B"}},
         {"ESC7_TFALSO_B", "ESC7_T02_B_MOS", "ESC7_T03_B_MOS"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Strings names;
        // Names come back in the order of the entries, also when a later clip wins the plain name,
        // so they can be compared by position.
        for (const auto& [clip, name] : executive_names(row.entries)) names.push_back(name);
        EXPECT_EQ(names, row.names);
    }
}

}  // namespace
}  // namespace qz::node::corpus
