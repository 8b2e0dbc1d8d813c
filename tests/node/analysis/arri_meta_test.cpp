// The ARRI metadata records: sampled frames, summarize and flatten_fields against exported JSON
// made by the fixture writer, as_dict, the common values and the day CSV byte for byte.
#include "qz_dailies_node/analysis/arri_meta.hpp"
#include "qz_dailies_node/analysis/camera_report_pdf.hpp"

#include "base/error.hpp"
#include "tests/support/arri_fixture.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::arri_meta {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The set's payload in the export, for tests that change one value.
Json& payload(Json& meta, const std::string& name, int nth = 1) {
    for (auto& set : meta["clipBasedMetadataSets"])
        if (set["metadataSetName"] == name && --nth == 0) return set["metadataSetPayload"];
    throw std::runtime_error("no set " + name);
}

// Frame sets are reached directly by name, unlike the clip based sets, which are a list that
// payload() has to search.
Json& frame_set(Json& meta, int frame, const std::string& name) {
    return meta["frameBasedMetadata"]["frames"][frame]["frameBasedMetadataSets"][name];
}

TEST(ArriMeta, SampledFrames) {
    struct Row {
        const char* name;
        std::int64_t n;
        std::vector<std::int64_t> frames;
    };
    // The samples lie at the start, the three quarter points and the end. For 100 frames the last
    // index is 99, and the points 24.75, 49.5 and 74.25 round to 25, 50 and 74. With two frames
    // the middle point 0.5 rounds to 0, and the repeated indices are dropped, which leaves 0 and
    // 1.
    const std::vector<Row> rows = {
        {"one frame", 1, {0}},
        {"two frames, ties to even", 2, {0, 1}},
        {"three frames", 3, {0, 1, 2}},
        {"100: the half of 99 rounds to even", 100, {0, 25, 50, 74, 99}},
        {"101", 101, {0, 25, 50, 75, 100}},
        {"no frames", 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sample_frames(row.n), row.frames);
    }
}

TEST(ArriMeta, ArriClipsByExtension) {
    // The extension decides, in upper or lower case. A bare "mxf" has no extension, and neither
    // has ".mxf", where the dot starts the file name.
    EXPECT_TRUE(is_arri_clip("/v/A001C003.mxf"));
    EXPECT_TRUE(is_arri_clip("/v/A001C003.MXF"));
    EXPECT_TRUE(is_arri_clip("A001C003.00001.ari"));
    EXPECT_TRUE(is_arri_clip("clip.Arx"));
    EXPECT_FALSE(is_arri_clip("clip.mov"));
    EXPECT_FALSE(is_arri_clip("mxf"));
    EXPECT_FALSE(is_arri_clip("/v/.mxf"));
}

TEST(ArriMeta, SummarizeGolden) {
    const ClipMeta m = summarize(test::arri_export({}), "DAY05");
    Json record = m.as_dict();
    Json head = Json::object();
    // Keys with " · " are the flattened metadata fields, which FlattenFieldsGolden checks. Leaving
    // them out keeps this comparison to the record's fixed keys.
    for (const auto& [key, value] : record.items())
        if (key.find(" · ") == std::string::npos) head[key] = value;
    const Json expected = base::parse_json(R"({
 "clip": "A001C003_250314_R1AB", "reel": "A001", "camera_index": "A", "scene": "12A", "take": "3",
 "circle": true, "shoot_day": "DAY05", "start_tc": "10:00:00:00", "frames": 3, "fps": "24",
 "duration": "00:00:00:03", "created": "2025-03-14T10:00:00Z", "codec": "ARRIRAW · ARRIRAW HDE",
 "resolution": "4608 × 3164", "camera_model": "ALEXA 35", "camera_serial": "51234", "camera_software": "1.2.3",
 "lens": "Signature Prime 50", "lens_serial": "7301", "focal_mm": "50 mm", "focus_m": "0.94 m", "iris": "T2.8",
 "ei": "800", "shutter": "180°", "nd": "0.6", "wb_k": "5600", "tint": "0", "look": "Nimbara_Day.aml",
 "look_applied": false, "frameline": "2.39:1", "medium": "Codex Compact Drive 1TB", "medium_serial": "CX1234",
 "tilt": "-2.4°", "production": "Yellow", "director": "Ana Ruiz", "dp": "Luis Gómez", "ranges": ""})");
    // Comparing the indented text checks the order of the keys as well as their values, and a
    // mismatch shows up as single lines.
    EXPECT_EQ(base::dump_json(head, {.indent = 1}), base::dump_json(expected, {.indent = 1}));
    // Without the caller's day the slate's counts.
    EXPECT_EQ(summarize(test::arri_export({})).shoot_day, "5");
}

TEST(ArriMeta, SummarizeUnits) {
    struct Row {
        const char* name;
        // Applied before the export is made, for values the fixture has a member for. `edit` works
        // on the finished JSON, for shapes the fixture does not offer, such as an erased key or a
        // payload of the wrong type. `field` picks the text to compare.
        std::function<void(test::ArriFixture&)> fixture;
        std::function<void(Json&)> edit;
        std::function<std::string(const ClipMeta&)> field;
        std::string expected;
    };
    const auto none = [](Json&) {};
    const auto keep = [](test::ArriFixture&) {};
    // The shutter angle is exposure time × rate × 360: 1/48 × 24 × 360 is 180°, and at 24000/1001
    // it is 179.82°. Without a usable rate the exported exposure time is shown instead. A focus of
    // 1125 mm is a tie at 1.125 m and goes to the even 1.12. The long duration is 25 hours, 61
    // seconds and 5 frames, so it reads 25:01:01:05 and doesn't start again at 24 hours.
    const std::vector<Row> rows = {
        {"focus 0 is infinity", [](auto& f) { f.focus = [](int) { return Json(0); }; }, none,
         [](const ClipMeta& m) { return m.focus_m; }, "∞"},
        {"focus below 0 is infinity", [](auto& f) { f.focus = [](int) { return Json(-1); }; }, none,
         [](const ClipMeta& m) { return m.focus_m; }, "∞"},
        {"focus rounds half to even at two decimals", [](auto& f) { f.focus = [](int) { return Json(1125); }; }, none,
         [](const ClipMeta& m) { return m.focus_m; }, "1.12 m"},
        {"iris 2800", keep, none, [](const ClipMeta& m) { return m.iris; }, "T2.8"},
        {"focal 50000", keep, none, [](const ClipMeta& m) { return m.focal_mm; }, "50 mm"},
        {"focal 32500", [](auto& f) { f.focal = [](int) { return Json(32500); }; }, none,
         [](const ClipMeta& m) { return m.focal_mm; }, "32.5 mm"},
        {"shutter 1/48 at 24 fps", keep, none, [](const ClipMeta& m) { return m.shutter; }, "180°"},
        {"shutter at 23.976 fps", [](auto& f) { f.rate = "24000/1001"; }, none,
         [](const ClipMeta& m) { return m.shutter; }, "179.82°"},
        {"fps 23.976", [](auto& f) { f.rate = "24000/1001"; }, none, [](const ClipMeta& m) { return m.fps; }, "23.976"},
        {"shutter at an unreadable rate", [](auto& f) { f.rate = "n/a"; }, none,
         [](const ClipMeta& m) { return m.shutter; }, "1/48"},
        {"no fps at an unreadable rate", [](auto& f) { f.rate = "24/0"; }, none,
         [](const ClipMeta& m) { return m.fps + "|" + m.duration; }, "|"},
        {"shutter that is not a fraction", [](auto& f) { f.exposure_time = 0.0208; }, none,
         [](const ClipMeta& m) { return m.shutter; }, "0.0208"},
        {"duration is not wrapped at 24 hours", [](auto& f) { f.frames = 1; },
         [](Json& j) { payload(j, "Clip Info")["clipDuration"] = 25 * 3600 * 24 + 24 * 61 + 5; },
         [](const ClipMeta& m) { return m.duration; }, "25:01:01:05"},
        {"a rate below one frame counts at 24", [](auto& f) { f.rate = "1/4"; }, none,
         [](const ClipMeta& m) { return m.fps + "|" + m.duration; }, "0.25|00:00:00:03"},
        {"frames from the exported frames without a clip duration", keep,
         [](Json& j) { payload(j, "Clip Info").erase("clipDuration"); },
         [](const ClipMeta& m) { return std::to_string(m.frames); }, "3"},
        {"EI 0 is empty", [](auto& f) { f.ei = 0; }, none, [](const ClipMeta& m) { return m.ei; }, ""},
        {"a real EI as its JSON text", [](auto& f) { f.ei = 5.0; }, none, [](const ClipMeta& m) { return m.ei; },
         "5.0"},
        {"camera index without trailing underscores", [](auto& f) { f.camera_index = "B__"; }, none,
         [](const ClipMeta& m) { return m.camera_index; }, "B"},
        {"the clip name from the header's file name", keep, [](Json& j) { payload(j, "Slate Info").erase("clipName"); },
         [](const ClipMeta& m) { return m.clip; }, "A001C003_250314_R1AB"},
        {"frame lines from the file name without rectangle names", keep,
         [](Json& j) { payload(j, "Frame Line").erase("framelineRect"); },
         [](const ClipMeta& m) { return m.frameline; }, "yellow_239.xml"},
        {"a payload that is not an object counts as absent", keep,
         [](Json& j) { payload(j, "Camera Device") = "ALEXA"; }, [](const ClipMeta& m) { return m.camera_model; }, ""},
        {"a set of the same name after an unusable one", keep,
         [](Json& j) {
             // An array cannot be used as a payload, so the search goes on to the next set of that
             // name, here one in the descriptive list.
             payload(j, "Lens Device") = Json::array();
             j["descriptiveMetadataSets"].push_back(
                 {{"metadataSetName", "Lens Device"}, {"metadataSetPayload", {{"lensModel", "Ultra Prime 32"}}}});
         },
         [](const ClipMeta& m) { return m.lens; }, "Ultra Prime 32"},
        {"frames that are not a list count as none", keep,
         [](Json& j) {
             j["frameBasedMetadata"]["frames"] = "none";
             // With the clip duration gone, the frame count can only come from the frame list.
             // That list is now a text, so the count is 0, and start timecode and iris have no
             // first frame to be read from.
             payload(j, "Clip Info").erase("clipDuration");
         },
         [](const ClipMeta& m) { return std::to_string(m.frames) + "|" + m.start_tc + "|" + m.iris; }, "0||"},
        {"the circle take from a set flag", [](auto& f) { f.circle = false; }, none,
         [](const ClipMeta& m) { return std::string(m.circle ? "yes" : "no"); }, "no"},
        {"focus range", [](auto& f) { f.focus = [](int i) { return Json(i == 2 ? 11790 : 940); }; }, none,
         [](const ClipMeta& m) { return m.ranges.get("focus") + "|" + m.focus_m; }, "0.94 m – 11.79 m|0.94 m"},
        {"ranges in the order focus, iris, focal",
         [](auto& f) {
             // Focal length falls from 50000 to 48000 over the three frames, yet the range is
             // written smallest first. Iris climbs from 2800 to 5200. Focus does not change and so
             // gives no range at all.
             f.focal = [](int i) { return Json(50000 - i * 1000); };
             f.iris = [](int i) { return Json(2800 + i * 1200); };
         },
         none,
         [](const ClipMeta& m) {
             std::string out;
             for (const auto& [k, v] : m.ranges) out += k + "=" + v + ";";
             return out;
         },
         "iris=T2.8 – T5.2;focal=48 mm – 50 mm;"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ArriFixture fixture;
        row.fixture(fixture);
        Json meta = test::arri_export(fixture);
        // The order matters: the fixture is changed before the export and the JSON after it, since
        // exporting again would lose the edit.
        row.edit(meta);
        EXPECT_EQ(row.field(summarize(meta)), row.expected);
    }
}

TEST(ArriMeta, ValuesThatMustBeNumbersFailNamingKeyAndValue) {
    struct Row {
        const char* name;
        std::function<void(Json&)> edit;
        std::string message;
    };
    // Each row breaks one value, and the message must name the key and quote the value. A JSON
    // true is no number either and is quoted as 'true'. The iris row breaks the third frame, which
    // shows that lens values are converted beyond the first frame.
    const std::vector<Row> rows = {
        {"ND density", [](Json& j) { frame_set(j, 0, "Filter")["ndFilterDensity"] = "ND.6"; },
         "valor no numérico en ndFilterDensity: 'ND.6'"},
        {"tint", [](Json& j) { frame_set(j, 0, "White Balance")["whiteBalanceTint"] = true; },
         "valor no numérico en whiteBalanceTint: 'true'"},
        {"tilt", [](Json& j) { frame_set(j, 0, "Positional")["orientation"]["tilt"] = "level"; },
         "valor no numérico en tilt: 'level'"},
        {"a lens value of a later frame", [](Json& j) { frame_set(j, 2, "Lens State")["lensIris"] = "T4"; },
         "valor no numérico en lensIris: 'T4'"},
        {"clip duration", [](Json& j) { payload(j, "Clip Info")["clipDuration"] = "long"; },
         "valor no numérico en clipDuration: 'long'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json meta = test::arri_export({});
        row.edit(meta);
        // The exception is caught by hand because its exact text is compared. If summarize()
        // returns normally, the line after the call reports the missing error.
        try {
            summarize(meta);
            ADD_FAILURE() << "no error";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
    // Numbers written as text are numbers.
    Json meta = test::arri_export({});
    frame_set(meta, 0, "Filter")["ndFilterDensity"] = "1.2";
    EXPECT_EQ(summarize(meta).nd, "1.2");
}

TEST(ArriMeta, FlattenFieldsGolden) {
    test::ArriFixture fixture;
    // Only the last of the three frames differs, which is what produces the range row at the end
    // of the expected text.
    fixture.focus = [](int i) { return Json(i == 2 ? 11790 : 940); };
    Json meta = test::arri_export(fixture);
    // The LUT's design value must not reach the fields, while its neighbour `size` does.
    meta["clipBasedMetadataSets"].push_back({{"metadataSetName", "Custom 3D LUT Design Data"},
                                             {"metadataSetPayload", {{"lut3DDesignValue", "..."}, {"size", 33}}}});
    // A set without a name is filed under "?". Its list is joined with ", ", where null becomes an
    // empty text and false becomes "no", giving "1, 2.5, x, , no".
    meta["clipBasedMetadataSets"].push_back(
        {{"metadataSetPayload", {{"anonymous", Json::array({1, 2.5, "x", nullptr, false})}}}});
    // Nested keys are joined with dots, so the list becomes "gains.values". The empty list beside
    // it yields no row.
    payload(meta, "Color")["gains"] = {{"values", Json::array({11790.0, 1234567.0, 0.5})}, {"empty", Json::array()}};
    const auto fields = flatten_fields(meta);
    std::string text;
    for (const auto& [key, value] : fields) text += key + " = " + value + "\n";
    // Rows follow the order of the export. A second set of the same name gets a number, as in
    // "Slate Info 2", and objects inside a list are counted from 1. An empty text keeps its row,
    // as the second rectangle name shows, unlike an empty list. Values from the first frame are
    // grouped under "Cuadro", with the ranges after them.
    EXPECT_EQ(text, R"(Slate Info · clipName = A001C003_250314_R1AB
Slate Info · reelName = A001
Slate Info · cameraIndex = A_
Slate Info · scene = 12A
Slate Info · take = 3
Slate Info · circleTake = sí
Slate Info · shootingDay = 5
Slate Info · production = Yellow
Slate Info · director = Ana Ruiz
Slate Info · cinematographer = Luis Gómez
Slate Info 2 · clipName = B001C001_250314_R2CD
Slate Info 2 · scene = 99
Slate Info 2 · take = 1
Clip Info · clipDuration = 3
Clip Info · clipCreationTime = 2025-03-14T10:00:00Z
Clip Info · videoCodec = ARRIRAW
Clip Info · arriRawPictureEssenceCoding = ARRIRAW HDE
Camera Device · cameraModel = ALEXA 35
Camera Device · cameraSerialNumber = 51234
Camera Device · cameraSoftwarePackageName = 1.2.3
Camera Device · sensorActive = sí
Lens Device · lensModel = Signature Prime 50
Lens Device · lensSerialNumber = 7301
Color · lookInfo.lookFilename = Nimbara_Day.aml
Color · lookApplied = no
Color · exposureIndexAsa = 800
Color · gains.values = 1.179e+04, 1234567, 0.5
Recording Medium · mediumType = Codex Compact Drive 1TB
Recording Medium · mediumSerialNumber = CX1234
Image Size · storedSize.width = 4608
Image Size · storedSize.height = 3164
Project Rate · timebase = 24/1
Frame Line · framelineRect[1].framelineRectName = 2.39:1
Frame Line · framelineRect[2].framelineRectName = 
Frame Line · framelineFilename = yellow_239.xml
Custom 3D LUT Design Data · size = 33
? · anonymous = 1, 2.5, x, , no
User Info · notes = Tomando plano general
Cuadro · Sensor State.exposureIndex = 800
Cuadro · Sensor State.exposureTime = 1/48
Cuadro · Lens State.lensFocusDistanceMetric = 940
Cuadro · Lens State.lensIris = 2800
Cuadro · Lens State.lensFocalLength = 50000
Cuadro · Filter.ndFilterDensity = 0.6
Cuadro · White Balance.colorTemperature = 5600
Cuadro · White Balance.whiteBalanceTint = 0
Cuadro · Positional.orientation.tilt = -2.4
Cuadro · Positional.orientation.roll = 0.25
Cuadro · Lens State.lensFocusDistanceMetric (rango) = 940 – 1.179e+04
)");
    // summarize keeps the first Slate Info, the booleans and the same fields.
    const ClipMeta m = summarize(meta);
    EXPECT_EQ(m.scene, "12A");
    EXPECT_TRUE(m.circle);
    EXPECT_FALSE(m.look_applied);
    EXPECT_EQ(m.ranges.get("focus"), "0.94 m – 11.79 m");
    // summarize() must carry the same fields in its record that flatten_fields() returns for the
    // export.
    EXPECT_EQ(m.fields, fields);
}

TEST(ArriMeta, FrameRangesNeedANumberInEveryFrame) {
    test::ArriFixture fixture;
    // The middle frame has a text where the others have numbers, so no iris range may be given.
    // flatten_fields() tolerates such a value, whereas summarize() throws on it.
    fixture.iris = [](int i) { return i == 1 ? Json("T4") : Json(2800 + i); };
    fixture.focal = [](int i) { return Json(50000 + i); };
    Json meta = test::arri_export(fixture);
    // The density is missing in the middle frame and differs in the last. The change alone is not
    // enough for a range, because one frame has no number.
    frame_set(meta, 1, "Filter").erase("ndFilterDensity");
    frame_set(meta, 2, "Filter")["ndFilterDensity"] = 1.2;
    const auto fields = flatten_fields(meta);
    EXPECT_FALSE(fields.contains("Cuadro · Lens State.lensIris (rango)"));
    EXPECT_FALSE(fields.contains("Cuadro · Filter.ndFilterDensity (rango)"));
    // The values run from 50000 to 50002 and so do differ, but both ends are shortened to the same
    // text. Whether there is a range is therefore decided on the numbers and not on how they are
    // printed.
    EXPECT_EQ(fields.get("Cuadro · Lens State.lensFocalLength (rango)"), "5e+04 – 5e+04");
    // Checksums stored with the frames are not wanted among the fields.
    EXPECT_FALSE(fields.contains("Cuadro · Checksum Dynamic.checksumValue"));
    // No frames: header fields only.
    meta["frameBasedMetadata"] = Json::object();
    for (const auto& [key, value] : flatten_fields(meta)) EXPECT_THAT(key, ::testing::Not(HasSubstr("Cuadro")));
}

TEST(ArriMeta, AsDictPutsRangesAsJsonTextAndFieldsLast) {
    test::ArriFixture fixture;
    fixture.focus = [](int i) { return Json(i == 2 ? 11790 : 940); };
    const Json d = summarize(test::arri_export(fixture)).as_dict();
    // The ranges are one JSON text inside the record and not a nested object, so they fit in a
    // single CSV cell.
    EXPECT_EQ(d["ranges"], R"({"focus": "0.94 m – 11.79 m"})");
    auto it = d.begin();
    EXPECT_EQ(it.key(), "clip");
    // The record has 37 fixed keys, from "clip" to "ranges", so the entry at index 37 is the first
    // metadata field. This number has to change together with the fixed keys.
    std::advance(it, 37);
    EXPECT_EQ(it.key(), "Slate Info · clipName");
    // The fields are merged into the record itself and do not sit under a key of their own.
    EXPECT_FALSE(d.contains("fields"));
}

ClipMeta small_clip(std::string name, std::string camera) {
    ClipMeta m;
    m.clip = std::move(name);
    m.camera_index = std::move(camera);
    m.scene = "12A";
    m.take = "3";
    m.frames = 48;
    m.fps = "24";
    m.duration = "00:00:02:00";
    m.lens = "Signature Prime 50";
    // Software, lens serial, production, director and cinematographer are filled in although the
    // CSV has no columns for them. DayCsvByteExact would show them if they slipped into a row.
    m.camera_software = "1.2.3";
    m.lens_serial = "7301";
    m.production = "Yellow";
    m.director = "Ana";
    m.dp = "Luis";
    return m;
}

TEST(ArriMeta, CommonValues) {
    std::vector<ClipMeta> clips = {small_clip("A1", "A"), small_clip("B1", "B"), small_clip("A2", "A")};
    clips[1].camera_model = "ALEXA Mini LF";
    clips[2].camera_model = "ALEXA 35";
    EXPECT_EQ(camera_report_pdf::detail::common(clips, "lens"), "Signature Prime 50");
    // Distinct values are joined in sorted order, so ALEXA 35 comes first although the Mini LF
    // appears earlier in the list. The first clip has no model, and its empty value adds nothing.
    EXPECT_EQ(camera_report_pdf::detail::common(clips, "camera_model"), "ALEXA 35, ALEXA Mini LF");
    EXPECT_EQ(camera_report_pdf::detail::common(clips, "look"), "");
    // Booleans are compared as the words True and False, as in the CSV. No clip is circled here,
    // so one word is left.
    EXPECT_EQ(camera_report_pdf::detail::common(clips, "circle"), "False");
    // A name that is no column raises an error instead of passing for an empty value.
    EXPECT_THROW(camera_report_pdf::detail::common(clips, "colour"), base::LookupError);
}

TEST(ArriMeta, DayCsvByteExact) {
    test::TempDir dir;
    ClipMeta a = small_clip("A001C001", "A");
    a.circle = true;
    a.look = "Day, warm.aml";
    a.ranges.set("focus", "0.94 m – 11.79 m");
    a.fields.set("Slate Info · scene", "12A");
    // The quotes inside this value must be doubled and the cell quoted. The comma in the look's
    // name above forces quoting as well.
    a.fields.set("Lens Device · lensModel", "Signature \"Prime\" 50");
    ClipMeta b = small_clip("A001C002", "A");
    b.take = "4";
    b.look_applied = true;
    b.fields.set("Lens Device · lensModel", "Ultra Prime");
    // The second clip has this key but not the scene. The header lists the first clip's keys and
    // then the new one, and each row leaves the cell it has no value for empty.
    b.fields.set("User Info · notes", "línea 1\nlínea 2");
    const fs::path path = dir / "REPORTES/YTF_DAY05_camara.csv";
    EXPECT_EQ(write_day_csv(path, {a, b}), path);
    // Rows end in CR LF, the last one included. The fixed columns come first and the field keys
    // follow in order of first appearance.
    const std::string head =
        "clip,camera_index,reel,scene,take,circle,shoot_day,start_tc,duration,frames,fps,ei,shutter,nd,wb_k,tint,"
        "lens,focal_mm,focus_m,iris,look,look_applied,frameline,codec,resolution,camera_model,camera_serial,medium,"
        "medium_serial,created,tilt,ranges,Slate Info · scene,Lens Device · lensModel,User Info · notes\r\n";
    // The ranges are JSON text, so their own quotes are doubled inside the quoted cell. The row
    // ends with a comma because this clip has no notes.
    const std::string row_a =
        "A001C001,A,,12A,3,True,,,00:00:02:00,48,24,,,,,,Signature Prime 50,,,,\"Day, warm.aml\",False,,,,,,,,,,"
        "\"{\"\"focus\"\": \"\"0.94 m – 11.79 m\"\"}\",12A,\"Signature \"\"Prime\"\" 50\",\r\n";
    // Without ranges the cell is empty rather than an empty JSON object. The line break inside the
    // notes stays a bare line feed within the quotes, unlike the CR LF that ends the row.
    const std::string row_b =
        "A001C002,A,,12A,4,False,,,00:00:02:00,48,24,,,,,,Signature Prime 50,,,,,True,,,,,,,,,,,,Ultra Prime,"
        "\"línea 1\nlínea 2\"\r\n";
    EXPECT_EQ(base::read_file(path), head + row_a + row_b);
    // The file is complete under its final name, with no temporary file left beside it.
    EXPECT_FALSE(fs::exists(dir / "REPORTES/YTF_DAY05_camara.csv.tmp"));

    // No clips: the header alone.
    write_day_csv(dir / "empty.csv", {});
    EXPECT_EQ(base::read_file(dir / "empty.csv"),
              "clip,camera_index,reel,scene,take,circle,shoot_day,start_tc,duration,frames,fps,ei,shutter,nd,wb_k,"
              "tint,lens,focal_mm,focus_m,iris,look,look_applied,frameline,codec,resolution,camera_model,"
              "camera_serial,medium,medium_serial,created,tilt,ranges\r\n");
}

}  // namespace
}  // namespace qz::node::arri_meta
