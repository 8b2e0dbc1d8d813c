// The camera report of a small day end to end, called the way the node's camera-report stage
// calls it: art-cmd found through QZ_ART_CMD (the stand-in), the ARRI clips of the day exported
// into meta/ and summarised with the order's day, an unreadable clip listed and left out, then
// the CSV and the PDF written into the delivery tree's reports folder.
#include "qz_dailies_node/analysis/arri_meta.hpp"
#include "qz_dailies_node/analysis/camera_report_pdf.hpp"

#include "base/csv.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "tests/support/arri_fixture.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::arri_meta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The test picture has no end of its own, so the frame count is what stops ffmpeg. The container
// is given by `format` and not left to the file's extension, and the parent folder is made first
// because ffmpeg does not create it.
fs::path make_clip(const fs::path& path, int frames, const char* format) {
    fs::create_directories(path.parent_path());
    const auto r =
        base::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=24",
                           "-frames:v", std::to_string(frames), "-c:v", "mpeg2video", "-f", format, path.string()},
                          {.timeout = 60s});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
}

TEST(CameraReportStage, ThreeClipsToCsvAndPdf) {
    for (const char* tool : {"ffmpeg", "ffprobe", "pdftotext"})
        if (!base::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
    test::TempDir dir;
    test::ScopedEnv art(ART_ENV, QZ_ART_CMD_STANDIN);
    test::ScopedEnv full(ART_FULL_ENV, std::nullopt);
    test::ScopedEnv tz("TZ", "UTC0");
    const fs::path day = dir / "QZ_node/Yellow/DAY05";

    // Three ALEXA clips with their metadata, a foreign MXF, and a QuickTime clip.
    const std::vector<std::tuple<std::string, std::string, int>> arri = {
        {"A001C001_250314_R1AB", "A_", 100}, {"A001C002_250314_R1AB", "A_", 48}, {"B001C001_250314_R2CD", "B_", 30}};
    std::vector<fs::path> order_clips;
    for (const auto& [name, camera, frames] : arri) {
        // The first four characters of the name, such as A001, give the reel folder.
        const fs::path clip = make_clip(day / "OCF" / name.substr(0, 4) / (name + ".mxf"), frames, "mxf");
        test::ArriFixture fixture;
        fixture.clip_name = name;
        fixture.camera_index = camera;
        fixture.frames = frames;
        // Focus stays at 940 until the last frame, which has 2500. The range checked later can
        // only appear if that last frame is among those read. The count is copied into the
        // function under its own name because it comes from a structured binding.
        fixture.focus = [frames = frames](int i) { return Json(i == frames - 1 ? 2500 : 940); };
        if (camera == "B_") fixture.camera_model = "ALEXA Mini LF";
        test::write_arri_fixture(clip, fixture);
        order_clips.push_back(clip);
    }
    // This clip passes the extension test but gets no fixture metadata, so its export has to fail.
    // The QuickTime clip below is turned away by its extension and counts neither as a record nor
    // as a failure.
    order_clips.push_back(make_clip(day / "OCF/C001/C001_foreign.mxf", 5, "mxf"));
    order_clips.push_back(make_clip(day / "OCF/D001/D001C001.mov", 5, "mov"));

    const auto tool = find_art_cmd(dir / "QZ_node");
    // The loop below dereferences `tool`, so the test must stop here if no tool was found.
    ASSERT_EQ(tool, fs::path(QZ_ART_CMD_STANDIN));
    std::vector<ClipMeta> records;
    std::vector<std::string> failed;
    for (const auto& clip : order_clips) {
        if (!is_arri_clip(clip)) continue;
        const std::string stem = base::split_ext(clip.filename().string()).first;
        // The catch sits inside the loop so that one unreadable clip is noted and the following
        // clips are still exported. A failure in summarize() would be listed the same way.
        try {
            const Json meta = export_clip_metadata(*tool, clip, day / "meta" / (stem + ".json"));
            records.push_back(summarize(meta, "DAY05"));
        } catch (const std::exception& e) {
            failed.push_back(fmt::format("{}: {}", clip.filename().string(), e.what()));
        }
    }
    // Five clips went in: three give records, one fails and one is skipped. Both size checks are
    // assertions because the lines after them index into the vectors.
    ASSERT_EQ(records.size(), 3u);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr("C001_foreign.mxf: art-cmd export falló (1): error: "));
    // Distances are exported in millimetres: 940 is shown as 0.94 m and 2500 as 2.50 m.
    EXPECT_EQ(records[0].ranges.get("focus"), "0.94 m – 2.50 m");
    EXPECT_EQ(records[2].frames, 30);
    EXPECT_EQ(records[2].shoot_day, "DAY05");

    // meta/ holds one line of JSON per exported clip and nothing else.
    std::vector<std::string> meta_files;
    for (const auto& e : fs::directory_iterator(day / "meta")) meta_files.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before the comparison. The
    // list also shows that the failed export left no file behind.
    std::sort(meta_files.begin(), meta_files.end());
    EXPECT_EQ(meta_files, (std::vector<std::string>{"A001C001_250314_R1AB.json", "A001C002_250314_R1AB.json",
                                                    "B001C001_250314_R2CD.json"}));
    EXPECT_EQ(base::split_lines(base::read_file(day / "meta/A001C001_250314_R1AB.json")).size(), 1u);

    // The folder doesn't exist yet and has a blank in its name. The CSV writer, which runs first,
    // has to create it.
    const fs::path reports = day / "out/YTF/DAY 05/REPORTES";
    const fs::path csv = write_day_csv(reports / "YTF_DAY 05_camara.csv", records);
    const fs::path pdf = camera_report_pdf::write_day_report_pdf(reports / "YTF_DAY 05_camara.pdf", records, "Yellow",
                                                                 "DAY05", "Varnex · Nimbara", 6);

    const auto table = base::parse_csv_table(base::read_file(csv));
    ASSERT_EQ(table.rows.size(), 3u);
    // Field columns are the union of the clips' keys. The three fixtures produce the same keys, so
    // the first record's count is enough.
    EXPECT_EQ(table.header.size(), CSV_COLUMNS.size() + records[0].fields.size());
    EXPECT_EQ(table.cell(table.rows[0], "clip"), "A001C001_250314_R1AB");
    EXPECT_EQ(table.cell(table.rows[0], "ranges"), R"({"focus": "0.94 m – 2.50 m"})");
    EXPECT_EQ(table.cell(table.rows[1], "frames"), "48");
    EXPECT_EQ(table.cell(table.rows[2], "Camera Device · cameraModel"), "ALEXA Mini LF");
    // The field keeps the exported numbers, while the record's own `ranges` holds the same span
    // converted to metres.
    EXPECT_EQ(table.cell(table.rows[2], "Cuadro · Lens State.lensFocusDistanceMetric (rango)"), "940 – 2500");

    const auto r = base::run_process({"pdftotext", "-layout", pdf.string(), "-"}, {.timeout = 60s});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Reporte de cámara · Yellow · DAY05"));
    EXPECT_THAT(r.out, HasSubstr("3 clip(s) · cámara(s) A, B"));
    EXPECT_THAT(r.out, HasSubstr("ALEXA 35, ALEXA Mini LF"));
    EXPECT_THAT(r.out, HasSubstr("dentro del clip: focus 0.94 m – 2.50 m"));
    EXPECT_THAT(r.out, HasSubstr("Clips 1–3 de 3"));
    // Checks the three ARRI names in text that was not squeezed, so the report must print each
    // name unbroken.
    for (const auto& [name, camera, frames] : arri) EXPECT_THAT(r.out, HasSubstr(name));
}

}  // namespace
}  // namespace qz::node::arri_meta
