/*
 * Runs the checks on a day's folders by filling one DayMaterial step after step. Folders are
 * validated and media found first, then the pre-check result is stored, then clips and sounds are
 * probed at the rate held in that result, and the sources are gathered from all of it. Each step
 * reads what the earlier ones left in the struct, so a caller going step by step must keep this
 * order.
 */
#include "qz_dailies_node/analysis/day_checks.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace qz::node::day_checks {

namespace fs = std::filesystem;

namespace {

// Absolute and lexically normal, without the trailing "/" that makes an empty file name.
fs::path normalised(const fs::path& path) {
    fs::path out = fs::absolute(base::expand_user(path)).lexically_normal();
    // "/a/DAY05/" has an empty file name, and its parent path is "/a/DAY05". The root "/" has no
    // relative part and is left alone.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

std::vector<fs::path> checked_folders(const std::vector<fs::path>& given) {
    std::vector<fs::path> out;
    for (const auto& dir : given) {
        const fs::path folder = normalised(dir);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) throw base::Error(fmt::format("no es una carpeta: {}", dir.string()));
        // The comparison is on the written path, so a link and its target count as two folders.
        // The first occurrence keeps its place.
        if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    }
    return out;
}

}  // namespace

std::vector<fs::path> day_folders(const std::vector<std::string>& offloads) {
    return checked_folders(std::vector<fs::path>(offloads.begin(), offloads.end()));
}

DayMaterial discover(const std::vector<fs::path>& day_dirs) {
    DayMaterial day;
    day.day_dirs = checked_folders(day_dirs);
    day.media = precheck::discover_media(day.day_dirs);
    return day;
}

void precheck_day(DayMaterial& day, double fps, const DayStepsOptions& options) {
    day.precheck = precheck::run_precheck(day.media.video, day.media.audio, fps, options.tolerance_frames,
                                          options.ffprobe, options.report);
}

void probe(DayMaterial& day, const DayStepsOptions& options) {
    // Emptied first, so probing the same day again replaces the records instead of doubling them.
    // The rate is read from day.precheck, which precheck_day must have filled.
    day.clips.clear();
    day.clips.reserve(day.media.video.size());
    for (const auto& path : day.media.video)
        day.clips.push_back(precheck::probe_clip(path, day.precheck.fps, options.ffprobe));
    day.wavs.clear();
    day.wavs.reserve(day.media.audio.size());
    // The pre-check leaves out a sound file that cannot be read, and so does every check after it.
    for (const auto& path : day.media.audio)
        if (auto wav = precheck::probe_sound(path, day.precheck.fps, options.ffprobe))
            day.wavs.push_back(std::move(*wav));
}

std::vector<scene_take::ClipSources> gather_day_sources(const DayMaterial& day) {
    // Camera and script rows are read from the folders at each call, so edits to the reports since
    // the last call are picked up.
    return scene_take::gather_sources(day.clips, day.wavs, day.precheck, scene_take::load_camera_rows(day.day_dirs),
                                      scene_take::load_script_rows(day.day_dirs));
}

DayMaterial common_day_steps(const std::vector<fs::path>& day_dirs, double fps, const DayStepsOptions& options) {
    DayMaterial day = discover(day_dirs);
    precheck_day(day, fps, options);
    probe(day, options);
    if (options.gather) day.sources = gather_day_sources(day);
    return day;
}

}  // namespace qz::node::day_checks
