#pragma once
// The render job's metadata phases: the DIT's metadata written into the clips, then scene and
// take from the verified scene/take list, the sound and the camera report.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"

#include <set>
#include <string>

namespace qz::render_job::resolve_job {

//! Writes the order's metadata rows into the clips.
void metadata_phase(Job& job);
//! Scene and take; gives the MOS clips.
std::set<std::string> scene_take_phase(Job& job);

}  // namespace qz::render_job::resolve_job
