/*
 * Gives a render job the Resolve project it works in and configures it from the order.
 * project_phase tries the order's template first, falls back to a new project and keeps the result
 * in job.project. It then has apply_project_settings set and check each setting, and finally reads
 * all settings back for the manifest and a snapshot file. Having no project at all gives false,
 * while a failed template, setting or snapshot is recorded in the manifest and the phase goes on.
 */
#include "qz_dailies_node/render/resolve_project_phase.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/render/resolve_job_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace qz::render_job::resolve_job {

namespace fs = std::filesystem;
using namespace resolve;
using namespace detail;

// Expects job.project to be empty on entry, because the checks below take a non-null project as
// one made here.
bool project_phase(Job& job, const base::Clock& clock) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    manifest.start("project");
    job.project_manager = need(job.resolve->GetProjectManager(), "GetProjectManager()");
    ProjectManager& pm = *job.project_manager;
    // The time of day keeps repeated runs of one order apart: project Demo on day 3 at 14:25:30
    // becomes Demo_3_142530.
    const std::string name = fmt::format("{}_{}_{}", order.project, order.shoot_day, local_time(clock, "%H%M%S"));

    if (order.template_drp) {
        const bool imported = pm.ImportProject(order.template_drp->string(), name);
        if (imported) job.project = pm.LoadProject(name);
        if (!job.project) {
            manifest.error(
                fmt::format("no se pudo importar/cargar la plantilla {} (ImportProject={}); se crea proyecto vacío",
                            order.template_drp->string(), imported ? "True" : "False"));
        }
    }
    if (!job.project) job.project = pm.CreateProject(name);
    if (!job.project) {
        manifest.error("no se pudo crear el proyecto");
        return false;
    }
    Project& project = *job.project;

    // Settings that are not an object are replaced by an empty one, so color_managed is still
    // recorded.
    const Json applied = apply_project_settings(
        project, order.project_settings.is_object() ? order.project_settings : Json::object(), manifest);
    manifest.data["project_settings_applied"] = applied;

    try {
        const Json all = project.GetSetting();
        // A null answer would otherwise pass as a snapshot; throwing sends it to the same handler
        // as a failed call or a failed write.
        if (!all.is_object()) throw ResolveTypeError("GetSetting() no devolvió un diccionario");
        Json color = Json::object();
        static const std::vector<std::string> color_words = {
            "color", "rcm", "drt", "gamma", "lut", "aces", "hdr", "timelineresolution", "timelineframerate"};
        // Keys match by lower-cased substring, so timelineFrameRate is kept through
        // "timelineframerate"; values play no part.
        for (const auto& [key, value] : all.items()) {
            const std::string lower = base::ascii_lower(key);
            if (std::any_of(color_words.begin(), color_words.end(),
                            [&](const std::string& w) { return lower.find(w) != std::string::npos; }))
                color[key] = value;
        }
        manifest.data["project_settings_color"] = color;
        // A bare manifest file name has an empty parent, for which no folder can be created; the
        // snapshot then goes to the current folder.
        const fs::path folder = order.manifest_path.parent_path();
        if (!folder.empty()) fs::create_directories(folder);
        base::write_json_atomic(folder / SETTINGS_SNAPSHOT_FILE, all, {.indent = 2});
    } catch (const std::exception& e) {
        manifest.error(node::i18n::tr("GetSetting() sin argumentos falló: {exc}",
                                      "GetSetting() without a key failed: {exc}", {{"exc", e.what()}}));
    }

    manifest.end({{"name", project.GetName()}});
    return true;
}

bool color_managed(Project& project) {
    try {
        const Json mode = project.GetSetting("colorScienceMode");
        const std::string text = base::ascii_lower(mode.is_null() ? std::string() : text_of(mode));
        return text.find("colormanaged") != std::string::npos || text.find("aces") != std::string::npos;
    } catch (const base::Error&) {
        // Counting as managed means the colour-space keys are still sent, not skipped.
        return true;
    }
}

Json apply_project_settings(Project& project, const Json& settings, Manifest& manifest) {
    // Decided once, before the loop, so a setting applied below does not change how later keys are
    // treated.
    const bool managed = color_managed(project);
    manifest.data["color_managed"] = managed;
    Json applied = Json::object();
    if (!settings.is_object()) return applied;
    for (const auto& [key, value] : settings.items()) {
        const bool color_space =
            std::find(COLOR_SPACE_KEYS.begin(), COLOR_SPACE_KEYS.end(), key) != COLOR_SPACE_KEYS.end();
        if (color_space && !managed) {
            applied[key] = {{"wanted", value}, {"skipped", "plantilla en DaVinci YRGB: el LUT convierte"}};
            continue;
        }
        const bool ok = project.SetSetting(key, value);
        // Read back even after a refusal, so the record shows the value in force.
        const Json got = project.GetSetting(key);
        applied[key] = {{"wanted", value}, {"got", got}, {"ok", ok}};
        if (!ok) {
            manifest.error(fmt::format("SetSetting({}, {}) devolvió False", base::quote_literal(key), literal(value)));
        } else if (text_of(got) != text_of(value)) {
            manifest.error(fmt::format("SetSetting({}) aceptó {} pero GetSetting devuelve {}", base::quote_literal(key),
                                       literal(value), literal(got)));
        }
    }
    return applied;
}

}  // namespace qz::render_job::resolve_job
