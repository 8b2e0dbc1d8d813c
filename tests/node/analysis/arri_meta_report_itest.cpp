// The day camera report's PDF read back with poppler's pdfinfo and pdftotext -layout: document
// title and author, the summary, the clip table repeated across pages, the changes from clip to
// clip, the full metadata six clips at a time, footers, and camera text shown as written.
#include "qz_dailies_node/analysis/arri_meta.hpp"
#include "qz_dailies_node/analysis/camera_report_pdf.hpp"

#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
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
using ::testing::Not;

// Page 0 reads the whole document. A page number above 0 is passed as both first and last page, so
// just that page is read. The closing "-" sends the text to standard output, where run_process
// collects it.
std::string pdf_text(const fs::path& pdf, int page = 0) {
    std::vector<std::string> argv = {"pdftotext", "-layout"};
    if (page > 0) argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    argv.insert(argv.end(), {pdf.string(), "-"});
    const auto r = base::run_process(argv, {.timeout = 60s});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// The cut is made at the first colon, so a value that has colons of its own, such as a time, stays
// whole. The padding that pdfinfo puts before the value is trimmed away.
std::map<std::string, std::string> pdf_info(const fs::path& pdf) {
    const auto r = base::run_process({"pdfinfo", pdf.string()}, {.timeout = 60s});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> out;
    for (const auto& line : base::split_lines(r.out)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos) out[line.substr(0, colon)] = base::trim(line.substr(colon + 1));
    }
    return out;
}

int pages(const fs::path& pdf) {
    // at() throws when pdfinfo printed no page count, so an unreadable PDF ends the test instead
    // of counting as zero pages.
    return std::stoi(pdf_info(pdf).at("Pages"));
}

// Counts matches that don't overlap. The search moves on by the length of `what`, so `what` must
// not be empty or the loop would not advance.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Single blanks between words, so texts laid out in columns compare as sentences.
std::string squeeze(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        // Drops a blank at the start or after another blank, so "Campo   A001C001\n  A001C002"
        // becomes "Campo A001C001 A001C002". One blank may remain at the end. Form feeds between
        // pages are not blanks here and stay in the text.
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// The shared baseline clip: 48 frames at 24 fps, which is the two seconds in `duration`. Members
// not set here, such as nd, look, codec and dp, stay empty, and several tests rely on how the
// report prints those gaps.
ClipMeta clip(std::string name, std::string camera = "A") {
    ClipMeta m;
    m.clip = std::move(name);
    m.camera_index = std::move(camera);
    m.scene = "12A";
    m.take = "1";
    m.frames = 48;
    m.fps = "24";
    m.duration = "00:00:02:00";
    m.start_tc = "10:00:00:00";
    m.ei = "800";
    m.shutter = "180°";
    m.lens = "Signature Prime 50";
    m.camera_model = "ALEXA 35";
    m.camera_serial = "51234";
    // The part before " · " is the group and the rest is the field's name. The full metadata
    // tables print the group on a row of its own, so both parts of the key are visible in the PDF.
    m.fields.set("Slate Info · scene", "12A");
    m.fields.set("Lens Device · lensModel", "Signature Prime 50");
    m.fields.set("Cuadro · Lens State.lensIris", "2800");
    return m;
}

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so a machine without poppler reports
        // skips rather than failures.
        if (!base::find_program("pdftotext") || !base::find_program("pdfinfo"))
            GTEST_SKIP() << "poppler-utils is not installed";
    }
    fs::path write(const std::vector<ClipMeta>& clips, const std::string& name = "YTF_DAY05_camara.pdf") {
        // REPORTES is not created beforehand, so the writer has to make the folder itself. The 6
        // in the call below is the number of clips per page of full metadata.
        const fs::path path = dir / "REPORTES" / name;
        EXPECT_EQ(camera_report_pdf::write_day_report_pdf(path, clips, "Yellow", "DAY05", "Varnex · Nimbara", 6, clock),
                  path);
        return path;
    }

    test::TempDir dir;
    test::FakeClock clock;  // 2026-09-21 14:13:20 UTC
    // Fixes the zone so that the "generado el" line reads the same on machines in other zones.
    test::ScopedEnv tz{"TZ", "UTC0"};
};

TEST_F(Report, DocumentTitleAuthorAndFooterOnEveryPage) {
    std::vector<ClipMeta> clips;
    // Nine clips fill one metadata page with six and leave three for the next, which covers a full
    // page and a partly filled one.
    for (int i = 1; i <= 9; ++i) clips.push_back(clip(fmt::format("A001C{:03d}", i)));
    const fs::path pdf = write(clips);
    const auto info = pdf_info(pdf);
    EXPECT_EQ(info.at("Title"), "Yellow DAY05 · Reporte de cámara");
    EXPECT_EQ(info.at("Author"), "Varnex · Nimbara");
    // The 20 characters are exactly the expected text, an A4 page lying on its side in points.
    // Whatever pdfinfo prints after the size is cut off.
    EXPECT_EQ(info.at("Page size").substr(0, 20), "841.89 x 595.276 pts");
    // The summary page, then one page of full metadata per six clips.
    ASSERT_EQ(pages(pdf), 3);
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const std::string text = pdf_text(pdf, page);
        EXPECT_THAT(text, HasSubstr(fmt::format("Página {}", page)));
        EXPECT_THAT(text, HasSubstr("Yellow · DAY05 · Reporte de cámara · Varnex · Nimbara"));
    }
    EXPECT_THAT(squeeze(pdf_text(pdf, 2)), HasSubstr("Metadata completa por clip Clips 1–6 de 9 · todo lo que"));
    EXPECT_THAT(squeeze(pdf_text(pdf, 3)), HasSubstr("Metadata completa por clip Clips 7–9 de 9 · todo lo que"));
    // No temporary file may remain next to the finished report.
    EXPECT_FALSE(fs::exists(pdf.string() + ".tmp"));
}

TEST_F(Report, SummaryOfTheDay) {
    // The camera B clip comes first on purpose: the sorted order checked below must come from the
    // report and not from the input.
    std::vector<ClipMeta> clips = {clip("B001C002", "B"), clip("A001C001"), clip("A001C002")};
    clips[0].camera_model = "ALEXA Mini LF";
    clips[0].scene = "7";
    clips[1].circle = true;
    clips[2].scene = "12";
    clips[2].take = "4";
    clips[2].circle = true;
    for (auto& c : clips) {
        c.production = "Yellow Films";
        c.director = "Ana Ruiz";
    }
    const std::string text = squeeze(pdf_text(write(clips)));
    EXPECT_THAT(text, HasSubstr("Reporte de cámara · Yellow · DAY05"));
    // Three clips of 48 frames make 144 frames, or six seconds at 24 fps. The time of generation
    // comes from the fake clock.
    EXPECT_THAT(text, HasSubstr("Yellow Films · 3 clip(s) · cámara(s) A, B · 00:00:06:00 de material a 24 fps · "
                                "generado el 2026-09-21 14:13 UTC"));
    EXPECT_THAT(text, HasSubstr("Dirección: Ana Ruiz"));
    // No clip names a cinematographer, so the label is left out together with its value. Codec and
    // resolution behave differently: their separators stay in the Formato line below even when
    // both are empty.
    EXPECT_THAT(text, Not(HasSubstr("Fotografía:")));
    EXPECT_THAT(text, HasSubstr("Cámara ALEXA 35, ALEXA Mini LF · serie 51234 · software"));
    EXPECT_THAT(text, HasSubstr("Formato · · 24 fps"));
    EXPECT_THAT(text, HasSubstr("Lente(s) Signature Prime 50"));
    EXPECT_THAT(text, HasSubstr("Look en cámara sin look"));
    EXPECT_THAT(text, HasSubstr("Líneas de encuadre —"));
    // Scene numbers are ordered as numbers. Plain text order would give 12, 12A, 7, and the order
    // of the sorted clips would give 12A, 12, 7.
    EXPECT_THAT(text, HasSubstr("Escenas 7, 12, 12A"));
    // Clips sorted by camera and name: A001C001 (12A-1) before A001C002 (12-4).
    EXPECT_THAT(text, HasSubstr("Circle takes 12A-1, 12-4"));
    EXPECT_THAT(text, HasSubstr("A001C001 ●"));
    // A missing "A001C002 ●" gives npos, the largest value, so the comparison fails in that case
    // too.
    EXPECT_LT(text.find("A001C002 ●"), text.find("B001C002"));
}

TEST_F(Report, LookLine) {
    struct Row {
        const char* name;
        // One entry per clip: the look's name and whether it was applied. A single applied clip is
        // enough to turn the note for the whole line from "solo metadata" into "aplicado".
        std::vector<std::pair<std::string, bool>> looks;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"no look", {{"", false}, {"", false}}, "Look en cámara sin look"},
        {"a look never applied", {{"Day.aml", false}, {"Day.aml", false}}, "Look en cámara Day.aml (solo metadata)"},
        {"a look applied in one clip",
         {{"Day.aml", false}, {"Night.aml", true}},
         "Look en cámara Day.aml, Night.aml (aplicado)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<ClipMeta> clips;
        for (const auto& [look, applied] : row.looks) {
            // The number is taken before the clip is added, so names start at A001C001.
            clips.push_back(clip(fmt::format("A001C{:03d}", clips.size() + 1)));
            clips.back().look = look;
            clips.back().look_applied = applied;
        }
        EXPECT_THAT(squeeze(pdf_text(write(clips))), HasSubstr(row.expected));
    }
}

TEST_F(Report, ChangesFromClipToClip) {
    struct Row {
        const char* name;
        // Changes the three identical clips before the report is written. Each clip is then
        // compared with the one before it, except for ranges, which describe a change inside a
        // single clip and need no neighbour.
        std::function<void(std::vector<ClipMeta>&)> edit;
        std::vector<std::string> expected;
    };
    const auto no_changes = "Sin cambios de exposición, óptica, look ni encuadre entre clips.";
    const std::vector<Row> rows = {
        {"the same settings in every clip", [](auto&) {}, {no_changes}},
        {"one clip only", [](auto& c) { c.resize(1); }, {no_changes}},
        {"one clip with ranges",
         [](auto& c) {
             c.resize(1);
             c[0].ranges.set("focus", "0.94 m – 11.79 m");
             c[0].ranges.set("iris", "T2.8 – T4.0");
         },
         {"A001C001 dentro del clip: focus 0.94 m – 11.79 m; iris T2.8 – T4.0"}},
        {"exposure and lens changes",
         [](auto& c) {
             // The second clip differs from the first in EI, 800 to 1280, and in ND, where the
             // first clip's empty value is shown as a dash.
             c[1].ei = "1280";
             c[1].nd = "0.6";
             c[2].lens = "Ultra Prime 32";
             // Repeats the second clip's EI so that the third clip's line has no EI in it. Its ND
             // is empty again, which counts as a change from 0.6 back to the dash.
             c[2].ei = "1280";
         },
         {"A001C002 EI 800 → 1280; ND — → 0.6", "A001C003 ND 0.6 → —; lente Signature Prime 50 → Ultra Prime 32"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<ClipMeta> clips = {clip("A001C001"), clip("A001C002"), clip("A001C003")};
        row.edit(clips);
        const std::string text = squeeze(pdf_text(write(clips)));
        for (const auto& line : row.expected) EXPECT_THAT(text, HasSubstr(line));
        // A report that lists changes must not also print the sentence saying there are none.
        if (row.expected.front() != no_changes) {
            EXPECT_THAT(text, Not(HasSubstr(no_changes)));
        }
    }
}

TEST_F(Report, ClipTableHeaderRepeatsOnEveryPage) {
    std::vector<ClipMeta> clips;
    // Sixty clips are more than the first page holds, so the table has to go on to the second one.
    for (int i = 1; i <= 60; ++i) clips.push_back(clip(fmt::format("A001C{:03d}", i)));
    const fs::path pdf = write(clips);
    const std::string first = pdf_text(pdf, 1), second = pdf_text(pdf, 2);
    EXPECT_THAT(squeeze(first), HasSubstr("Clip Esc. Toma TC inicial Duración EI Obtur. ND WB Tint Focal Foco Iris"));
    EXPECT_THAT(squeeze(second), HasSubstr("Clip Esc. Toma TC inicial Duración EI Obtur. ND WB Tint Focal Foco Iris"));
    // Every clip is listed once across the pages of the table.
    const std::string table = squeeze(first + second + pdf_text(pdf, 3));
    // The scene after the name limits the count to rows of the clip table. The metadata pages
    // repeat the names too, but side by side as column headings, without a scene behind each.
    for (int i = 1; i <= 60; ++i) EXPECT_EQ(count(table, fmt::format("A001C{:03d} 12A", i)), 1u) << i;
}

TEST_F(Report, FullMetadataTables) {
    std::vector<ClipMeta> clips = {clip("A001C001"), clip("A001C002")};
    // Only the second clip has this key. The row still appears, with the first clip's cell blank,
    // and squeeze() hides that gap in the text compared below.
    clips[1].fields.set("User Info · notes", "toma buena");
    clips[0].fields.set("User Info · empty", "");
    clips[1].fields.set("User Info · empty", "");
    // Two clips fit in the table on page 1, so the full metadata starts on page 2.
    const std::string text = squeeze(pdf_text(write(clips), 2));
    EXPECT_THAT(text, HasSubstr("Campo A001C001 A001C002"));
    EXPECT_THAT(text, HasSubstr("Slate Info scene 12A 12A Lens Device lensModel Signature Prime 50 Signature Prime 50 "
                                "Cuadro Lens State.lensIris 2800 2800 User Info notes toma buena"));
    // A key no clip has a value for is left out of the tables but stays a column of the CSV.
    EXPECT_THAT(text, Not(HasSubstr("empty")));
    const std::string csv = base::read_file(write_day_csv(dir / "day.csv", clips));
    // Takes the header row up to its first line end. Field columns follow the order of first
    // appearance across the clips, so "empty" from the first clip comes before "notes" from the
    // second.
    EXPECT_THAT(csv.substr(0, csv.find("\r\n")),
                ::testing::EndsWith(",Slate Info · scene,Lens Device · lensModel,Cuadro · Lens State.lensIris,"
                                    "User Info · empty,User Info · notes"));
}

TEST_F(Report, CameraTextIsShownAsWritten) {
    std::vector<ClipMeta> clips = {clip("A001C001")};
    // The value looks like markup with an escaped ampersand. It must come out character for
    // character: no bold text, no dropped tag, and "&amp;" not shortened to "&".
    clips[0].lens = "<b>&amp; Zeiss";
    clips[0].focus_m = "∞";
    clips[0].fields.set("Lens Device · lensModel", "<b>&amp; Zeiss");
    clips[0].fields.set("User Info · notes", "<span foreground=\"red\">rojo</span> 3 × 2 °");
    const std::string text = squeeze(pdf_text(write(clips)));
    EXPECT_THAT(text, HasSubstr("Lente(s) <b>&amp; Zeiss"));
    EXPECT_THAT(text, HasSubstr("<span foreground=\"red\">rojo</span> 3 × 2 °"));
    EXPECT_THAT(text, HasSubstr("∞"));
}

TEST_F(Report, AValueTallerThanAPageContinuesOnTheNextPages) {
    std::vector<ClipMeta> clips = {clip("A001C001"), clip("A001C002")};
    std::string tall;
    // Four hundred lines cannot fit in one page's cell, so the value must be split. Numbering the
    // lines lets the checks below notice lost or reordered text.
    for (int i = 1; i <= 400; ++i) tall += fmt::format("línea {}\n", i);
    clips[0].fields.set("User Info · log", tall);
    clips[1].clip = std::string(300, 'X');  // one long word wraps inside its cell
    const fs::path pdf = write(clips);
    const int n = pages(pdf);
    EXPECT_GT(n, 5);
    std::string all;
    for (int page = 1; page <= n; ++page) {
        const std::string text = pdf_text(pdf, page);
        EXPECT_THAT(text, HasSubstr(fmt::format("Página {}", page)));
        // From page 3 on the pages continue the metadata table, so its heading with the clip name
        // must be repeated above the rest of the value.
        if (page > 2) {
            EXPECT_THAT(squeeze(text), HasSubstr("Campo A001C001")) << page;
        }
        all += text;
    }
    // The value's group row starts the page its first lines are on, never left alone at the
    // end of the page before.
    for (int page = 1; page <= n; ++page) {
        const std::string text = pdf_text(pdf, page);
        // The line end keeps "línea 10" from matching. This works on the unsqueezed text because
        // the second clip has no log, so nothing follows on the same line.
        if (text.find("línea 1\n") == std::string::npos) continue;
        EXPECT_THAT(text, HasSubstr("User Info"));
        // The value is expected after page 1. Were it found on page 1, the page number here would
        // be 0, which reads the whole document, and the check would fail.
        EXPECT_THAT(pdf_text(pdf, page - 1), Not(HasSubstr("User Info")));
        break;
    }
    std::size_t at = 0;
    for (int i = 1; i <= 400; ++i) {
        const auto found = all.find(fmt::format("línea {}\n", i), at);
        ASSERT_NE(found, std::string::npos) << i;
        // The next search starts at this match, so the lines must appear in ascending order over
        // the joined pages.
        at = found;
    }
}

TEST_F(Report, AnEmptyDayIsOneValidPage) {
    const fs::path pdf = write({});
    EXPECT_EQ(pages(pdf), 1);
    const std::string text = squeeze(pdf_text(pdf));
    // Without clips there is no rate to take, and the total is still given at 24 fps. The missing
    // cameras show as a dash.
    EXPECT_THAT(text, HasSubstr("0 clip(s) · cámara(s) — · 00:00:00:00 de material a 24 fps"));
    EXPECT_THAT(text, HasSubstr("Circle takes ninguno"));
    EXPECT_THAT(text, HasSubstr("Sin cambios de exposición"));
    EXPECT_THAT(text, Not(HasSubstr("Metadata completa")));
}

TEST_F(Report, GeneratedInTheLocalZone) {
    // Replaces the fixture's UTC0. The rule puts the zone one hour ahead of UTC and, from the last
    // Sunday of March to the last Sunday of October, two hours ahead, so 14:13 UTC in September
    // reads 16:13 CEST.
    test::ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    const std::string text = squeeze(pdf_text(write({clip("A001C001")})));
    EXPECT_THAT(text, HasSubstr("generado el 2026-09-21 16:13 CEST"));
}

TEST_F(Report, FailuresPropagate) {
    // Zero clips per page is refused even when there are no clips to lay out.
    EXPECT_THROW(camera_report_pdf::write_day_report_pdf(dir / "r.pdf", {}, "Yellow", "DAY05", "x", 0, clock),
                 base::ValueError);
    // A plain file stands where the reports folder should be, so neither the PDF nor the CSV can
    // be created beneath it, and both writers must throw instead of returning a path.
    test::write_file(dir / "file", "x");
    EXPECT_THROW(camera_report_pdf::write_day_report_pdf(dir / "file/r.pdf", {}, "Yellow", "DAY05"), std::exception);
    EXPECT_THROW(write_day_csv(dir / "file/r.csv", {}), std::exception);
}

}  // namespace
}  // namespace qz::node::arri_meta
