/*
 * Checks the inspector from the raw header bytes up to the exit status of its command, without
 * needing the real tools. The header tests write small files and read them directly. The report
 * tests prepare the answers of ffprobe and mediainfo through FakeTools and check how these are
 * merged with what the file's own bytes say. The collecting, summary and entry tests then cover
 * which files are taken and how the reports become text. PATH, and in one test the current folder,
 * are changed for the whole process, so a FakeTools has to exist before the inspector is called
 * and these tests cannot share a process with others running at the same time.
 */
#include "qz_dailies_node/analysis/inspect_ocf.hpp"

#include "base/json.hpp"
#include "tests/support/mxf.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace qz::node::inspect_ocf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-ins for ffprobe and mediainfo: scripts in a folder that becomes the whole PATH (so the
// real tools are not found), each printing a prepared answer and recording its arguments.
class FakeTools {
public:
    // The old PATH is copied into a string before setenv runs, because the pointer from getenv may
    // stop being valid once the variable changes.
    FakeTools() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", dir_.path().c_str(), 1);
    }
    // The body of a destructor runs before the members are destroyed, so PATH is put back before
    // the folder it names is removed.
    ~FakeTools() { ::setenv("PATH", old_path_.c_str(), 1); }

    // The answer goes into a file of its own that the script prints, so quotes, backslashes and
    // line ends in it need no shell escaping. It is printed in full even when exit_code is not
    // zero.
    void add(const std::string& name, const std::string& output, int exit_code = 0) {
        test::write_file(dir_ / (name + ".out"), output);
        script(name, "/bin/cat " + (dir_ / (name + ".out")).string() + "\nexit " + std::to_string(exit_code));
    }
    void add_json(const std::string& name, const Json& answer) { add(name, base::dump_json(answer, {.indent = 2})); }
    void script(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        // Records one argument per line; the quoted "$@" keeps an argument with spaces in one
        // piece. The file is overwritten on each run, so args() shows the last call only, and it
        // does not exist until the script has run.
        test::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                   (dir_ / (name + ".args")).string() + "\n" + body + "\n");
        // Without the execute permission the script could not be started as a program.
        fs::permissions(path, fs::perms::owner_all);
    }
    std::string args(const std::string& name) const { return base::read_file(dir_ / (name + ".args")); }
    const fs::path& path() const { return dir_.path(); }

private:
    test::TempDir dir_;
    std::string old_path_;
};

// Keeps the order in which the object yields its keys, so the comparisons made with it fix the
// order of a report's fields as well as their names.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// The stored size (4608x3164) differs from the display size (4096x2160) on purpose: a test can
// then tell which of the two a report has taken.
test::MxfFixture alexa35(const std::string& json) {
    test::MxfFixture f;
    f.stored_width = 4608;
    f.stored_height = 3164;
    f.display_width = 4096;
    f.display_height = 2160;
    f.picture_coding_ul = test::arriraw_coding_ul();
    f.essence_container_ul = test::arriraw_container_ul();
    f.arri_json = json;
    return f;
}

// ---- header reading -----------------------------------------------------------------------------

TEST(InspectHeader, ReadsSizesUlsAndArriMetadata) {
    test::TempDir dir;
    const auto file = test::write_file(
        dir / "A_0001C003.mxf",
        test::mxf_bytes(alexa35(R"({"cameraModel": "ALEXA 35", "reelName": "A001", "scene": "12A", "take": "3",)"
                                R"( "lensSqueezeFactor": 1.3, "circleTake": true, "cameraIndex": "A"})")));
    const Json info = mxf_header_info(file);
    // The fields come in a fixed order, with the ARRI texts last, and the comparison fails if a
    // field is added, lost or moved.
    EXPECT_EQ(keys_of(info),
              (std::vector<std::string>{"stored_width", "stored_height", "display_width", "display_height",
                                        "picture_essence_coding_ul", "essence_container_ul", "arri"}));
    EXPECT_EQ(info["stored_width"], 4608);
    EXPECT_EQ(info["stored_height"], 3164);
    EXPECT_EQ(info["display_width"], 4096);
    EXPECT_EQ(info["display_height"], 2160);
    EXPECT_EQ(info["picture_essence_coding_ul"], "060e2b340401010c0e06040101010101");
    EXPECT_EQ(info["essence_container_ul"],
              "060e2b340401010c0d01030102"
              "1d0101");
    // ARRI keys in their own order, whatever the header's order; bare values become texts.
    EXPECT_EQ(base::dump_json(info["arri"]),
              R"({"cameraModel": "ALEXA 35", "cameraIndex": "A", "reelName": "A001", "scene": "12A", "take": "3",)"
              R"( "circleTake": "true", "lensSqueezeFactor": "1.3"})");
}

TEST(InspectHeader, ArriValueForms) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string> scene;
    };
    // The texts are fragments and not whole JSON documents. A key counts only in quotes and
    // followed by a colon, and a value that cannot be taken sends the search on to the next
    // "scene": after "a\"b" the answer is "7". A lone 0xE9 byte is not UTF-8 and becomes the
    // replacement character. nullopt means that no ARRI object appears at all.
    const std::vector<Row> rows = {
        {"quoted", R"("scene": "12A")", "12A"},
        {"no spaces", R"("scene":"12A")", "12A"},
        {"line ends around the colon", "\"scene\"\r\n :\n\t\"12A\"", "12A"},
        {"number", R"("scene": -12.5,)", "-12.5"},
        {"false", R"("scene": false})", "false"},
        {"empty text", R"("scene": "")", ""},
        {"escaped quote skipped for the next one", R"("scene": "a\"b", "scene": "7")", "7"},
        {"object skipped for the next one", R"("scene": {"x": 1}, "scene": "8")", "8"},
        {"key only as a value", R"("x": "scene")", std::nullopt},
        {"unquoted key", R"(scene: "1")", std::nullopt},
        {"longer key", R"("scenery": "1")", std::nullopt},
        {"case matters", R"("Scene": "1")", std::nullopt},
        {"bad bytes replaced", "\"scene\": \"caf\xE9\"", "caf\xEF\xBF\xBD"},
        {"UTF-8 kept", R"("scene": "Escena ñ")", "Escena ñ"},
        {"unterminated text", R"("scene": "12A)", std::nullopt},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The text follows the four signature bytes directly, with no MXF structure around it, so
        // the values have to be found by scanning.
        const auto file = test::write_file(dir / "x.mxf", std::string("\x06\x0E\x2B\x34", 4) + row.text);
        const Json info = mxf_header_info(file);
        if (row.scene) {
            EXPECT_EQ(info["arri"]["scene"], *row.scene);
        } else {
            EXPECT_FALSE(info.contains("arri"));
        }
    }
}

TEST(InspectHeader, TruncatedEmptyAndWindow) {
    test::TempDir dir;
    test::MxfFixture f;
    f.stored_width = 1920;
    f.stored_height = 1080;
    const std::string whole = test::mxf_bytes(f);
    // Cut inside the height's value: the width is whole, the height is not.
    const auto height_at = whole.find(std::string("\x32\x02\x00\x04", 4));
    // Has to stop the test: npos + 6 wraps round to 5, and the cut would then be made at a
    // meaningless place.
    ASSERT_NE(height_at, std::string::npos);
    // Six bytes past the match keep the two-byte tag, the two-byte length and only two of the
    // value's four bytes.
    const auto cut = test::write_file(dir / "cut.mxf", whole.substr(0, height_at + 6));
    const Json info = mxf_header_info(cut);
    EXPECT_EQ(info["stored_width"], 1920);
    EXPECT_FALSE(info.contains("stored_height"));

    EXPECT_TRUE(mxf_header_info(test::write_file(dir / "empty.mxf", "")).empty());
    EXPECT_TRUE(mxf_header_info(test::write_file(dir / "text.mxf", "nothing here")).empty());
    // Only the window is read.
    const auto late = test::write_file(dir / "late.mxf", std::string(100, '\0') + R"("scene": "9")");
    // The zeros fill the window exactly and the text starts at byte 100, just outside it. The next
    // call asks for 200 bytes of a 112-byte file, so a window longer than the file is allowed; it
    // also finds the scene without any MXF signature.
    EXPECT_TRUE(mxf_header_info(late, 100).empty());
    EXPECT_EQ(mxf_header_info(late, 200)["arri"]["scene"], "9");
    // A file that cannot be opened is an error, unlike an empty or unrelated one, which gives an
    // empty object.
    EXPECT_THROW(mxf_header_info(dir / "missing.mxf"), fs::filesystem_error);
}

TEST(InspectHeader, Sniff) {
    struct Row {
        const char* name;
        std::string bytes;
        Sniff expected;
    };
    const std::string sig("\x06\x0E\x2B\x34", 4);
    // Marks that a row does not name are expected to be false, so each row also checks that its
    // text sets nothing else. "ARRIRAW" sets two marks because it contains "ARRI".
    const std::vector<Row> rows = {
        {"empty", "", {}},
        {"signature only", sig, {.mxf_signature = true}},
        {"signature not at the start", "x" + sig, {}},
        {"ARRIRAW also mentions ARRI", "ARRIRAW", {.mentions_arri = true, .mentions_arriraw = true}},
        {"case matters", "arri prores hde", {}},
        {"HDE", "xHDEx", {.mentions_hde = true}},
        {"ProRes tags", "ap4x", {.mentions_prores = true}},
        {"ProRes word", "Apple ProRes", {.mentions_prores = true}},
        {"LogC4", "LogC4", {.mentions_logc4 = true}},
        {"ALEXA35", "ALEXA35", {.mentions_alexa35 = true}},
        {"ALEXA 35", "ALEXA 35", {.mentions_alexa35 = true}},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Sniff s = sniff_header(test::write_file(dir / "f", row.bytes));
        // Comparing the JSON forms covers all the marks at once.
        EXPECT_EQ(s.to_json(), row.expected.to_json());
    }
    const auto late = test::write_file(dir / "late", std::string(10, ' ') + "ARRI");
    // The word takes bytes 10 to 13: a window of 10 ends just before it, and one of 14 just holds
    // it.
    EXPECT_FALSE(sniff_header(late, 10).mentions_arri);
    EXPECT_TRUE(sniff_header(late, 14).mentions_arri);
    EXPECT_EQ(keys_of(Sniff{}.to_json()),
              (std::vector<std::string>{"mxf_signature", "mentions_arri", "mentions_arriraw", "mentions_hde",
                                        "mentions_prores", "mentions_logc4", "mentions_alexa35"}));
}

TEST(InspectHeader, ParseFps) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<double> fps;
    };
    // "0/0" has to give no rate at all, because dividing it would produce a NaN that would spread
    // into the frame count and the sizes per hour.
    const std::vector<Row> rows = {
        {"ntsc rational", "24000/1001", 24000.0 / 1001},
        {"whole rational", "25/1", 25.0},
        {"decimal", "23.976", 23.976},
        {"zero denominator", "0/0", std::nullopt},
        {"empty", "", std::nullopt},
        {"word", "N/A", std::nullopt},
        {"text", "fast", std::nullopt},
        {"two slashes", "1/2/3", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Exact equality holds for 24000/1001 because the expected value comes from the same
        // division of doubles.
        EXPECT_EQ(parse_fps(row.text), row.fps);
    }
}

// ---- outside tools ------------------------------------------------------------------------------

TEST(InspectTools, RunJsonKeepsOnlyCleanAnswers) {
    FakeTools tools;
    tools.add("good", R"({"a": 1})");
    // Prints valid JSON and then exits with 3, so the exit status has to be looked at as well as
    // the text.
    tools.add("failing", R"({"a": 1})", 3);
    tools.add("blank", " \n\t\n");
    tools.add("garbled", "Segmentation fault {");
    // Sleeps far longer than the 200 ms allowed below, so only the time limit can end the call
    // early.
    tools.script("slow", "/bin/sleep 20");
    struct Row {
        const char* name;
        std::string program;
        bool answers;
    };
    const std::vector<Row> rows = {
        {"JSON", "good", true},         {"non-zero exit", "failing", false},   {"white space only", "blank", false},
        {"not JSON", "garbled", false}, {"missing program", "qz-none", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The programs are given by full path, so finding them on PATH plays no part here; that is
        // the next test's subject.
        EXPECT_EQ(run_json({(tools.path() / row.program).string()}).has_value(), row.answers);
    }
    EXPECT_EQ((*run_json({(tools.path() / "good").string()}))["a"], 1);
    EXPECT_FALSE(run_json({(tools.path() / "slow").string()}, 200ms).has_value());
}

TEST(InspectTools, ToolsAreFoundOnThePathAndGetSafeFileArguments) {
    FakeTools tools;
    test::TempDir work;
    const auto previous = fs::current_path();
    // A bare "-clip.mov" names the file only from inside its folder.
    fs::current_path(work.path());
    test::write_file(work / "-clip.mov", "x");
    EXPECT_FALSE(ffprobe("-clip.mov").has_value());  // not on the PATH
    EXPECT_FALSE(mediainfo("-clip.mov").has_value());
    // An empty object is enough: it counts as an answer, unlike a missing tool.
    tools.add("ffprobe", "{}");
    tools.add("mediainfo", "{}");
    EXPECT_TRUE(ffprobe("-clip.mov").has_value());
    EXPECT_TRUE(mediainfo("-clip.mov").has_value());
    // Goes back before the temporary folder is removed, or the later tests would run in a folder
    // that no longer exists.
    fs::current_path(previous);
    // A relative name that looks like an option (or a protocol) reaches the tool as a path.
    EXPECT_EQ(tools.args("ffprobe"), "-v\nerror\n-print_format\njson\n-show_format\n-show_streams\n./-clip.mov\n");
    EXPECT_EQ(tools.args("mediainfo"), "--Output=JSON\n./-clip.mov\n");
    tools.add("ffprobe", "{}");
    // The space, the semicolon and the $(x) must arrive as one unchanged argument, which shows
    // that no shell reads the command. An absolute path gets no "./" in front.
    ffprobe(work / "a b;$(x).mov");
    EXPECT_EQ(tools.args("ffprobe"), "-v\nerror\n-print_format\njson\n-show_format\n-show_streams\n" +
                                         (work / "a b;$(x).mov").string() + "\n");
}

// ---- file reports -------------------------------------------------------------------------------

Json probe_answer(Json video, Json format = Json::object()) {
    Json j = {{"streams", Json::array()}, {"format", std::move(format)}};
    if (!video.is_null()) j["streams"].push_back(std::move(video));
    return j;
}

TEST(InspectFile, Alexa35ThatFfmpegCannotDecode) {
    FakeTools tools;
    // The answer has a video stream but no codec name, a tag of zeros and a size of 0x0, so kind,
    // codec and size have to come from the MXF header.
    tools.add_json("ffprobe", probe_answer({{"index", 0},
                                            {"codec_type", "video"},
                                            {"codec_tag_string", "[0][0][0][0]"},
                                            {"width", 0},
                                            {"height", 0},
                                            {"r_frame_rate", "24/1"}},
                                           {{"format_long_name", "MXF (Material eXchange Format)"},
                                            {"duration", "10.000000"},
                                            {"tags", {{"timecode", "10:00:00:00"}}}}));
    test::TempDir dir;
    const auto file =
        test::write_file(dir / "A_0001C003.mxf",
                         test::mxf_bytes(alexa35(R"({"cameraModel": "ALEXA 35", "scene": "12A", "take": "3"})")));
    const Json r = inspect_file(file);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"file",
                                                    "bytes",
                                                    "gb",
                                                    "sniff",
                                                    "ffprobe_format",
                                                    "ffprobe_video",
                                                    "ffprobe_audio",
                                                    "mxf_header",
                                                    "kind",
                                                    "codec",
                                                    "width",
                                                    "height",
                                                    "fps",
                                                    "duration_s",
                                                    "frames",
                                                    "timecode_start",
                                                    "gb_per_hour",
                                                    "tb_per_hour",
                                                    "mb_per_frame",
                                                    "arriraw_uncompressed_mb_per_frame",
                                                    "arriraw_size_ratio",
                                                    "hde_probable"}));
    EXPECT_EQ(r["kind"], "ARRIRAW");
    EXPECT_EQ(r["codec"], "ARRIRAW (no decodificable por ffmpeg)");
    EXPECT_EQ(r["mxf_header"]["arri"]["scene"], "12A");
    EXPECT_EQ(r["width"], 4608);  // from the header: ffprobe gave 0
    // The stored height, not the display height of 2160.
    EXPECT_EQ(r["height"], 3164);
    EXPECT_EQ(r["fps"], 24.0);
    // ffprobe gives no frame count here, so it is worked out: 10 s at 24 fps are 240 frames.
    EXPECT_EQ(r["frames"], 240);
    EXPECT_EQ(r["timecode_start"], "10:00:00:00");
    EXPECT_EQ(r["ffprobe_video"]["codec_tag"], "[0][0][0][0]");
    // A width of 0 is stored as null and so counts as missing, which is what lets the header's
    // value take its place.
    EXPECT_TRUE(r["ffprobe_video"]["width"].is_null());
    EXPECT_EQ(r["ffprobe_audio"], Json::array());
    // 4608 x 3164 pixels of 12 bits are 21,869,568 bytes, or 21.87 MB.
    EXPECT_EQ(r["arriraw_uncompressed_mb_per_frame"], 21.87);
    // The fixture holds little more than a header, so its bytes per frame are far below the
    // uncompressed size and the ratio alone points to HDE.
    EXPECT_EQ(r["hde_probable"], true);
}

TEST(InspectFile, ProResIsTestedFirst) {
    FakeTools tools;
    tools.add_json("ffprobe", probe_answer({{"codec_type", "video"},
                                            {"codec_name", "prores"},
                                            {"codec_tag_string", "apch"},
                                            {"width", 1920},
                                            {"height", 1080},
                                            {"r_frame_rate", "25/1"},
                                            {"nb_frames", "50"}},
                                           {{"duration", "2.0"}}));
    test::TempDir dir;
    // The bytes carry the ARRI and ALEXA 35 marks beside the ProRes tag, as a ProRes clip from
    // such a camera can, so the order of the tests decides the kind.
    const auto file = test::write_file(dir / "clip.mov", "....ftypqt  ARRI ALEXA 35 apch" + std::string(1000, 'x'));
    const Json r = inspect_file(file);
    EXPECT_EQ(r["kind"], "ProRes");
    EXPECT_EQ(r["codec"], "prores");
    EXPECT_TRUE(r["sniff"]["mentions_arri"].get<bool>());
    EXPECT_FALSE(r.contains("mxf_header"));
    EXPECT_FALSE(r.contains("hde_probable"));
    EXPECT_EQ(r["frames"], 50);
    // 1030 bytes over 50 frames are about 21 bytes each, which rounds to 0.0 MB; the field is
    // still there and is not null.
    EXPECT_EQ(r["mb_per_frame"], 0.0);
}

TEST(InspectFile, FramesFromDurationAndRate) {
    FakeTools tools;
    tools.add_json("ffprobe",
                   probe_answer({{"codec_type", "video"}, {"codec_name", "h264"}, {"r_frame_rate", "24000/1001"}},
                                {{"duration", "10"}}));
    test::TempDir dir;
    // 3,600,000 bytes in 10 s are 1.296 GB an hour, shown as 1.3, and 0.0013 TB, shown as 0.0.
    // Over 240 frames they are 0.015 MB each, a value held slightly below itself in binary, hence
    // 0.01.
    const Json r = inspect_file(test::write_file(dir / "clip.mov", std::string(3'600'000, 'x')));
    EXPECT_EQ(r["frames"], 240);  // 239.76 rounded
    EXPECT_EQ(r["kind"], "h264");
    EXPECT_EQ(r["gb"], 0.004);
    EXPECT_EQ(r["gb_per_hour"], 1.3);
    EXPECT_EQ(r["tb_per_hour"], 0.0);
    EXPECT_EQ(r["mb_per_frame"], 0.01);
}

TEST(InspectFile, HdeThreshold) {
    // 100 x 20 pixels of 12 bits are 3000 bytes a frame; 2 frames of 2550 bytes are a ratio of 0.85.
    struct Row {
        const char* name;
        std::size_t size;
        bool mention_hde;
        bool probable;
    };
    // A ratio of exactly 0.85 is not enough by size alone, but it is with the HDE mark. 5098 bytes
    // make 2549 a frame, a ratio of 0.8497, which falls just under the limit without any mark.
    const std::vector<Row> rows = {
        {"exactly at the threshold", 5100, false, false},
        {"at the threshold with the mark", 5100, true, true},
        {"below", 5098, false, true},
        {"uncompressed", 6000, false, false},
    };
    FakeTools tools;
    tools.add_json(
        "ffprobe",
        probe_answer(
            {{"codec_type", "video"}, {"codec_name", "arriraw"}, {"width", 100}, {"height", 20}, {"nb_frames", "2"}}));
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string bytes = std::string("\x06\x0E\x2B\x34", 4) + (row.mention_hde ? "HDE" : "");
        // Pads with zeros up to the exact size, so the signature and the mark count towards it and
        // do not shift the ratio.
        bytes.resize(row.size, '\0');
        const Json r = inspect_file(test::write_file(dir / "clip.mxf", bytes));
        EXPECT_EQ(r["kind"], "ARRIRAW");
        EXPECT_EQ(r["codec"], "arriraw");
        // 3000 bytes are 0.003 MB and round to 0.0 in the report, yet the rows are still told
        // apart, so the ratio has to use the unrounded size.
        EXPECT_EQ(r["arriraw_uncompressed_mb_per_frame"], 0.0);
        EXPECT_EQ(r["hde_probable"], row.probable);
    }
}

TEST(InspectFile, WithoutToolsTheSniffAndHeaderRemain) {
    FakeTools tools;  // nothing on the PATH
    test::TempDir dir;
    const auto mxf = test::write_file(dir / "A.mxf", test::mxf_bytes(alexa35(R"({"scene": "4"})")));
    const Json r = inspect_file(mxf);
    // The ffprobe and mediainfo sections and the sizes per hour and per frame are left out
    // altogether, while the common fields from kind to timecode_start stay and are null where no
    // source gives them.
    EXPECT_EQ(keys_of(r),
              (std::vector<std::string>{"file", "bytes", "gb", "sniff", "mxf_header", "kind", "codec", "width",
                                        "height", "fps", "duration_s", "frames", "timecode_start"}));
    EXPECT_EQ(r["kind"], "ARRIRAW");
    EXPECT_EQ(r["width"], 4608);
    EXPECT_TRUE(r["fps"].is_null());
    const Json other = inspect_file(test::write_file(dir / "clip.mp4", "plain"));
    // With no tool and no known mark in the bytes, the kind is the word for unknown and the codec
    // is null.
    EXPECT_EQ(other["kind"], "desconocido");
    EXPECT_TRUE(other["codec"].is_null());
    EXPECT_FALSE(other.contains("mxf_header"));
}

TEST(InspectFile, GarbledToolsOnlyRemoveTheirSource) {
    // The two tools fail in different ways: ffprobe exits well with text that is not JSON, and
    // mediainfo prints good JSON but exits with 1. Both answers are dropped and the kind comes
    // from the "apch" in the bytes.
    FakeTools tools;
    tools.add("ffprobe", "not json at all");
    tools.add("mediainfo", "{}", 1);
    test::TempDir dir;
    const Json r = inspect_file(test::write_file(dir / "clip.mov", "apch"));
    EXPECT_FALSE(r.contains("ffprobe_format"));
    EXPECT_FALSE(r.contains("mediainfo_general"));
    EXPECT_EQ(r["kind"], "ProRes");
}

TEST(InspectFile, MediainfoFillsWhatIsMissing) {
    FakeTools tools;
    tools.add_json("ffprobe", probe_answer(nullptr, {{"format_long_name", "QuickTime / MOV"}}));
    // mediainfo gives its numbers as texts, so "1920" and "25.000" have to be converted before
    // use. The empty Format_Profile and the "0" height are there to be treated as absent.
    tools.add_json("mediainfo",
                   {{"media",
                     {{"track",
                       {{{"@type", "General"}, {"Format", "MPEG-4"}, {"Format_Profile", ""}, {"Duration", "12.5"}},
                        {{"@type", "Video"},
                         {"Format", "AVC"},
                         {"Width", "1920"},
                         {"Height", "0"},
                         {"FrameRate", "25.000"},
                         {"BitDepth", "8"}},
                        {{"@type", "Other"}, {"TimeCode_FirstFrame", "01:00:00:00"}}}}}}});
    test::TempDir dir;
    const Json r = inspect_file(test::write_file(dir / "clip.mov", std::string(1000, 'x')));
    EXPECT_EQ(r["ffprobe_format"], "QuickTime / MOV");
    EXPECT_FALSE(r.contains("ffprobe_video"));
    // The section keeps the texts as they came, and leaves out the empty profile and the track's
    // "@type".
    EXPECT_EQ(base::dump_json(r["mediainfo_general"]), R"({"Format": "MPEG-4", "Duration": "12.5"})");
    EXPECT_EQ(r["mediainfo_video"]["Format"], "AVC");
    EXPECT_EQ(r["kind"], "AVC");
    EXPECT_EQ(r["width"], 1920);
    EXPECT_TRUE(r["height"].is_null());  // zero counts as missing
    EXPECT_EQ(r["fps"], 25.0);
    EXPECT_EQ(r["duration_s"], 12.5);
    EXPECT_EQ(r["frames"], 312);  // 12.5 s at 25: 312.5, rounded half to even
    // The start timecode is found in the track of type Other, not in the video track.
    EXPECT_EQ(r["timecode_start"], "01:00:00:00");
}

TEST(InspectFile, UnreadableFileIsTheFileSystemsError) {
    FakeTools tools;
    test::TempDir dir;
    // A missing clip is not treated like a missing tool: the error leaves inspect_file and no
    // partial report is returned.
    EXPECT_THROW(inspect_file(dir / "missing.mxf"), fs::filesystem_error);
}

// ---- collecting, summary, entry -----------------------------------------------------------------

TEST(InspectCollect, FilesAndFolders) {
    test::TempDir dir;
    // Of these eight files five are kept. The extension is matched in either case (a.MOV) and
    // names that start with a dot are not skipped, while the mp4, the r3d and the txt are left
    // out.
    for (const char* rel : {"card/B.mxf", "card/a.MOV", "card/._B.mxf", "card/clip.mp4", "card/x.r3d", "card/sub/c.ari",
                            "card/.hidden/d.arx", "card/notes.txt"})
        test::write_file(dir / rel, "x");
    // If links were followed, c.ari would be listed a second time under card/link.
    fs::create_directory_symlink(dir / "card/sub", dir / "card/link");
    auto files = collect(dir / "card");
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.lexically_relative(dir / "card").string());
    // The card's own files sorted first; sub-folders in the file system's order; links not entered.
    ASSERT_EQ(names.size(), 5u);
    // The sort goes by byte value: the dot comes before capitals, and capitals before small
    // letters, so "B.mxf" precedes "a.MOV".
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"._B.mxf", "B.mxf", "a.MOV"}));
    // The order of the sub-folders can differ from one file system to another, so this part is
    // sorted before it is compared.
    std::sort(names.begin() + 3, names.end());
    EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
              (std::vector<std::string>{".hidden/d.arx", "sub/c.ari"}));

    // A file named directly is returned as it is, although the same mp4 was passed over inside its
    // folder.
    EXPECT_EQ(collect(dir / "card/clip.mp4"), std::vector<fs::path>{dir / "card/clip.mp4"});
    // A target that does not exist gives an empty list and not an error.
    EXPECT_TRUE(collect(dir / "missing").empty());
    test::write_file(dir / "other/clip.mp4", "x");
    test::write_file(dir / "other/clip.R3D", "x");
    EXPECT_TRUE(collect(dir / "other").empty());
}

// Holds the fields that a report has even when nothing is known about the picture; the nulls are
// what the summary prints as question marks. Sizes are decimal, 1e9 bytes to the GB.
Json report(const std::string& file, double bytes, const std::string& kind) {
    return {{"file", file},   {"bytes", bytes},        {"gb", bytes / 1e9},
            {"kind", kind},   {"width", nullptr},      {"height", nullptr},
            {"fps", nullptr}, {"duration_s", nullptr}, {"timecode_start", nullptr}};
}

TEST(InspectSummary, Text) {
    FakeTools tools;
    // Both tools are put on PATH only so that the summary does not add its lines about missing
    // tools.
    tools.add("ffprobe", "{}");
    tools.add("mediainfo", "{}");
    Json arri = report("/x/A_0001C003.mxf", 250e9, "ARRIRAW");
    arri["width"] = 4608;
    arri["height"] = 3164;
    arri["fps"] = 24.0;
    arri["duration_s"] = 1000.0;
    arri["timecode_start"] = "10:00:00:00";
    arri["tb_per_hour"] = 0.9;
    arri["hde_probable"] = true;
    arri["mxf_header"] = {
        {"arri", {{"cameraModel", "ALEXA 35"}, {"reelName", "A001"}, {"scene", "12A"}, {"take", "3"}}}};
    Json arri2 = report("B.mxf", 1e9, "ARRIRAW");
    // A width without a height prints as "4608x?", whereas a report with no width, such as the
    // ProRes one, prints a single "?".
    arri2["width"] = 4608;
    // A rate that has rounded to 0.0 is left out of the clip's line, just as a missing one is.
    arri2["tb_per_hour"] = 0.0;
    const Json prores = report("clip.mov", 1e9, "ProRes");
    // The weight per hour divides the total size, clips without a duration included, by the known
    // 1000 s: 252 GB x 3.6 is 907 GB, or 0.91 TB. The upload times match 80% of the nominal speed:
    // 252 GB at 200 Mbps would take 2.8 h, and 2.8 / 0.8 is 3.5.
    EXPECT_EQ(summarize({arri, arri2, prores}),
              "Archivos: 3 · Total: 252.0 GB\n"
              "Duración total: 16.7 min · Peso por hora de material: 0.91 TB/h\n"
              "Subida de este material a 200 Mbps: 3.5 h\n"
              "Subida de este material a 1 Gbps: 0.7 h\n"
              "- A_0001C003.mxf: ARRIRAW HDE probable · 4608x3164 · 24.0 fps · 1000.0 s · 250.0 GB · TC 10:00:00:00"
              " · 0.9 TB/h\n"
              "    ALEXA 35 · reel A001 · escena 12A toma 3 · lente ? · frameline ?\n"
              "- B.mxf: ARRIRAW sin HDE (o no determinable) · 4608x? · ? fps · ? s · 1.0 GB · TC ?\n"
              "- clip.mov: ProRes · ? · ? fps · ? s · 1.0 GB · TC ?");
}

TEST(InspectSummary, WithoutDurationOrTools) {
    FakeTools tools;  // neither tool
    // With no duration in any report, the lines for total time, weight per hour and upload are
    // dropped, and each missing tool adds a line of advice.
    EXPECT_EQ(summarize({report("a.mov", 1.5e9, "desconocido")}),
              "Archivos: 1 · Total: 1.5 GB\n"
              "(ffprobe no encontrado: instala ffmpeg para ver codec, fps y duración)\n"
              "(mediainfo no encontrado: opcional, mejora la detección de ARRIRAW/HDE)\n"
              "- a.mov: desconocido · ? · ? fps · ? s · 1.5 GB · TC ?");
}

struct ToolRun {
    int status;
    std::string out, err;
};

// Calls the inspector's own main, found in this namespace, which takes the arguments without the
// program's name and writes to the streams it is given. Nothing reaches the real stdout or stderr.
ToolRun run_main(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = main(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(InspectMain, ExitStatusesAndOutput) {
    FakeTools tools;
    test::TempDir dir;
    test::write_file(dir / "none/clip.mp4", "x");
    test::write_file(dir / "card/A.mov", "apch");
    fs::create_directories(dir / "broken");
    test::write_file(dir / "broken/A.mov", "apch");
    // A link to nothing: its name gets it collected, but it cannot be read. A.mov beside it is
    // readable, so the failure comes in a folder that also holds a good clip.
    fs::create_symlink(dir / "gone.mov", dir / "broken/B.mov");

    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err_has;
    };
    // Status 2 is for a wrong command line, 1 for a target that yields no clips or cannot be read,
    // and 0 for success. The last row names the mp4 that the folder search had just ignored.
    const std::vector<Row> rows = {
        {"no target", {}, 2, "falta target"},
        {"unknown option", {"--bogus", (dir / "card").string()}, 2, "bogus"},
        {"no video files",
         {(dir / "none").string()},
         1,
         "No hay archivos de video en " + (dir / "none").string() + "\n"},
        {"missing target", {(dir / "missing").string()}, 1, "No hay archivos de video en "},
        {"unreadable file", {(dir / "broken").string(), "--json", (dir / "broken.json").string()}, 1, "B.mov"},
        {"a file named directly", {(dir / "none/clip.mp4").string()}, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun r = run_main(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "broken.json"));  // nothing is written after a failure

    const ToolRun help = run_main({"--help"});
    // Asking for help is a success and its text goes to the normal output, unlike the complaint
    // about a missing target.
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Inspecciona un OCF (o una carpeta de OCF) y dice qué es realmente."), std::string::npos);
    EXPECT_NE(help.out.find("guardar el detalle completo en este archivo"), std::string::npos);
}

TEST(InspectMain, DetailFile) {
    FakeTools tools;
    test::TempDir dir;
    test::write_file(dir / "card/A.mov", "apch");
    const auto json = dir / "detalle.json";
    const ToolRun r = run_main({(dir / "card").string(), "--json", json.string()});
    EXPECT_EQ(r.status, 0);
    // Only the start and the end are compared, because with no tool on PATH the lines of advice
    // stand in between.
    EXPECT_TRUE(r.out.starts_with("Archivos: 1 · Total: 0.0 GB\n"));
    EXPECT_TRUE(
        r.out.ends_with("- A.mov: ProRes · ? · ? fps · ? s · 0.0 GB · TC ?\n\nDetalle en " + json.string() + "\n"));
    const Json detail = base::read_json_file(json);
    // The detail is a list even for a single clip.
    ASSERT_TRUE(detail.is_array());
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["file"], (dir / "card/A.mov").string());
    EXPECT_EQ(detail[0]["kind"], "ProRes");
    // The file is indented by two spaces, and each report opens with its "file" field.
    EXPECT_TRUE(base::read_file(json).starts_with("[\n  {\n    \"file\""));
}

}  // namespace
}  // namespace qz::node::inspect_ocf
