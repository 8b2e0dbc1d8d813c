// Scene and take on real files: a script PDF drawn with cairo and read by the real pdftotext,
// the verified camera report read back by the camera-report reader, report walks over links.
#include "qz_dailies_node/analysis/scene_take.hpp"

#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/support.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qz::node::scene_take {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Keeps the map's own iteration order, so comparing the result also fixes the order in which the
// spellings of a key were stored.
Strings keys_of(const RowMap& rows) {
    Strings out;
    for (const auto& [k, v] : rows) out.push_back(k);
    return out;
}

// Lines of cells drawn at fixed x positions, as a script supervisor's form lays out its columns.
void draw_pdf(const fs::path& path, const std::vector<std::vector<std::pair<double, std::string>>>& lines) {
    // The page size is in points, 595 by 842, which is A4. Text positions use the same unit,
    // measured from the top left corner.
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    double y = 60;
    for (const auto& line : lines) {
        for (const auto& [x, text] : line) {
            cairo_move_to(cr, x, y);
            cairo_show_text(cr, text.c_str());
        }
        // Lines are 16 points apart for a 10 point font, so that pdftotext sees separate rows and
        // not one merged line.
        y += 16;
    }
    cairo_destroy(cr);
    // Finishing the surface writes out the rest of the PDF. It has to happen before a test reads
    // the file, and after the drawing context is released.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
}

// These tests need the external pdftotext program. A skip in SetUp keeps the test body from
// running, so a machine without the tool reports a skip and not a failure.
class ScriptPdf : public ::testing::Test {
protected:
    void SetUp() override {
        if (!base::find_program("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
    }
    test::TempDir dir;
};

TEST_F(ScriptPdf, LayoutKeepsTheColumns) {
    const fs::path pdf = dir / "DAY03_script.pdf";
    // The second line is the take and the last one names its clip; the two lines between them must
    // not disturb the pending take. Roll A001 and clip C012 are then filed under three spellings.
    // The scene 12/3 is stored as 12-3 and the take 2 as 02.
    draw_pdf(pdf, {
                      {{40, "ESCENA"}, {120, "TOMA"}, {180, "ROLLO"}, {260, "FPS"}},
                      {{40, "12/3"}, {120, "2"}, {180, "A001"}, {260, "24 FPS"}, {340, "MOS"}},
                      {{40, "Plano general, exterior"}},
                      {{40, "Cámara en mano"}},
                      {{40, "Notas"}, {120, "C012 acción rápida"}},
                  });
    const Strings lines = script_report_lines(pdf);
    ASSERT_GE(lines.size(), 5u);
    const RowMap rows = parse_script_report(pdf);
    EXPECT_EQ(keys_of(rows), (Strings{"A_0001C012", "A001C012", "A001_C012"}));
    const TextRow& row = rows.at("A001C012");
    EXPECT_EQ(row.get("Scene"), "12-3");
    EXPECT_EQ(row.get("Take"), "02");
    EXPECT_EQ(row.get("MOS"), "1");
    EXPECT_EQ(row.get("FPS"), "24");
    EXPECT_EQ(row.get("Notes"), "acción rápida");

    // The walk finds it by its name and leaves other PDFs alone.
    fs::copy_file(pdf, dir / "camera.pdf");
    EXPECT_EQ(keys_of(load_script_rows({dir.path()})), keys_of(rows));
}

// Three ways to get no text: a file that is not a real PDF, a path that does not exist, and a
// missing tool. In these cases the functions return empty results and do not throw.
TEST_F(ScriptPdf, GarbageOrNoToolGivesNothing) {
    const fs::path garbage = test::write_file(dir / "script.pdf", "%PDF-1.4\nnot really\x01\x02");
    EXPECT_TRUE(script_report_lines(garbage).empty());
    EXPECT_TRUE(parse_script_report(dir / "missing_script.pdf").empty());

    const fs::path pdf = dir / "good_script.pdf";
    // The same file has to parse while the tool can be found, or the empty result later on would
    // prove nothing about the missing tool.
    draw_pdf(pdf, {{{40, "5"}, {120, "1"}, {180, "A001"}, {260, "x"}}, {{40, "Notas C001"}}});
    ASSERT_FALSE(parse_script_report(pdf).empty());
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (dir / "empty-bin").c_str(), 1);
    // PATH now names a folder that was not created, so the program lookup finds nothing. The
    // result is stored first and checked after PATH is restored.
    const auto without_tool = script_report_lines(pdf);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(without_tool.empty());
}

// The tests here depend on the name; the frame count is just a filler value.
ClipInfo clip(std::string name) {
    return ClipInfo{.name = std::move(name), .frames = 10};
}

TEST(VerifiedCsv, ReadBackByTheCameraReportReader) {
    test::TempDir dir;
    // The folders under the temporary directory do not exist yet, so the writer has to create
    // them.
    const fs::path csv = dir / "OCF/_materiales" / ("ABC" + std::string(VERIFIED_CSV_SUFFIX));
    std::vector<Resolution> decisions = {
        // two sources, MOS
        Resolution{.clip = "A_0017C001_x",
                   .scene = "12",
                   .take = "07",
                   .mos = true,
                   .status = TakeStatus::confirmed,
                   .agree = {"ixml", "camera"}},
        // a false start without take
        Resolution{.clip = "A002C003_x",
                   .scene = "7",
                   .false_start = true,
                   .status = TakeStatus::confirmed,
                   .agree = {"ixml", "camera"}},
        // one source only: not verified
        Resolution{.clip = "B003C004_x", .scene = "9", .take = "02", .status = TakeStatus::single, .agree = {"camera"}},
        // the same prefixes as the first, unverified: the verified row stays
        Resolution{
            .clip = "A_0017C001_y", .scene = "99", .take = "01", .status = TakeStatus::single, .agree = {"camera"}},
        Resolution{.clip = "A002C005_x",
                   .scene = "01-3",
                   .false_start = true,
                   .status = TakeStatus::by_operator,
                   .agree = {"operator"}},
        // no row: underscore before C, undecided, no scene, not among the clips
        Resolution{
            .clip = "A001_C001_x", .scene = "5", .take = "01", .status = TakeStatus::confirmed, .agree = {"camera"}},
        Resolution{.clip = "A002C006_x", .status = TakeStatus::undecided},
        Resolution{.clip = "A002C007_x", .take = "01", .status = TakeStatus::single, .agree = {"camera"}},
        Resolution{.clip = "A002C008_x", .scene = "4", .take = "01", .status = TakeStatus::single, .agree = {"camera"}},
    };
    // The clip list leaves out A002C008_x, whose decision is otherwise complete, to show that a
    // decision for a clip outside the list gets no row.
    std::vector<ClipInfo> clips;
    for (const auto& d : decisions)
        if (d.clip != "A002C008_x") clips.push_back(clip(d.clip));

    // Nine decisions minus the four without a row leave five. The return value counts rows
    // written, not decisions received.
    EXPECT_EQ(write_verified_csv(csv, decisions, clips), 5u);
    // Roll and clip number are taken from the clip name: A_0017C001_x becomes roll A017 and clip
    // 1. MOS travels inside the Take cell, and a false start is written there as FALSO. Verified
    // is 1 for confirmed and operator decisions and blank for a single source. Notes are quoted
    // when they hold a comma, and lines end in CRLF.
    EXPECT_EQ(base::read_file(csv),
              "Scene,Roll,Take,Clip,Verified,Notes\r\n"
              "12,A017,07 MOS,1,1,\"fuente: ixml,camera\"\r\n"
              "7,A002,FALSO,3,1,\"fuente: ixml,camera\"\r\n"
              "9,B003,02,4,,fuente: camera\r\n"
              "99,A017,01,1,,fuente: camera\r\n"
              "01-3,A002,FALSO,5,1,fuente: operator\r\n");

    const RowMap rows = order::parse_camera_report(csv);
    // Two rows share roll A017 and clip 1. The later one, scene 99, is not verified and must not
    // replace scene 12.
    const auto first = order::camera_report_row(rows, "A_0017C001_x");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get("Scene"), "12");
    EXPECT_EQ(first->get("Take"), "07");
    EXPECT_EQ(first->get("MOS"), "1");
    EXPECT_EQ(first->get("Verified"), "1");
    const auto fs_row = order::camera_report_row(rows, "A002C003_x");
    ASSERT_TRUE(fs_row);
    // The word FALSO in the Take cell comes back as a flag as well as text, so a false start
    // survives the round trip.
    EXPECT_EQ(fs_row->get("FalseStart"), "1");
    EXPECT_EQ(fs_row->get("Take"), "FALSO");
    EXPECT_EQ(order::camera_report_row(rows, "B003C004_x")->get("Verified"), "");
    EXPECT_FALSE(order::camera_report_row(rows, "A001_C001_x"));

    // The cross-check never reads its own output.
    EXPECT_TRUE(load_camera_rows({dir / "OCF"}).empty());

    // Nothing decided: the file goes.
    EXPECT_EQ(write_verified_csv(csv, {decisions[6]}, clips), 0u);
    // The element passed above is the undecided A002C006_x, which yields no row. Removing the
    // earlier file keeps old decisions from being read as current ones.
    EXPECT_FALSE(fs::exists(csv));
    // With the file already gone, the same call still returns 0 and does not fail.
    EXPECT_EQ(write_verified_csv(csv, {}, clips), 0u);
}

// The parent of the target is a regular file, so its folder cannot be created. The decision has to
// be one that yields a row, since with nothing to write the function returns 0. Callers get
// base::Error and not a count that looks like success.
TEST(VerifiedCsv, WriteFailureIsAnError) {
    test::TempDir dir;
    test::write_file(dir / "blocked", "a file where the folder should be");
    const std::vector<Resolution> one = {Resolution{
        .clip = "A001C001", .scene = "1", .take = "01", .status = TakeStatus::confirmed, .agree = {"camera"}}};
    EXPECT_THROW(write_verified_csv(dir / "blocked/x.csv", one, {clip("A001C001")}), base::Error);
}

TEST(CameraRows, WalkFollowsLinksAndSkips) {
    test::TempDir dir;
    const std::string header = "Roll,Clip,Scene,Take\r\n";
    test::write_file(dir / "day/A/report.csv", header + "A001,1,10,1\r\nA001,2,11,1\r\n");
    // Clip 2 is also in folder A with scene 11; folder B is read later, so scene 20 wins. The
    // upper-case extension must be accepted for this to work.
    test::write_file(dir / "day/B/report.CSV", header + "A001,2,20,2\r\n");  // later file replaces
    test::write_file(dir / "day/.hidden/report.csv", header + "A001,3,30,3\r\n");
    test::write_file(dir / "day/A/ABC_escena_toma_Varnex.csv", header + "A001,4,40,4\r\n");
    // A CSV without the expected header cells adds no rows and does not stop the walk.
    test::write_file(dir / "day/A/notes.csv", "just,some\r\ncells,here\r\n");
    test::write_file(dir / "elsewhere/more.csv", header + "B002,5,50,5\r\n");
    fs::create_directory_symlink(dir / "elsewhere", dir / "day/linked");
    fs::create_directory_symlink(dir / "day", dir / "day/A/loop");  // back to a folder above

    // A folder that does not exist is passed over, so the rows from the other one still arrive.
    // Reaching the checks at all shows that the link loop ends.
    const RowMap rows = load_camera_rows({dir / "day", dir / "missing"});
    EXPECT_EQ(order::camera_report_row(rows, "A001C001_x")->get("Scene"), "10");
    EXPECT_EQ(order::camera_report_row(rows, "A001C002_x")->get("Scene"), "20");
    EXPECT_FALSE(order::camera_report_row(rows, "A001C003_x"));
    EXPECT_FALSE(order::camera_report_row(rows, "A001C004_x"));
    EXPECT_EQ(order::camera_report_row(rows, "B002C005_x")->get("Scene"), "50");
}

}  // namespace
}  // namespace qz::node::scene_take
