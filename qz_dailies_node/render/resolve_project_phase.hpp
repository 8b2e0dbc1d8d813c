#pragma once
// The render job's project phase: a project made from the order's template (or a new one) and
// the order's project settings applied and read back.

#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"

#include "base/clock.hpp"

namespace qz::render_job::resolve_job {

//! Project phase; false when no project could be made (the job stops). Writes the settings
//! snapshot (SETTINGS_SNAPSHOT_FILE) beside the manifest.
bool project_phase(Job& job, const base::Clock& clock);

//! Whether the project uses Resolve's colour management ("colorScienceMode" names colour
//! management or ACES); a setting that cannot be read counts as managed.
bool color_managed(resolve::Project& project);

//! Applies the order's settings (object key → value) and gives what happened per key:
//! {wanted, got, ok}, or {wanted, skipped} for a colour-space key on an unmanaged project.
//! Stores `color_managed`; refusals and changed read-backs are recorded as errors.
Json apply_project_settings(resolve::Project& project, const Json& settings, Manifest& manifest);

}  // namespace qz::render_job::resolve_job
