#pragma once
// The day's checks before a day is processed, as the node's command line and the agent both run
// them: the day folders checked, the media discovered in all of them, the pre-check, every clip
// and sound file probed, and the scene and take sources gathered. They read metadata only.
//
//   const auto dirs = day_folders({"/media/ana/DISK_A/DAY05", "/media/ana/DISK_B/DAY05"});
//   DayMaterial day = common_day_steps(dirs, 24.0);          // the four steps
//   for (const auto& s : day.sources) use(scene_take::resolve(s));
//
//   DayMaterial bare = discover(dirs);                        // or step by step
//   precheck_day(bare, 24.0, {.report = "pc.json"});
//
// Day folders are checked before anything is read: a folder that is not there fails with
// "no es una carpeta: {path}", so a mistyped path never reads as an empty day. Clips are probed
// at the pre-check's rate (the rate the checks were asked for), sound files at that rate too.

#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz::node::day_checks {

//! What the day checks find in a day.
struct DayMaterial {
    //! The day folders as read: absolute, normalised, no trailing "/".
    std::vector<std::filesystem::path> day_dirs;
    //! The clips and sound files found in all of them.
    precheck::DayMedia media;
    precheck::Precheck precheck;
    //! Every clip probed at the pre-check's rate, in discovery order.
    std::vector<precheck::ClipInfo> clips;
    //! Every sound file probed at the pre-check's rate, in discovery order.
    std::vector<precheck::WavInfo> wavs;
    //! The scene and take sources of every clip, in clip order; empty when not gathered.
    std::vector<scene_take::ClipSources> sources;
};

struct DayStepsOptions {
    double tolerance_frames = 10;
    //! The prober; unset: the first ffprobe on the search path.
    std::optional<std::filesystem::path> ffprobe;
    //! Gather the scene and take sources (step 4); off leaves `sources` empty.
    bool gather = true;
    //! Where the pre-check's dictionary form is also written; unset: nowhere.
    std::optional<std::filesystem::path> report;
};

//! The day folders of an offload list: each "~"-expanded, absolute, lexically normal, without a
//! trailing "/", repeats dropped. Throws base::Error "no es una carpeta: {path}" (the path as
//! sent) for one that is not a folder.
std::vector<std::filesystem::path> day_folders(const std::vector<std::string>& offloads);

//! Step 1: the day folders (day_folders) and the clips and sound files found in all of them.
DayMaterial discover(const std::vector<std::filesystem::path>& day_dirs);

//! Step 2: the pre-check of the discovered media at `fps`, written to options.report when set.
//! Throws "ffprobe no está disponible" without the prober and what probing throws.
void precheck_day(DayMaterial& day, double fps, const DayStepsOptions& options = {});

//! Step 3: every clip and sound file probed at the pre-check's rate (the pre-check kept every
//! prober answer, so no second ffprobe starts).
void probe(DayMaterial& day, const DayStepsOptions& options = {});

//! Step 4: the scene and take sources of the probed media, from the pre-check, the camera-report
//! CSVs and the script PDFs of the folders. Throws what reading the reports throws.
std::vector<scene_take::ClipSources> gather_day_sources(const DayMaterial& day);

//! The four steps (the fourth when options.gather). Throws what the steps throw.
DayMaterial common_day_steps(const std::vector<std::filesystem::path>& day_dirs, double fps,
                             const DayStepsOptions& options = {});

}  // namespace qz::node::day_checks
