// The day pipeline's own overhead, for bench/run_day.sh: one generated day of small clips in an
// in-memory bucket, the Varnex stand-in in this process (status, review, QZ Drive, Vistello),
// and a render step that copies prepared renders into out/ and returns their manifest.
//
//   qz-bench-run-day pipeline <work> [clips]   run_day end to end
//   qz-bench-run-day driver <work> [clips]     the same stages in the same order, called one by
//                                              one: no progress reporter, no status posts, no
//                                              render-count thread, no delivery review
//
// Prints "seconds S posts P hooks H ok B": the wall time of the day (the fixture excluded), the
// status posts the stand-in received and the progress hook's calls.

#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/recipe.hpp"
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/day_stages.hpp"
#include "qz_dailies_node/pipeline/deliver.hpp"
#include "qz_dailies_node/pipeline/deliver_drive.hpp"
#include "qz_dailies_node/pipeline/deliver_vistello.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/render/runner.hpp"
#include "qz_uploader/hashing.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/memory_s3.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace qz;
using base::Json;
namespace fs = std::filesystem;

// Builds a small shoot day, then times how long the day pipeline takes to carry it from bucket to
// delivery. main makes the fixture first: clips and a card report go into the in-memory S3,
// ready-made renders and a recipe into the work directory. The clock then runs around either
// run_day or drive_stages, which share one config, one bucket and one render step. Since that step
// copies files instead of encoding, the time measured belongs to the stages around it. The bucket,
// the renders and the manifest must agree on clip names, so all of them take theirs from
// clip_name.
constexpr const char* BUCKET = "qz-ingest";

// Creates the parent directories first, so callers can name a path in a tree that does not exist
// yet. An existing file is replaced.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string md5(const std::string& bytes) {
    auto h = uploader::hashing::new_hasher("md5");
    h->update(bytes);
    return h->hexdigest();
}

// Pads to three digits, so 7 gives A001C007; from 1000 on the name simply grows longer.
std::string clip_name(int i) {
    return fmt::format("A001C{:03}", i);
}

// The bucket's day: one card of small clips with its uploader report, and a sound file.
void fill_bucket(test::MemoryS3& s3, int clips) {
    // The same project and day are set in main's config. If they drift apart, the listing looks
    // under another prefix.
    const std::string prefix = "projects/p1/ocf/DAY01/";
    Json files = Json::array();
    for (int i = 1; i <= clips; ++i) {
        // The index is part of both the text and the length, so no two clips share content or
        // size: clip 1 is "clip 1 " plus 2001 x's, 2008 bytes.
        const std::string bytes = fmt::format("clip {} {}", i, std::string(2000 + i, 'x'));
        const std::string name = clip_name(i) + ".mov";
        s3.put(prefix + "A001/" + name, bytes);
        // Size and hash are taken from the very bytes put in the bucket, because verify_day checks
        // the downloaded files with the help of these reports.
        files.push_back({{"path", name}, {"size", bytes.size()}, {"hash_mhl", md5(bytes)}, {"hash_algo", "md5"}});
    }
    s3.put(prefix + "_reports/A001.json",
           base::dump_json(Json{{"card", "A001"}, {"summary", {{"ok", true}}}, {"files", files}}));
    s3.put(prefix + "_materiales/reports/camera.pdf", "%PDF-1.4\n");
}

// Renders made once, copied into out/ by the render step of every run.
Json prepare_renders(const fs::path& prepared, int clips) {
    Json names = Json::object();
    for (int i = 1; i <= clips; ++i) {
        // The folders below prepared are kept as they are when render_step copies, so they must
        // already have the layout that delivery expects below the shoot day.
        write(prepared / "EDITORIAL/CAM A/A001" / (clip_name(i) + ".mov"), std::string(4000 + i, 'e'));
        write(prepared / "REVIEW/CAM A/A001" / (clip_name(i) + ".mp4"), std::string(1000 + i, 'r'));
        names[clip_name(i)] = Json::object();
    }
    return names;
}

// Returns the callable that stands in for the renderer. It captures by value, because it runs
// after this function has returned and must not hold references to the arguments.
node::day_pipeline::RenderRunner render_step(const fs::path& prepared, const fs::path& tree, const Json& clips) {
    return [=](const fs::path& order_path) {
        Json files = Json::array();
        for (const auto& e : fs::recursive_directory_iterator(prepared)) {
            if (!e.is_regular_file()) continue;
            // Swaps the prepared root for the output tree: prepared/REVIEW/CAM A/A001/A001C001.mp4
            // lands in tree/REVIEW/CAM A/A001/A001C001.mp4.
            const fs::path dest = tree / e.path().lexically_relative(prepared);
            fs::create_directories(dest.parent_path());
            fs::copy_file(e.path(), dest, fs::copy_options::overwrite_existing);
            files.push_back(dest.string());
        }
        // One job per clip for each of the two outputs. The seconds and frame rates below are
        // fixed numbers, not measurements.
        const int jobs = static_cast<int>(clips.size());
        return Json{{"order", order_path.string()},
                    {"total_seconds", 1.0},
                    {"clips", clips},
                    {"renders",
                     {{{"label", "EDITORIAL"}, {"jobs", jobs}, {"seconds", 1.0}, {"render_fps", 100.0}},
                      {{"label", "REVIEW"}, {"jobs", jobs}, {"seconds", 1.0}, {"render_fps", 100.0}}}},
                    {"errors", Json::array()},
                    {"rendered_files", files}};
    };
}

// The stages of run_day in its order, each called directly.
Json drive_stages(node::settings::NodeConfig& cfg, test::MemoryS3& s3, const node::day_pipeline::RenderRunner& render,
                  std::shared_ptr<http::Transport> transport) {
    // A recipe that cannot be loaded comes back as an error value, not an exception; it is thrown
    // here so that main reports it and exits with 1.
    auto [recipe, error] = node::day_run::load_recipe(cfg, transport);
    if (error) throw base::Error(*error);
    node::day_run::DayRun run(cfg, std::move(recipe));
    run.phase("recipe", Json{{"source", run.recipe.source}});
    fs::create_directories(run.ocf_dir);

    // The listing is kept to the end: the download, the verification and the final release_ocf all
    // take something from it.
    const node::fetch::RemoteDay day = node::fetch::list_day(s3, cfg.bucket, cfg.project_id, cfg.day);
    run.phase("list", Json{{"files", day.files.size()}});
    const auto got =
        node::fetch::download_day(s3, day, run.ocf_dir, {.concurrency = cfg.concurrency, .part_size = cfg.part_size()});
    run.phase("fetch", Json{{"files", got.files}});
    Json cards = Json::array();
    for (const auto& c : node::fetch::verify_day(run.ocf_dir, day.reports)) cards.push_back(c.as_dict());
    run.phase("verify", Json{{"cards", cards}});

    Json order_json = node::recipe::build_order(run.recipe, cfg.project_id, cfg.day, run.day_dir,
                                                render_job::runner::kit_dir(), run.project_name);
    // Both fields have to be set before write_order, since the render step and the checks below
    // work from the written file.
    order_json["resume"] = false;
    order_json["sync_fixes"] = (run.day_dir / node::day_run::SYNC_FIXES_FILE).string();
    node::recipe::write_order(order_json, run.order_path);
    // Loads the order back from disk, so what is validated is the file the render step is given,
    // not the JSON in memory.
    const auto order = node::order::DailyOrder::load(run.order_path);
    if (!order.validate().empty()) throw base::Error("order problems");
    run.phase("order", Json{{"clips", order.video_files().size()}});
    run.phase("scene_take", node::day_stages::cross_check_scene_take(order, run, cfg));

    // Clears old output before rendering, as the upload takes the whole of out_dir. The error code
    // overload keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(run.out_dir, ec);
    const Json manifest = render(run.order_path);
    run.phase("resolve", node::day_run::detail::manifest_summary(manifest));

    // Sound and reports run after the render, because the removal above would wipe anything they
    // had put in out_dir, and before the upload.
    node::day_stages::stage_sound(order_json, run);
    node::day_stages::stage_reports(order_json, run);
    node::day_stages::camera_report(order_json, run, cfg);

    const auto bucket =
        node::deliver::upload_dir(s3, cfg.bucket, node::deliver::dailies_prefix(cfg.project_id, cfg.day), run.out_dir,
                                  {.concurrency = cfg.concurrency, .part_size = cfg.part_size()});
    run.phase("deliver", Json{{"files", bucket.files}});
    const fs::path code = run.out_dir / order.project_code;
    // Server and token are dereferenced without a check, so the config must carry both; main sets
    // them.
    node::deliver_drive::DriveClient drive(*cfg.server, *cfg.auth_token(), cfg.project_id, {.http = transport});
    // REVIEW is left out here because the Vistello step below delivers that folder.
    const auto d = node::deliver_drive::deliver_to_drive(
        drive, code, {.root = {"Dailies"}, .concurrency = 4, .skip_dirs = {code / order.shoot_day / "REVIEW"}});
    run.phase("drive", d.as_dict());
    node::deliver_vistello::VistelloClient vistello(*cfg.server, *cfg.auth_token(), cfg.project_id,
                                                    {.http = transport});
    const auto v = node::deliver_vistello::deliver_to_vistello(vistello, code / order.shoot_day / "REVIEW",
                                                               {.root = {"Dailies", order.shoot_day}});
    run.phase("vistello", v.as_dict());
    // Comes last, once every delivery above has returned without throwing.
    node::day_stages::release_ocf(cfg, run, {}, day);
    return run.finish().to_json();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: qz-bench-run-day pipeline|driver <work> [clips]\n";
        return 2;
    }
    const std::string mode = argv[1];
    // This directory is wiped before the run and again after it, so it must hold nothing worth
    // keeping.
    const fs::path work = fs::absolute(argv[2]);
    // Without a count the day has 200 clips. Text that is not a number becomes 0, which gives a
    // card with no files.
    const int clips = argc == 4 ? std::atoi(argv[3]) : 200;
    try {
        node::i18n::set_language("en");
        ::setenv("QZ_ART_CMD", "", 1);  // no camera report on these clips
        fs::remove_all(work);
        standin::varnex::Server server({.token = "tok"});
        server.start();
        test::MemoryS3 s3(BUCKET);
        fill_bucket(s3, clips);
        const Json names = prepare_renders(work / "prepared", clips);
        // The recipe names the template as plain T.drp, so the two files are written side by side.
        write(work / "T.drp", "template");
        write(work / "recipe.json",
              base::dump_json(Json{{"project_name", "Bench"},
                                   {"project_code", "BENCH"},
                                   {"template_drp", "T.drp"},
                                   {"outputs",
                                    {{{"label", "EDITORIAL"}, {"preset", "DNxHD"}},
                                     {{"label", "REVIEW"}, {"preset", "H264"}, {"purpose", "review"}}}}}));
        node::settings::NodeConfig cfg{.project_id = "p1",
                                       .day = "DAY01",
                                       .recipe_path = (work / "recipe.json").string(),
                                       .work_dir = (work / "node").string(),
                                       .server = server.url(),
                                       .token = "tok"};
        cfg.bucket = BUCKET;
        cfg.via = node::settings::Via::s3;
        // Atomic, so the count stays right even if the hook is called from more than one thread.
        std::atomic<long> hooks{0};
        cfg.on_progress = [&](const Json&) { ++hooks; };
        // Spells out by hand the path that work_dir, project name, day, project code and shoot day
        // add up to. Change it along with the recipe or config above, or the delivery steps will
        // look for renders elsewhere.
        const fs::path tree = work / "node/Bench/DAY01/out/BENCH/DAY 01";
        const auto render = render_step(work / "prepared", tree, names);
        // The deleter does nothing, because s3 lives on this stack frame and must not be deleted
        // by the last shared_ptr.
        std::shared_ptr<s3::Client> shared(&s3, [](s3::Client*) {});

        // Started only now, so that hashing clips, writing renders and starting the server stay
        // out of the result.
        const auto started = std::chrono::steady_clock::now();
        Json report;
        if (mode == "pipeline")
            report = node::day_pipeline::run_day(cfg, {.s3 = shared, .runner = render}).to_json();
        else if (mode == "driver")
            report = drive_stages(cfg, s3, render, nullptr);
        else
            throw base::Error("unknown mode: " + mode);
        // Taken before the printing and the clean-up, which are not part of the day.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fmt::print("seconds {:.3f} posts {} hooks {} ok {}\n", seconds, server.node_statuses("p1", "DAY01").size(),
                   hooks.load(), report.value("ok", false));
        // Not reached when a stage throws, so a failed run leaves its files for inspection until
        // the next run wipes them.
        fs::remove_all(work);
        return report.value("ok", false) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "qz-bench-run-day: " << e.what() << "\n";
        return 1;
    }
}
