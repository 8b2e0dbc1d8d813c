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
//
// The checks themselves are the node's (day_checks), shared with the node's command line; these
// commands decode their fields, call them and encode the answer.

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "qz_core/agent.hpp"
#include "qz_dailies_node/analysis/day_checks.hpp"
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

using node::day_checks::DayMaterial;
using node::day_checks::DayStepsOptions;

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
    std::shared_ptr<varnex::Client> slate_client_;
    // Only the command thread starts or joins it.
    std::jthread slates_thread_;
};

}  // namespace qz::agent
