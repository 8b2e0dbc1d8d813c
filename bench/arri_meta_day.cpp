// The camera report of a 1,000-clip day: hard links of one small MXF made by ffmpeg, each with
// an art-cmd fixture of 100 frames and about 150 header fields, exported through the art-cmd
// stand-in. Measured side by side, rounds interleaved, the best round counting:
//
//   export      export_clip_metadata + summarize of every clip, against a shell loop making the
//               same ffprobe run and the same five stand-in calls per clip (target: at most
//               1.15 times the loop's time);
//   report      write_day_report_pdf + write_day_csv of the day, against a plain cairo loop that
//               draws the same cell texts at fixed positions without measuring or wrapping and
//               writes the same cells joined by commas (the floor; target: at most 3 times it);
//   memory      the peak resident size of this process (target: under 300 MB).
//
//   qz-bench-arri-meta [--clips N] [--rounds R]

#include "qz_dailies_node/analysis/arri_meta.hpp"
#include "qz_dailies_node/analysis/camera_report_pdf.hpp"

#include "base/process.hpp"
#include "tests/support/arri_fixture.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

namespace fs = std::filesystem;
namespace am = qz::node::arri_meta;
using namespace std::chrono_literals;
using qz::base::Json;

// The clock is steady, so a change of the system time during a run cannot distort the result. An
// exception from run passes straight through, so a failed run yields no time at all.
double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wraps a path in single quotes for the shell script main writes. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The floor of the PDF: the report's cell texts drawn with cairo's own text call at fixed
// places, a page every few rows, and the CSV's cells joined by commas.
void floor_report(const fs::path& pdf, const fs::path& csv, const std::vector<am::ClipMeta>& clips) {
    // Sizes are in points, the unit of cairo's PDF surfaces. bottom comes to 550.28, so from top =
    // 40 a page holds 40 rows of 12.6 or 49 rows of 10.4.
    const double w = 841.89, h = 595.28, left = 42.5, top = 40, bottom = h - 45;
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    double y = top;
    // Draws one row and moves y down. y is captured by reference and shared by the three sections
    // below, so rows run on from one section to the next unless y is reset.
    const auto line = [&](const std::vector<std::string>& cells, double step, double size) {
        // Tested before drawing, so a row that would cross the bottom margin goes whole to the
        // next page.
        if (y + step > bottom) {
            cairo_show_page(cr);
            y = top;
        }
        cairo_set_font_size(cr, size);
        // All columns are equally wide whatever their text: two cells get about 378 points each,
        // seven about 108. Long text simply runs into its neighbour, since measuring is the work
        // this floor leaves out.
        const double column = (w - 2 * left) / static_cast<double>(cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Skipping an empty cell leaves its place blank, because x is worked out from the
            // index i and not from what was drawn before.
            if (cells[i].empty()) continue;
            // cairo places text by its baseline, so the font size is added to bring the glyphs
            // below y.
            cairo_move_to(cr, left + column * static_cast<double>(i), y + size);
            cairo_show_text(cr, cells[i].c_str());
        }
        y += step;
    };
    for (const auto& c : clips) {
        std::vector<std::string> cells;
        for (const auto& column : qz::node::camera_report_pdf::TABLE_COLUMNS)
            cells.push_back(am::field_text(c, column.field));
        line(cells, 12.6, 7.6);
    }
    // Starts at the second clip and writes out the tracked values of each one without comparing
    // them with the clip before.
    for (std::size_t i = 1; i < clips.size(); ++i) {
        std::string diffs;
        for (const auto& t : qz::node::camera_report_pdf::TRACKED) diffs += am::field_text(clips[i], t.field) + " ";
        line({clips[i].clip, diffs}, 12.6, 7.6);
    }
    // The row names come from the first clip alone, and the other clips are looked up by them.
    // front() needs at least one clip.
    std::vector<std::string> keys;
    for (const auto& [key, value] : clips.front().fields) keys.push_back(key);
    // Six clips side by side per block, plus the key column, makes at most seven cells a row.
    // 1,000 clips give 167 blocks, the last with four clips.
    for (std::size_t start = 0; start < clips.size(); start += 6) {
        // Ends the page in progress so that a block starts on a fresh one; y has to go back to top
        // with it.
        cairo_show_page(cr);
        y = top;
        for (const auto& key : keys) {
            std::vector<std::string> cells = {key};
            for (std::size_t i = start; i < std::min(clips.size(), start + 6); ++i)
                cells.push_back(clips[i].fields.get(key));
            line(cells, 10.4, 6.6);
        }
    }
    cairo_destroy(cr);
    // Finishing the surface completes the PDF, so that writing falls inside the time measured by
    // the caller.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);

    std::ofstream out(csv, std::ios::binary);
    for (const auto& c : clips) {
        const Json row = c.as_dict();
        std::string text;
        for (const auto& [key, value] : row.items()) {
            // Strings are taken as they are, because dump() would put JSON quotes around them;
            // other values are written as JSON text.
            text += value.is_string() ? value.get<std::string>() : value.dump();
            text += ',';
        }
        out << text << "\r\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    int clips = 1000, rounds = 2;
    // Options are read in pairs of name and value. An unknown name is skipped together with its
    // value, and a lone last argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--clips")
            clips = std::stoi(argv[i + 1]);
        else if (a == "--rounds")
            rounds = std::stoi(argv[i + 1]);
    }
    const fs::path standin = QZ_ART_CMD_STANDIN;
    const auto ffmpeg = qz::base::find_program("ffmpeg");
    const auto ffprobe = qz::base::find_program("ffprobe");
    if (!ffmpeg || !ffprobe) {
        std::cerr << "ffmpeg and ffprobe are needed\n";
        return 2;
    }
    ::unsetenv(am::ART_FULL_ENV);
    // The process id keeps runs going on at the same time apart. Source, links and outputs share
    // this root, and hard links need source and link on one file system.
    const fs::path root = fs::temp_directory_path() / fmt::format("qz-arri-bench-{}", ::getpid());
    fs::create_directories(root / "OCF/A001");

    // One clip of 100 frames, linked 1,000 times; fixtures with about 150 header fields.
    const fs::path source = root / "source.mxf";
    const auto made =
        qz::base::run_process({ffmpeg->string(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=24",
                               "-frames:v", "100", "-c:v", "mpeg2video", "-f", "mxf", source.string()},
                              {.timeout = 60s});
    if (made.exit_code != 0) {
        std::cerr << made.err;
        return 1;
    }
    qz::test::ArriFixture fixture;
    fixture.frames = 100;
    fixture.focus = [](int i) { return Json(940 + 100 * i); };
    // A trial export counts the fields the fixture already yields, with its frames emptied so that
    // per-frame data cannot add to the count. The shortfall is made up with extra fields: 60 found
    // would mean 90 extra.
    Json probe = qz::test::arri_export(fixture);
    probe["frameBasedMetadata"]["frames"] = Json::array();
    fixture.extra_fields = 150 - static_cast<int>(am::flatten_fields(probe).size());
    std::vector<fs::path> day;
    for (int i = 0; i < clips; ++i) {
        const fs::path clip = root / fmt::format("OCF/A001/A001C{:04d}_250314_R1AB.mxf", i + 1);
        fs::create_hard_link(source, clip);
        // One fixture object serves all clips, so what varies is set again before each write. With
        // 1,000 clips, 143 are circled and 20 have an ei of 1280.
        fixture.clip_name = clip.stem().string();
        fixture.circle = i % 7 == 0;
        fixture.ei = i % 50 == 0 ? 1280 : 800;
        qz::test::write_arri_fixture(clip, fixture);
        day.push_back(clip);
    }

    // The shell loop: the same ffprobe run and stand-in calls per clip.
    const fs::path script = root / "loop.sh";
    {
        // The inner scope closes the stream, so the whole script is on disk before bash reads it.
        // set -e stops the script at the first failing command, which the exit code check below
        // relies on.
        std::ofstream out(script);
        out << "#!/bin/bash\nset -e\nmkdir -p " << quoted(root / "shell-meta") << "\n";
        for (const auto& clip : day) {
            const fs::path json = root / "shell-meta" / (clip.stem().string() + ".json");
            const std::string base = (root / "shell-meta" / clip.stem()).string();
            // The file: prefix makes ffprobe take the rest as a path even if it contains a colon.
            // The shell joins it with the quoted path into one argument.
            out << quoted(*ffprobe)
                << " -v error -select_streams v:0 -show_entries stream=duration_ts -of csv=p=0 file:" << quoted(clip)
                << " >/dev/null\n";
            out << quoted(standin) << " export --input " << quoted(clip) << " --output " << quoted(json)
                << " --duration 1\n";
            for (const int frame : {25, 50, 74, 99}) {
                const std::string sample = fmt::format("{}.f{}.json", base, frame);
                out << quoted(standin) << " export --input " << quoted(clip) << " --output " << quoted(sample)
                    << " --start " << frame << " --duration 1\nrm -f " << quoted(sample) << "\n";
            }
        }
    }

    std::vector<am::ClipMeta> records;
    // Starting far above any real time lets the first round set the best.
    double best_shell = 1e300, best_lib = 1e300;
    for (int r = 0; r < rounds; ++r) {
        best_shell =
            std::min(best_shell, seconds_of([&] {
                         const auto run = qz::base::run_process({"/bin/bash", script.string()}, {.timeout = 3600s});
                         // A loop that broke off early would look fast, so its failure ends the
                         // benchmark instead of counting as a time.
                         if (run.exit_code != 0) throw std::runtime_error(run.err);
                     }));
        best_lib = std::min(
            best_lib, seconds_of([&] {
                // Without clearing, a second round would leave 2,000 records for 1,000 clips and
                // double the day that the report part below draws from records.
                records.clear();
                for (const auto& clip : day)
                    records.push_back(am::summarize(
                        am::export_clip_metadata(standin, clip, root / "meta" / (clip.stem().string() + ".json")),
                        "DAY05"));
            }));
    }

    double best_report = 1e300, best_floor = 1e300;
    // ru_maxrss is a high-water mark that does not fall again, so it has to be read before the
    // report runs. The difference from the final peak shows how far the second half raised it,
    // floor_report included, as that runs in this process too.
    const auto rss_before_report = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u.ru_maxrss;
    }();
    for (int r = 0; r < rounds; ++r) {
        // Both sides write to the same paths in every round, so the sizes printed later are those
        // of the last round.
        best_report = std::min(best_report, seconds_of([&] {
                                   qz::node::camera_report_pdf::write_day_report_pdf(
                                       root / "REPORTES/YTF_DAY05_camara.pdf", records, "Yellow", "DAY05");
                                   am::write_day_csv(root / "REPORTES/YTF_DAY05_camara.csv", records);
                               }));
        best_floor =
            std::min(best_floor, seconds_of([&] { floor_report(root / "floor.pdf", root / "floor.csv", records); }));
    }
    // For children, ru_maxrss is the peak of the largest single one waited for, not a sum over all
    // of them.
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);

    const auto size_of = [](const fs::path& p) { return static_cast<double>(fs::file_size(p)) / 1e6; };
    std::cout << fmt::format("camera report of {} clips (100 frames, {} header fields each), best of {} rounds\n",
                             clips, records.front().fields.size(), rounds);
    std::cout << fmt::format("  export+summarize  {:8.2f} s   shell loop {:8.2f} s   ratio {:.3f} (target <= 1.15)\n",
                             best_lib, best_shell, best_lib / best_shell);
    std::cout << fmt::format("  pdf+csv           {:8.2f} s   cairo floor {:7.2f} s   ratio {:.3f} (target <= 3)\n",
                             best_report, best_floor, best_report / best_floor);
    std::cout << fmt::format("  pdf {:.1f} MB, csv {:.1f} MB; floor pdf {:.1f} MB\n",
                             size_of(root / "REPORTES/YTF_DAY05_camara.pdf"),
                             size_of(root / "REPORTES/YTF_DAY05_camara.csv"), size_of(root / "floor.pdf"));
    // Linux gives ru_maxrss in KiB, hence the division by 1024, whereas size_of counts file sizes
    // in millions of bytes.
    std::cout << fmt::format(
        "  peak RSS {:.1f} MB (before the report {:.1f} MB; target < 300), largest child {:.1f} MB\n",
        self.ru_maxrss / 1024.0, rss_before_report / 1024.0, children.ru_maxrss / 1024.0);
    // The error_code form keeps a failed cleanup from throwing once the results are out. The
    // targets are only printed: the exit code is 0 even when a ratio misses its target.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
