#pragma once
// The agent's day checks: before a day is processed App looks at it through these commands
// (they only read metadata of the day folders; none changes the day).
//
//   precheck       sound against picture by timecode
//   scene_check    which clips still need a scene and take decided
//   names_preview  the executive name every clip would get, dry
//   review_pre     what the node will do, read by the server's second reader
//   slates_prepare the slate strips, on a thread of their own ("qz-slates")
//   slates_fine    a strip of consecutive frames around a touched frame
//   slates_apply   the operator's marks turned into sync rules for `local_run`
//
//   DayChecks checks(agent, {.slate_reader = fake_reader});
//   checks.install();
//   const DayMaterial day = common_day_steps(day_folders({"/media/ana/DISK_A/DAY05"}), 24.0);
//   for (const auto& s : day.sources) use(scene_take::resolve(s));
//
// Day folders are checked before anything is read: a folder that is not there fails with
// "no es una carpeta: {path}", so a mistyped path never reads as an empty day.

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "qz_core/agent.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"
#include "qz_dailies_node/slates/slate.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::agent {

//! What the common first steps of the day checks (and the assistant's context) find in a day.
struct DayMaterial {
    //! The day folders as read: absolute, normalised, no trailing "/".
    std::vector<std::filesystem::path> day_dirs;
    //! The clips and sound files found in all of them.
    node::precheck::DayMedia media;
    node::precheck::Precheck precheck;
    //! Every clip probed (default rate as the options say), in discovery order.
    std::vector<node::precheck::ClipInfo> clips;
    //! Every sound file probed at the pre-check's rate, in discovery order.
    std::vector<node::precheck::WavInfo> wavs;
    //! The scene and take sources of every clip, in clip order; empty when not gathered.
    std::vector<node::scene_take::ClipSources> sources;
};

struct DayStepsOptions {
    //! The default rate of clips that carry none; unset: the pre-check's rate.
    std::optional<double> clip_fps;
    double tolerance_frames = 10;
    //! The prober; unset: the first ffprobe on the search path.
    std::optional<std::filesystem::path> ffprobe;
    //! Gather the scene and take sources (step 4); off leaves `sources` empty.
    bool gather = true;
};

//! The day folders of an offload list: each "~"-expanded, absolute, lexically normal, without a
//! trailing "/", repeats dropped. Throws base::Error "no es una carpeta: {path}" (the path as
//! sent) for one that is not a folder.
std::vector<std::filesystem::path> day_folders(const std::vector<std::string>& offloads);

//! The common steps: media found in every folder, the pre-check at `fps`, every clip and WAV
//! probed, the scene and take sources gathered from them, the pre-check, the camera-report CSVs
//! and the script PDFs of the folders. Throws "no es una carpeta: {path}" for a folder that is
//! not one, "ffprobe no está disponible" without the prober, what probing throws.
DayMaterial common_day_steps(const std::vector<std::filesystem::path>& day_dirs, double fps,
                             const DayStepsOptions& options = {});

//! The scene and take sources of probed media (step 4 alone). Throws what reading the reports
//! throws.
std::vector<node::scene_take::ClipSources> gather_day_sources(const DayMaterial& day);

//! The name of the slate-preparation thread.
inline constexpr const char* SLATES_THREAD_NAME = "qz-slates";
//! The tag of slate preparation's `log` lines.
inline constexpr const char* SLATES_TAG = "slates";

//! Where mounted disks appear: QZ_VOLUMES_ROOT when set and not empty, else each of
//! /media/$USER and /run/media/$USER that exists (and /Volumes on macOS).
std::vector<std::filesystem::path> volumes_roots();

//! The volume of a path: its first component below one of the roots (the path made absolute and
//! normal); nullopt outside every root.
std::optional<std::string> volume_of(const std::filesystem::path& path,
                                     const std::vector<std::filesystem::path>& roots);

//! The mounted volumes that are not among `day_volumes`, do not begin with ".", and hold a folder
//! named `day_name`, sorted; none when no root can be listed.
std::vector<std::string> other_volumes_with(const std::string& day_name, const std::vector<std::string>& day_volumes,
                                            const std::vector<std::filesystem::path>& roots);

//! The operator's scene picks of a day: those saved by earlier local runs of the project and day
//! in the work folder (none when either is empty or reading fails), overlaid clip by clip by
//! `sent` (its entries that are objects). Never throws.
Json day_picks(const std::filesystem::path& work, const std::string& project, const std::string& day, const Json& sent);

struct ChecksOptions {
    //! The second reader and the slate reader; null: the process's shared transport.
    std::shared_ptr<http::Transport> transport;
    //! The prober; unset: the first ffprobe on the search path.
    std::optional<std::filesystem::path> ffprobe;
    //! Frames out of clips for the strips; empty: ffmpeg (or art-cmd).
    node::slate::Extractor extract;
    //! Where mounted disks appear; unset: volumes_roots().
    std::optional<std::vector<std::filesystem::path>> volumes_roots;
};

//! precheck, scene_check, names_preview, review_pre, slates_prepare, slates_fine, slates_apply.
class DayChecks {
public:
    DayChecks(Agent& agent, ChecksOptions options = {});
    //! Joins the slate preparation.
    ~DayChecks();
    DayChecks(const DayChecks&) = delete;
    DayChecks& operator=(const DayChecks&) = delete;

    //! Installs the seven commands. Before the agent serves.
    void install();

    Json precheck(const Command& cmd);
    Json scene_check(const Command& cmd);
    Json names_preview(const Command& cmd);
    Json review_pre(const Command& cmd);
    Json slates_prepare(const Command& cmd);
    Json slates_fine(const Command& cmd);
    Json slates_apply(const Command& cmd);
    //! The fresh token for the slate reader of a preparation under way.
    void set_token(const std::string& token);
    //! From an accepted slates_prepare until just before its `slates_done` or `slates_error`.
    bool preparing() const;

private:
    void prepare(std::vector<std::string> offloads, std::filesystem::path out_dir, double fps,
                 node::slate::Reader reader);
    void finish_preparing(const Json& event);

    Agent& agent_;
    ChecksOptions options_;
    mutable std::mutex mutex_;
    bool preparing_ = false;
    std::shared_ptr<uploader::varnex::Client> slate_client_;
    // Only the command thread starts or joins it.
    std::jthread slates_thread_;
};

}  // namespace qz::agent
