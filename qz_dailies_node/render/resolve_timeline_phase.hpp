#pragma once
// The render job's timeline and colour phases: the day's timeline of its clips, the order's mask,
// the look (LUT or CDL) and the timeline's rate the renders use.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/render/render_check.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::render_job::resolve_job {

//! Timeline phase; false when no timeline could be made (the job stops).
bool timeline_phase(Job& job, resolve::TimelinePtr& timeline);
//! Colour phase: the order's look on every clip of the timeline.
void color_phase(Job& job, resolve::Timeline& timeline);
//! The timeline's frame rate, else the first clip's, else 24.
double timeline_rate(Job& job);

//! Resolve's system LUT folders, tried in order.
inline const std::vector<std::filesystem::path> LUT_ROOTS = {
    "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT", "/opt/resolve/LUT"};
inline constexpr std::string_view QZ_LUT_SUBDIR = "QZ";

//! QZ_RESOLVE_LUT_ROOTS (folders joined by ":") when set and not empty, else LUT_ROOTS.
std::vector<std::filesystem::path> lut_roots();

//! Copies the LUT into root/QZ of the first root that exists (unless an identical file is
//! there) and gives the reference SetLUT takes ("QZ/<file name>"); nullopt when the file is
//! missing or no root serves (recorded as errors).
std::optional<std::string> install_lut(resolve::Project& project, const std::filesystem::path& lut, Manifest& manifest,
                                       const std::vector<std::filesystem::path>& roots);

//! Output blanking edges {Top, Bottom, Left, Right} for a mask ratio on a width × height frame.
Json blanking_for(double ratio, std::int64_t width, std::int64_t height);

//! Sets the order's mask on the timeline and stores `mask`; problems are recorded as errors.
void apply_mask(resolve::Project& project, resolve::Timeline& timeline, double ratio, Manifest& manifest);

}  // namespace qz::render_job::resolve_job
