/*
 * Handles the material that travels with a day's renders: settles each clip's scene and take,
 * stages the set's sound and reports beside the dailies, builds a camera report from ARRI clips
 * and at last frees the local camera originals. Most stages read the order and the DayRun's
 * folders, place their files under the tree that delivery_tree derives, and leave their result in
 * the run's report through run.phase. The scene and take check writes its CSV into the OCF folder,
 * so it has to run before the reports are staged if that run's CSV is to go along. release_ocf
 * decides from the phases and errors already in the report and removes the folder the other stages
 * read from, so it belongs after them and after delivery.
 */
#include "qz_dailies_node/pipeline/day_stages.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/arri_meta.hpp"
#include "qz_dailies_node/analysis/camera_report_pdf.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"
#include "qz_dailies_node/analysis/wav_date.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "qz_uploader/scan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

namespace qz::node::day_stages {

using reports::DayReport;

namespace fs = std::filesystem;
using i18n::tr;

using day_run::DayRun;
using day_run::make_folders;
using settings::absolute_home;
using settings::NodeConfig;

namespace {

using base::member_string;
using base::round1;

// The order's code: project_code, else project, else `fallback`.
std::string order_code(const Json& order, const std::string& fallback = {}) {
    // An empty text counts as absent, so an order with project_code "" and project "ABC" gives
    // "ABC".
    for (const char* key : {"project_code", "project"})
        if (std::string v = member_string(order, key); !v.empty()) return v;
    return fallback;
}

std::string lower_ext(const fs::path& path) {
    return base::ascii_lower(base::split_ext(path.filename().string()).second);
}

// Replaces `dest` (never written through a link) with a copy of `src` carrying its times and
// permission bits.
void copy_keeping_times(const fs::path& src, const fs::path& dest) {
    // copy_file writes through a link at the destination and would overwrite the file it leads to.
    // Removing the link first makes the copy land in a file of its own.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
    fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) throw base::Error(fmt::format("no se pudo copiar {} a {}: {}", src.string(), dest.string(), ec.message()));
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
        throw base::Error(fmt::format("no se pudo leer {}: {}", src.string(), std::strerror(errno)));
    // Access time first, then modification time, which is the order utimensat reads them in. They
    // are set after the copy because writing the data would change them again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits: a mode of 0100644 is applied as 0644.
    if (::utimensat(AT_FDCWD, dest.c_str(), times, 0) != 0 || ::chmod(dest.c_str(), st.st_mode & 07777) != 0)
        throw base::Error(
            fmt::format("no se pudo copiar {} a {}: {}", src.string(), dest.string(), std::strerror(errno)));
}

// Throws instead of counting 0, so a byte total in the report is not silently short.
std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw base::Error(fmt::format("no se pudo leer el tamaño de {}: {}", path.string(), ec.message()));
    return size;
}

// The files of a walk that follows the links directly in the root (local mode's card links) and
// no link below it, as the order's listing does, hidden names and ascmhl folders left out,
// sorted, whose lower-cased extension is one of `extensions`.
std::vector<fs::path> linked_walk(const fs::path& root, const std::vector<std::string_view>& extensions) {
    // Extensions are compared with their dot and in lower case, so `extensions` must hold entries
    // such as ".wav"; a file named A1.WAV then matches.
    std::vector<fs::path> out;
    base::WalkOptions options{.follow_links = true, .follow_links_depth = 0};
    // A folder that cannot be read ends the whole listing with an error; a shortened list would
    // look like a complete one and files would stay out of the delivery unnoticed.
    options.on_error = [](const fs::path& path, const std::error_code& ec) {
        throw base::Error(fmt::format("no se pudo leer {}: {}", path.string(), ec.message()));
    };
    base::walk(root, options, [&](base::WalkFolder& here) {
        // Erasing a name from here.folders keeps the walk out of that folder, so nothing below it
        // is listed either.
        std::erase(here.folders, "ascmhl");
        std::erase_if(here.folders, [](const std::string& name) { return base::name_fault(name).has_value(); });
        for (const std::string& name : here.files) {
            if (base::name_fault(name)) continue;
            const std::string ext = lower_ext(name);
            if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
                out.push_back(here.path / name);
        }
    });
    return out;
}

// A non-zero number under the key of the phase.
bool delivered(const DayReport& report, const char* phase, const char* key) {
    // A phase that was skipped holds {"skipped": true} and no count, so it reads as not delivered,
    // as does a count of 0 or one that is not a number.
    const Json& p = report.phase(phase);
    const Json* n = p.is_object() ? base::find_member(p, key) : nullptr;
    return n && n->is_number() && n->get<double>() != 0;
}

// The bytes under OCF/ when every file there is an object of the listing with its size; nullopt
// when one is not (a card copied from a disk, a link, a file of another size).
std::optional<std::uint64_t> bucket_bytes(const fs::path& ocf_dir, const fetch::RemoteDay& listed) {
    // Keyed by the path relative to the day's OCF folder with forward slashes, the same form `rel`
    // takes below.
    std::map<std::string, std::uint64_t> sizes;
    for (const fetch::RemoteFile& f : listed.files) sizes[f.rel_path] = f.size;
    std::uint64_t total = 0;
    bool all_listed = true;
    // Hidden files are looked at too, because removing the folder would take them with it.
    base::WalkOptions options{.skip_hidden = false};
    // What lies in an unreadable folder cannot be compared with the listing, so it counts as not
    // listed.
    options.on_error = [&](const fs::path&, const std::error_code&) { all_listed = false; };
    base::walk(ocf_dir, options, [&](base::WalkFolder& here) {
        const fs::path rel_dir = here.path.lexically_relative(ocf_dir);
        for (const std::string& name : here.files) {
            const fs::path path = here.path / name;
            std::error_code ec;
            // The status is that of the entry itself, so a link is not a regular file here, even
            // when its target is in the listing with the right size.
            const fs::file_status st = fs::symlink_status(path, ec);
            const std::uintmax_t size = fs::is_regular_file(st) ? fs::file_size(path, ec) : 0;
            // Added before the exemptions below, so the total also covers the files that need no
            // match in the listing.
            if (!ec && fs::is_regular_file(st)) total += size;
            // For files directly in the root the relative folder is ".", and normalizing turns
            // "./clip.mxf" into "clip.mxf", the form the listing is keyed by.
            const std::string rel = (rel_dir / name).lexically_normal().generic_string();
            if (rel.starts_with(std::string(fetch::REPORTS_DIR) + "/")) continue;
            // The node's own scene/take CSV, rewritten by every run and copied to REPORTES/.
            if (rel.starts_with(std::string(MATERIALS_DIR) + "/") &&
                rel.find('/', MATERIALS_DIR.size() + 1) == std::string::npos &&
                name.ends_with(order::VERIFIED_CSV_SUFFIX))
                continue;
            // Both path and size must agree. One file that fails is enough to make the whole
            // answer nullopt, and the walk goes on without ever setting the flag back.
            const auto it = sizes.find(rel);
            if (ec || !fs::is_regular_file(st) || it == sizes.end() || it->second != size) all_listed = false;
        }
        // Links to folders are not entered; what they hold may be the only copy.
        for (const std::string& name : here.folders)
            if (fs::is_symlink(fs::symlink_status(here.path / name))) all_listed = false;
    });
    // An empty folder gives 0, which is still a value: release_ocf asks whether there is a value,
    // not whether it is above zero, and so removes the empty folder.
    if (!all_listed) return std::nullopt;
    return total;
}

}  // namespace

// Stages share this one rule, so their folders end up side by side. Code "ABC" with shoot_day "D1"
// gives out/ABC/D1, a missing code gives out/D1, and with neither it is out/ itself. The code and
// the day come from the order, so a path that contained_path does not accept under out/ throws
// before anything is written there.
fs::path delivery_tree(const Json& order, const DayRun& run) {
    std::string rel = order_code(order);
    const std::string day = member_string(order, "shoot_day");
    if (!day.empty()) rel += (rel.empty() ? "" : "/") + day;
    if (rel.empty()) return run.out_dir;
    auto inside = base::contained_path(run.out_dir, rel);
    if (!inside) throw base::Error(fmt::format("carpeta fuera de out/: {}", (run.out_dir / rel).string()));
    return *inside;
}

// Probes the clips and WAVs, gathers for each clip what the files, camera rows and script rows
// say, resolves it, lets the operator's pick have its say and writes the verified CSV. The summary
// is returned and not recorded as a phase here. Without video it returns {"clips": 0} and writes
// no CSV.
Json cross_check_scene_take(const order::DailyOrder& order, DayRun& run, const NodeConfig& cfg,
                            const base::LogSink& log, std::stop_token stop) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const std::vector<fs::path> video = order.video_files();
    if (video.empty()) return Json{{"clips", 0}};
    order::DailyOrder copy = order;
    std::vector<fs::path> audio = copy.audio_files();
    // Compares each folder name of the WAV's path in lower case, so the entries of AUDIO_SKIP_DIRS
    // must be lower case. The file's own name is left out: a WAV that merely shares such a name
    // stays in.
    std::erase_if(audio, [](const fs::path& wav) {
        for (const fs::path& part : wav.parent_path()) {
            const std::string name = base::ascii_lower(part.string());
            if (std::find(precheck::AUDIO_SKIP_DIRS.begin(), precheck::AUDIO_SKIP_DIRS.end(), name) !=
                precheck::AUDIO_SKIP_DIRS.end())
                return true;
        }
        return false;
    });
    // Has to come before the probes, which read clips and WAVs at the frame rate found here.
    const precheck::Precheck pre = precheck::run_precheck(video, audio, 24.0, double(order.accuracy_frames()));
    std::vector<precheck::ClipInfo> clips;
    for (const fs::path& path : video) {
        // Asked before each file, so a stop request waits for at most the probe under way.
        base::throw_if_stopped(stop);
        clips.push_back(precheck::probe_clip(path, pre.fps));
    }
    std::vector<precheck::WavInfo> wavs;
    for (const fs::path& path : audio) {
        base::throw_if_stopped(stop);
        wavs.push_back(precheck::probe_wav(path, pre.fps));
    }
    base::throw_if_stopped(stop);
    const auto sources = scene_take::gather_sources(clips, wavs, pre, scene_take::load_camera_rows({run.ocf_dir}),
                                                    scene_take::load_script_rows({run.ocf_dir}));
    // Picks are looked up by clip name. A clip without one passes a null pick to apply_pick, so
    // every source still yields exactly one decision.
    const Json picks = local::merge_scene_picks(run.day_dir, cfg.scene_picks ? *cfg.scene_picks : Json(nullptr));
    std::vector<scene_take::Resolution> decisions;
    for (const auto& s : sources) {
        const Json* pick = picks.is_object() ? base::find_member(picks, s.clip) : nullptr;
        decisions.push_back(scene_take::apply_pick(scene_take::resolve(s), pick ? *pick : Json(nullptr)));
    }
    // The code becomes part of a file name, so one that is empty or not a single path segment,
    // such as "A/B", is replaced by "QZ".
    std::string code = !order.project_code.empty() ? order.project_code : order.project;
    if (code.empty() || !base::is_safe_segment(code)) code = "QZ";
    // The place and suffix matter beyond this function: bucket_bytes exempts files with this
    // suffix directly in MATERIALS_DIR. With another name or a deeper folder, the CSV would count
    // as a file missing from the bucket and release_ocf would keep the OCF.
    const fs::path csv = run.ocf_dir / MATERIALS_DIR / (code + std::string(order::VERIFIED_CSV_SUFFIX));
    const std::size_t rows = scene_take::write_verified_csv(csv, decisions, clips);
    for (const std::string& line : scene_take::describe(decisions)) say(line);

    Json out = Json::object();
    out["clips"] = decisions.size();
    out["csv_rows"] = rows;
    Json undecided = Json::array();
    for (const auto& d : decisions) {
        // The status text itself is the key of its counter, which starts at 0 when first met: two
        // clips of one status leave 2 under it, and a status no clip has gets no key. The texts
        // must therefore differ from "clips", "csv_rows" and "undecided_clips".
        const std::string status(scene_take::take_status_text(d.status));
        const Json* n = base::find_member(out, status);
        out[status] = (n ? n->get<std::int64_t>() : 0) + 1;
        if (d.status == scene_take::TakeStatus::undecided) undecided.push_back(d.clip);
    }
    out["undecided_clips"] = undecided;
    return out;
}

// Places the recordist's WAV and BWF files under SOUND_DIR in the delivery tree, as hard links
// where the file system allows it and as copies elsewhere, and returns how many were placed. A
// missing audio_dir gives 0 and no phase; a file that cannot be linked or copied ends the stage
// with an error.
int stage_sound(const Json& order, DayRun& run, const base::LogSink& log) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const std::string audio_dir = member_string(order, "audio_dir");
    std::error_code ec;
    if (audio_dir.empty() || !fs::is_directory(audio_dir, ec)) return 0;
    const fs::path source(audio_dir);
    std::vector<fs::path> files = linked_walk(source, {".wav", ".bwf"});

    const base::OrderedMap<std::string> other = wav_date::other_day_wavs(files);
    if (!other.empty()) {
        // A set, so each date is named once and in order however many WAVs share it.
        std::set<std::string> dates;
        for (const auto& [path, date] : other) dates.insert(date);
        std::string joined;
        for (const std::string& d : dates) joined += (joined.empty() ? "" : ", ") + d;
        say(tr("  {n} WAV grabados otro día ({dates}) no van con los dailies",
               "  {n} WAV recorded on another day ({dates}) do not go with the dailies",
               {{"n", other.size()}, {"dates", joined}}));
    }

    const fs::path sound_dir = delivery_tree(order, run) / SOUND_DIR;
    std::map<fs::path, std::string> staged;  // destination -> the source's relative path
    std::uint64_t bytes = 0;
    for (const fs::path& file : files) {
        if (other.contains(file.string())) continue;
        fs::path rel = file.lexically_relative(source);
        // A leading MATERIALS_DIR is dropped from the path, so roll1/a.wav below it goes to
        // SOUND_DIR/roll1/a.wav. A file already at roll1/a.wav in the source then has the same
        // destination, which is why `staged` is consulted next.
        if (rel.begin() != rel.end() && *rel.begin() == MATERIALS_DIR) {
            fs::path rest;
            for (auto it = std::next(rel.begin()); it != rel.end(); ++it) rest /= *it;
            rel = rest;
        }
        const fs::path dest = sound_dir / rel;
        const std::string shown = file.lexically_relative(source).generic_string();
        // Must come before the removal below, which would otherwise delete the file staged a
        // moment ago. The first in the listing keeps the place; the later one is reported and not
        // counted.
        if (auto earlier = staged.find(dest); earlier != staged.end()) {
            say(tr("  {path}: mismo destino en SONIDO que {other}; no se copia",
                   "  {path}: same SONIDO destination as {other}; not staged",
                   {{"path", shown}, {"other", earlier->second}}));
            continue;
        }
        make_folders(dest.parent_path());
        // A hard link cannot be made over an existing name, so what an earlier run left goes
        // first. It also protects the source when the copy is used instead: the old entry may be a
        // hard link to the original, and overwriting it in place would write into that original.
        // Removing only drops the name, and a missing file is no error.
        fs::remove(dest, ec);
        if (ec) throw base::Error(fmt::format("no se pudo reemplazar {}: {}", dest.string(), ec.message()));
        // A link to a link would keep only the link: the file itself is linked.
        const fs::path real = fs::canonical(file, ec);
        if (ec) throw base::Error(fmt::format("no se pudo leer {}: {}", file.string(), ec.message()));
        fs::create_hard_link(real, dest, ec);
        if (ec) {
            const int e = ec.value();
            // These codes mean a link is not possible here: another file system (EXDEV), no
            // support or no permission for links (EPERM, EOPNOTSUPP, ENOSYS), or too many links to
            // the file (EMLINK). They lead to a copy; a different failure, such as a full disk,
            // stops the stage.
            if (e != EXDEV && e != EPERM && e != EOPNOTSUPP && e != EMLINK && e != ENOSYS)
                throw base::Error(
                    fmt::format("no se pudo enlazar {} en {}: {}", file.string(), dest.string(), ec.message()));
            copy_keeping_times(real, dest);
        }
        // Counts the full size of linked files as well, so this is the amount to deliver and not
        // the extra disk space used.
        bytes += size_of(dest);
        staged.emplace(dest, shown);
    }
    if (!staged.empty()) {
        run.phase("sound", Json{{"files", staged.size()}, {"bytes", bytes}, {"path", sound_dir.string()}});
        say(tr("  Sonido: {n} archivo(s) del sonidista ({size}) van con los dailies",
               "  Sound: {n} file(s) from the sound mixer ({size}) go with the dailies",
               {{"n", staged.size()}, {"size", uploader::scan::human(bytes)}}));
    }
    return int(staged.size());
}

// Copies the files with an extension in REPORT_EXT from MATERIALS_DIR and the report folders of
// the OCF into REPORTS_DIR of the delivery tree. Source folders that do not exist are passed over,
// and with no files found no phase is recorded.
int stage_reports(const Json& order, DayRun& run, const base::LogSink& log) {
    std::vector<fs::path> sources = {run.ocf_dir / MATERIALS_DIR};
    for (const char* name : {"REPORT", "REPORTS", "REPORTES"}) sources.push_back(run.ocf_dir / name);
    const fs::path dest_dir = delivery_tree(order, run) / REPORTS_DIR;
    const std::vector<std::string_view> kinds(REPORT_EXT.begin(), REPORT_EXT.end());
    int files = 0;
    std::uint64_t bytes = 0;
    for (const fs::path& source : sources) {
        std::error_code ec;
        if (!fs::is_directory(source, ec)) continue;
        for (const fs::path& file : linked_walk(source, kinds)) {
            // The path is taken relative to its source folder, so that folder's own name
            // disappears: REPORT/cam/a.pdf arrives as cam/a.pdf under REPORTS_DIR.
            const fs::path dest = dest_dir / file.lexically_relative(source);
            make_folders(dest.parent_path());
            copy_keeping_times(file, dest);
            bytes += size_of(dest);
            ++files;
        }
    }
    if (files > 0) {
        run.phase("reports", Json{{"files", files}, {"bytes", bytes}, {"path", dest_dir.string()}});
        if (log)
            log(tr("  Reportes del set: {n} archivo(s) van con los dailies en {dir}/",
                   "  Set reports: {n} file(s) go with the dailies in {dir}/",
                   {{"n", files}, {"dir", std::string(REPORTS_DIR)}}));
    }
    return files;
}

// Exports each ARRI clip's metadata with art-cmd, then writes one PDF and one CSV for the day. It
// returns the PDF's path, or nullopt when the tool is missing, the day has no ARRI clips or no
// clip could be read; each of those leaves a skipped phase with its reason. Errors in loading the
// order or writing the two files reach the caller.
std::optional<fs::path> camera_report(const Json& order, DayRun& run, const NodeConfig& cfg, const base::LogSink& log) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const auto started = std::chrono::steady_clock::now();
    const auto tool = arri_meta::find_art_cmd(absolute_home(cfg.work_dir));
    if (!tool) {
        run.phase("camera_report", Json{{"skipped", true}, {"reason", "art-cmd no está instalado"}});
        say(tr("  Reporte de cámara omitido: ARRI Reference Tool (art-cmd) no está instalado",
               "  Camera report skipped: ARRI Reference Tool (art-cmd) is not installed"));
        return std::nullopt;
    }
    // The clips come from the order file on disk, not from the `order` argument, so order_path
    // must have been written before this stage.
    const order::DailyOrder loaded = order::DailyOrder::load(run.order_path);
    std::vector<fs::path> clips;
    for (const fs::path& clip : loaded.video_files())
        if (arri_meta::is_arri_clip(clip)) clips.push_back(clip);
    if (clips.empty()) {
        run.phase("camera_report", Json{{"skipped", true}, {"reason", "sin clips ARRI"}});
        return std::nullopt;
    }
    std::vector<arri_meta::ClipMeta> summaries;
    std::vector<std::string> failed;
    for (const fs::path& clip : clips) {
        // Each clip has its own try, so one unreadable clip is noted in `failed` and the rest
        // still make the report.
        try {
            const fs::path output = run.day_dir / "meta" / (base::split_ext(clip.filename().string()).first + ".json");
            const Json meta = arri_meta::export_clip_metadata(*tool, clip, output);
            summaries.push_back(arri_meta::summarize(meta, loaded.shoot_day));
        } catch (const base::Interrupted&) {
            // Passed on ahead of the general handler, so that an interruption ends the stage and
            // is not booked as one more unreadable clip.
            throw;
        } catch (const std::exception& e) {
            failed.push_back(clip.filename().string() + ": " + e.what());
        }
    }
    // There was at least one clip, and each ends up in one of the two lists, so `failed` is not
    // empty here and front() below is valid.
    if (summaries.empty()) {
        run.phase("camera_report",
                  Json{{"skipped", true}, {"reason", "art-cmd no pudo leer ningún clip"}, {"failed", failed}});
        say(tr("  Reporte de cámara omitido: art-cmd no pudo leer ningún clip ({first})",
               "  Camera report skipped: art-cmd could not read any clip ({first})", {{"first", failed.front()}}));
        return std::nullopt;
    }
    const std::string code = order_code(order);
    const std::string day = member_string(order, "shoot_day");
    // Code "ABC" and day "D1" give ABC_D1_camara; without a code the name is D1_camara. Both the
    // PDF and the CSV use it.
    const std::string stem = code.empty() ? day + "_camara" : code + "_" + day + "_camara";
    const fs::path dest_dir = delivery_tree(order, run) / REPORTS_DIR;
    std::string project = member_string(order, "project");
    // order_code falls back to `project`, which is empty at this point, so a code that is present
    // here can only be project_code. Without it the configured project id names the report.
    if (project.empty()) project = code.empty() ? cfg.project_id : code;
    const fs::path pdf = camera_report_pdf::write_day_report_pdf(dest_dir / (stem + ".pdf"), summaries, project, day);
    const fs::path csv = arri_meta::write_day_csv(dest_dir / (stem + ".csv"), summaries);
    const double seconds = round1(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    run.phase("camera_report", Json{{"clips", summaries.size()},
                                    {"failed", failed},
                                    {"pdf", pdf.string()},
                                    {"csv", csv.string()},
                                    {"seconds", seconds}});
    std::string line = tr("  Reporte de cámara: {n} clip(s) en {pdf}", "  Camera report: {n} clip(s) in {pdf}",
                          {{"n", summaries.size()}, {"pdf", pdf.filename().string()}});
    if (!failed.empty()) line += tr(" · {n} sin leer", " · {n} unreadable", {{"n", failed.size()}});
    say(line);
    return pdf;
}

// Deletes the local OCF folder only once all the conditions have held: the configuration allows
// it, the material was fetched, the run has no errors, something was delivered and the files match
// the listing. It returns true only after the removal; a refusal usually leaves a skipped phase
// with its reason.
bool release_ocf(const NodeConfig& cfg, DayRun& run, const base::LogSink& log,
                 const std::optional<fetch::RemoteDay>& listed) {
    const auto skip = [&](const std::string& reason) {
        run.phase("release_ocf", Json{{"skipped", true}, {"reason", reason}});
        return false;
    };
    try {
        // Keeping the OCF is a choice and not a failed release, so no phase is recorded.
        if (cfg.keep_ocf) return false;
        if (!cfg.fetch) return skip("el OCF no vino del bucket");
        if (!run.report.errors.empty()) return skip("la jornada terminó con errores");
        // One delivery route is enough: deliver with files 0 and vistello with assets 3 passes.
        // The phases must already be in the report when this runs.
        if (!delivered(run.report, "deliver", "files") && !delivered(run.report, "drive", "files") &&
            !delivered(run.report, "vistello", "assets"))
            return skip("no se entregó ningún daily");
        std::error_code ec;
        // Looks at the entry itself. If ocf_dir is a link it is not a directory here, `bytes`
        // stays empty and the folder it leads to is left alone.
        const fs::file_status st = fs::symlink_status(run.ocf_dir, ec);
        if (ec || !fs::exists(st)) return false;
        // Without a listing there is nothing to compare with, so the answer is again no value and
        // the folder stays. The size is taken now because it cannot be measured after the removal.
        const std::optional<std::uint64_t> bytes =
            fs::is_directory(st) && listed ? bucket_bytes(run.ocf_dir, *listed) : std::nullopt;
        if (!bytes) return skip("el OCF local tiene archivos que no están en el bucket");
        fs::remove_all(run.ocf_dir, ec);
        // A removal that fails midway may already have deleted some files; the phase then says
        // skipped, with the system's reason.
        if (ec) {
            const std::string text = fmt::format("{}: {}", run.ocf_dir.string(), ec.message());
            if (log)
                log(tr("No se pudo liberar el OCF local: {exc}", "Could not free the local OCF: {exc}",
                       {{"exc", text}}));
            return skip(text);
        }
        run.phase("release_ocf", Json{{"bytes", *bytes}, {"path", run.ocf_dir.string()}});
        if (log)
            log(
                tr("OCF local liberado: {size}. El original sigue en el bucket hasta la bajada verificada en "
                   "México y el certificado de borrado.",
                   "Local OCF freed: {size}. The original stays in the bucket until the verified download in "
                   "Mexico and the deletion certificate.",
                   {{"size", uploader::scan::human(*bytes)}}));
        return true;
    } catch (const std::exception& e) {
        // A failure to free space does not end the run: it is logged, recorded as the reason and
        // answered with false.
        if (log)
            log(tr("No se pudo liberar el OCF local: {exc}", "Could not free the local OCF: {exc}",
                   {{"exc", e.what()}}));
        return skip(e.what());
    }
}

namespace detail {

// Adds up the regular files, hidden ones included. File links are not counted, and a file whose
// size cannot be read is left out, so the result may fall short but such a file raises no error.
// Sorting is off because a sum does not depend on the order.
std::uint64_t dir_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    base::walk(folder, {.skip_hidden = false, .sort_folders = false, .sort_files = false}, [&](base::WalkFolder& here) {
        for (const std::string& name : here.files) {
            std::error_code ec;
            const fs::file_status st = fs::symlink_status(here.path / name, ec);
            if (ec || !fs::is_regular_file(st)) continue;
            const std::uintmax_t size = fs::file_size(here.path / name, ec);
            if (!ec) total += size;
        }
    });
    return total;
}

}  // namespace detail

}  // namespace qz::node::day_stages
