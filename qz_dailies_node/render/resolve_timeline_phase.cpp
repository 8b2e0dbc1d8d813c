/*
 * Puts the day's clips on a timeline and gives it the order's mask and look. timeline_phase makes
 * or reuses the Timeline that color_phase and apply_mask then change. color_phase calls
 * install_lut to copy the LUT files into Resolve's folders before it names them on the timeline's
 * items. Results, timings and errors go to the Job's Manifest: a refused LUT, CDL or mask is
 * recorded there and the phase goes on, while timeline_phase gives false when there is no timeline
 * at all.
 */
#include "qz_dailies_node/render/resolve_timeline_phase.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/render/resolve_job_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include "base/process.hpp"

#include <fstream>

namespace qz::render_job::resolve_job {

namespace fs = std::filesystem;
using namespace resolve;
using namespace detail;

namespace {

//! A whole number from a setting Resolve gives as text or number; nullopt when unreadable.
std::optional<std::int64_t> whole_setting(const Json& value) {
    // Text and floats lose their fraction toward zero, so 1920, 1920.0 and "1920" all give 1920;
    // other JSON types give nullopt.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // Casting NaN or a double beyond the int64 range is undefined behaviour; 9.2e18 lies just
        // under the limit of about 9.22e18.
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(v));
    }
    if (value.is_string()) {
        const auto v = number_of(value.get<std::string>());
        if (!v || std::fabs(*v) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(*v));
    }
    return std::nullopt;
}

//! Whether two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::array<char, 65536> ba{}, bb{};
    while (true) {
        // Both files are read in blocks of 64 KiB, so neither is loaded whole: different lengths
        // show up as different gcounts, different contents in std::equal.
        fa.read(ba.data(), ba.size());
        fb.read(bb.data(), bb.size());
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        // A short last block puts fa into a failed state, while a file of exactly n blocks gets
        // there with one more, empty read. Either way the files match only if fb has nothing left.
        if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
    }
}

}  // namespace

// Empty parts between colons are dropped: "/a::/b" gives /a and /b, and ":" alone leaves no
// folder, so the defaults are used.
std::vector<fs::path> lut_roots() {
    const char* env = std::getenv("QZ_RESOLVE_LUT_ROOTS");
    if (!env || !*env) return LUT_ROOTS;
    std::vector<fs::path> out;
    std::string_view rest(env);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        if (!part.empty()) out.emplace_back(std::string(part));
        // This exit has to come before remove_prefix: npos + 1 wraps to 0, and the same part would
        // be read again without end.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out.empty() ? LUT_ROOTS : out;
}

// Stops at the first root that holds the file in the end; a root where the copy throws is recorded
// and the next one is tried. A missing LUT file gives nullopt without an error of its own, so
// color_phase reports that case.
std::optional<std::string> install_lut(Project& project, const fs::path& lut, Manifest& manifest,
                                       const std::vector<fs::path>& roots) {
    std::error_code ec;
    if (!fs::is_regular_file(lut, ec)) return std::nullopt;
    const std::string name = lut.filename().string();
    for (const auto& root : roots) {
        if (!fs::is_directory(root, ec)) continue;
        const fs::path folder = root / QZ_LUT_SUBDIR;
        const fs::path target = folder / name;
        try {
            // A file of the same name and size may still be another look: compare its bytes.
            const bool installed = fs::is_regular_file(target, ec) && fs::file_size(target, ec) == fs::file_size(lut) &&
                                   same_bytes(target, lut);
            if (!installed) {
                fs::create_directories(folder);
                // The copy goes to a ".part" name first and is then renamed within the same
                // folder, so an interrupted copy never stands under the name Resolve looks up.
                const fs::path partial = folder / ("." + name + ".part");
                fs::copy_file(lut, partial, fs::copy_options::overwrite_existing);
                fs::rename(partial, target);
            }
        } catch (const std::exception& e) {
            manifest.error(fmt::format("no se pudo copiar el LUT a {}: {}", folder.string(), e.what()));
            continue;
        }
        try {
            project.RefreshLUTList();
        } catch (const std::exception&) {
            // Resolve finds the file at its next refresh.
        }
        return std::string(QZ_LUT_SUBDIR) + "/" + name;
    }
    manifest.error("no hay carpeta de LUT de Resolve donde instalar el look; el LUT del DIT no se aplicará");
    return std::nullopt;
}

// Only rows above and below are masked, never columns. For 1920 × 1080 at 2.39, 1920 / 2.39 rounds
// to 803 rows, so Top is (1080 - 803) / 2 = 138 and Bottom is 1080 - 138 = 942, a position and not
// a thickness. At 1.33 the picture would need 1444 rows, more than there are, so the full height
// stays open. A ratio that is zero, negative or not finite also leaves the frame open.
Json blanking_for(double ratio, std::int64_t width, std::int64_t height) {
    std::int64_t inner = height;
    if (std::isfinite(ratio) && ratio > 0) {
        const double wanted = std::nearbyint(static_cast<double>(width) / ratio);
        if (wanted < static_cast<double>(height)) inner = static_cast<std::int64_t>(std::max(0.0, wanted));
    }
    const std::int64_t top = (height - inner) / 2;
    return {{"Top", top}, {"Bottom", height - top}, {"Left", 0}, {"Right", width}};
}

void apply_mask(Project& project, Timeline& timeline, double ratio, Manifest& manifest) {
    const auto width = whole_setting(project.GetSetting("timelineResolutionWidth"));
    const auto height = whole_setting(project.GetSetting("timelineResolutionHeight"));
    if (!width || !height) {
        manifest.error("no se pudo leer la resolución de la timeline para la máscara");
        return;
    }
    const Json wanted = blanking_for(ratio, *width, *height);
    const bool set = timeline.SetOutputBlanking(wanted);
    // The blanking is read back because the return value alone does not count: the mask is ok only
    // if the call gave true and the Top now reported equals the wanted one.
    const Json got = timeline.GetOutputBlanking();
    std::optional<std::int64_t> got_top;
    if (const Json* top = got.is_object() ? base::find_member(got, "Top") : nullptr; top && top->is_number()) {
        const double v = top->get<double>();
        if (std::isfinite(v) && std::fabs(v) < 9.2e18) got_top = static_cast<std::int64_t>(std::nearbyint(v));
    }
    const bool ok = set && got_top == wanted["Top"].get<std::int64_t>();
    manifest.data["mask"] = {{"ratio", ratio}, {"wanted", wanted}, {"got", got}, {"ok", ok}};
    if (!ok) {
        manifest.error(fmt::format("la máscara {} no quedó en la timeline (SetOutputBlanking={}, {})",
                                   base::format_shortest(ratio), set ? "True" : "False", dict_text(got)));
    }
}

bool timeline_phase(Job& job, TimelinePtr& timeline) {
    Manifest& manifest = job.manifest;
    MediaPool& pool = *job.media_pool;
    Project& project = *job.project;
    manifest.start("timeline");
    // A new timeline is created in the media pool's current folder, so the root is made current
    // first.
    pool.SetCurrentFolder(pool.GetRootFolder());
    bool reused = false;
    if (job.order.template_drp && project.GetTimelineCount() >= 1) {
        timeline = project.GetTimelineByIndex(1);
        if (timeline) {
            project.SetCurrentTimeline(timeline);
            try {
                // Empties the template's tracks, which Resolve numbers from 1, so that the day's
                // clips replace its own; the false asks for a delete without ripple.
                for (const char* type : {"video", "audio"}) {
                    const std::int64_t tracks = timeline->GetTrackCount(type);
                    for (std::int64_t t = 1; t <= tracks; ++t) {
                        const auto items = timeline->GetItemListInTrack(type, t);
                        if (items.empty()) continue;
                        if (!timeline->DeleteClips(items, false)) throw CallError("DeleteClips devolvió False");
                    }
                }
            } catch (const std::exception& e) {
                manifest.error(fmt::format("DeleteClips en la timeline plantilla falló: {}", e.what()));
            }
            // An empty result means that nothing was appended; the handle is then set to null so
            // that the creation below runs, and the template is not reported as reused.
            if (!pool.AppendToTimeline(job.video_items).empty()) {
                if (!job.order.timeline_name.empty()) timeline->SetName(job.order.timeline_name);
                reused = true;
            } else {
                manifest.error("AppendToTimeline en la timeline plantilla devolvió vacío; se crea timeline nueva");
                timeline = nullptr;
            }
        }
    }
    if (!timeline) timeline = pool.CreateTimelineFromClips(job.order.timeline_name, job.video_items);
    if (!timeline) {
        manifest.error("CreateTimelineFromClips devolvió None");
        return false;
    }
    project.SetCurrentTimeline(timeline);
    manifest.end({{"items", video_track(*timeline).size()}, {"reused_template_timeline", reused}});
    return true;
}

void color_phase(Job& job, Timeline& timeline) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    // This return and the one for an order without CDLs and LUTs come before manifest.start, so
    // such an order leaves no "color" phase in the manifest.
    if (order.look_mode != "dit_cdl") return;
    const order::CdlMap cdls = order.cdls([&](std::string_view line) { manifest.log(fmt::format("  {}", line)); });
    const order::LutMap luts = order.luts();
    if (cdls.empty() && luts.empty()) return;
    manifest.start("color");
    try {
        job.resolve->OpenPage("color");
    } catch (const std::exception&) {
        // The page only shows the grade; the job sets it either way.
    }
    // Clips may share a LUT; the set has each file installed once, and refs then holds only the
    // files that reached a Resolve folder.
    std::set<fs::path> files;
    for (const auto& [clip, lut] : luts) files.insert(lut);
    const std::vector<fs::path> roots =
        job.options && !job.options->lut_roots.empty() ? job.options->lut_roots : lut_roots();
    std::map<fs::path, std::string> refs;
    std::set<std::string> names;
    for (const auto& file : files) {
        names.insert(file.filename().string());
        if (const auto ref = install_lut(*job.project, file, manifest, roots)) {
            refs[file] = *ref;
        } else {
            manifest.error(fmt::format("el LUT {} no quedó disponible para Resolve", file.string()));
        }
    }
    std::int64_t with_cdl = 0, with_lut = 0;
    for (const auto& item : video_track(timeline)) {
        const MediaPoolItemPtr mpi = item ? item->GetMediaPoolItem() : nullptr;
        if (!mpi) continue;
        const std::string clip = item_name(*mpi);
        // Looks are matched by clip name and not by position on the track. A clip without an entry
        // keeps its grade, and a look is counted and noted in job.looks only once Resolve accepts
        // it.
        if (const order::CDL* cdl = cdls.find(clip)) {
            Json map = Json::object();
            for (const auto& [key, value] : cdl->to_resolve()) map[key] = value;
            if (item->SetCDL(map)) {
                ++with_cdl;
                job.looks[clip]["cdl"] = map;
            }
        }
        if (const fs::path* lut = luts.find(clip)) {
            const auto ref = refs.find(*lut);
            if (ref != refs.end() && item->SetLUT(1, ref->second)) {
                ++with_lut;
                manifest.data["clips"][clip]["lut"] = ref->second;
                // The digest stands beside the reference so that two LUT files of the same name
                // but different content give different look texts.
                job.looks[clip]["lut"] = ref->second + " " + file_digest(*lut).value_or("");
            }
        }
    }
    // With no LUT installed the loop over the files has already recorded why, so this error is
    // kept for LUTs that were installed but matched or suited no clip.
    if (!refs.empty() && with_lut == 0) manifest.error("ningún LUT se aplicó a los clips: revisa los nombres");
    if (!cdls.empty() && with_cdl == 0) manifest.error("el CDL del DIT no se aplicó a ningún clip: revisa los nombres");
    manifest.end({{"clips_with_cdl", with_cdl},
                  {"clips_with_lut", with_lut},
                  {"cdls_in_source", cdls.size()},
                  {"luts", json_list(sorted(names))}});
}

// The setting may come as a number or as text. If it is unreadable, zero or negative, the rate is
// that of the first clip whose FPS reads as a positive number, which need not be the first clip in
// the list.
double timeline_rate(Job& job) {
    const Json value = job.project->GetSetting("timelineFrameRate");
    std::optional<double> rate;
    if (value.is_number()) rate = value.get<double>();
    if (value.is_string()) rate = number_of(value.get<std::string>());
    if (rate && *rate > 0) return *rate;
    for (const auto& item : job.video_items) {
        if (const auto fps = number_of(item->GetClipProperty("FPS")); fps && *fps > 0) return *fps;
    }
    return 24.0;
}

}  // namespace qz::render_job::resolve_job
