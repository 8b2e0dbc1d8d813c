/*
 * Compares clips with WAVs as frame intervals, picks the longest-overlapping WAV for each clip and
 * sorts the clips into full, partial or none. The JSON this produces is what the summary line is
 * later built from, after a caller may have added members such as offspeed. The summary reads it
 * through helpers that turn a missing or mistyped member into 0, so an incomplete result shortens
 * the line. Choosing which guide sound to silence is separate and works on name sets alone. No
 * state is kept between calls.
 */
#include "qz_dailies_node/analysis/audio_check.hpp"

#include "qz_dailies_node/analysis/i18n.hpp"

#include <algorithm>
#include <cmath>

namespace qz::node::audio_check {
namespace {

using i18n::tr;

// NaN and infinity give 0, so an infinite tolerance means none at all, not unlimited. The 1e15 cap
// keeps the cast within int64 range; fractions are cut, so 9.9 gives 9.
std::int64_t tolerance_of(double value) {
    if (!std::isfinite(value) || value <= 0) return 0;
    return value > 1e15 ? static_cast<std::int64_t>(1e15) : static_cast<std::int64_t>(value);
}

// The length of a list member of the result, 0 when it is missing or not a list.
std::size_t count_of(const Json& result, const char* key) {
    const Json* v = base::find_member(result, key);
    return v && v->is_array() ? v->size() : 0;
}

std::int64_t integer_of(const Json& result, const char* key) {
    const Json* v = base::find_member(result, key);
    if (!v || !v->is_number()) return 0;
    return v->is_number_float() ? static_cast<std::int64_t>(v->get<double>()) : v->get<std::int64_t>();
}

std::string text_of(const Json& item) {
    return item.is_string() ? item.get<std::string>() : base::dump_json(item);
}

}  // namespace

Json coverage(const std::vector<Span>& clips, const std::vector<Span>& wavs, double tolerance_frames) {
    const std::int64_t tolerance = tolerance_of(tolerance_frames);
    std::vector<bool> used(wavs.size(), false);
    Json full = Json::array(), partial = Json::array(), none = Json::array(), unused = Json::array();
    for (const auto& clip : clips) {
        const Span* best = nullptr;
        std::int64_t best_overlap = 0;
        for (std::size_t i = 0; i < wavs.size(); ++i) {
            const auto& wav = wavs[i];
            const std::int64_t overlap = std::min(clip.end(), wav.end()) - std::max(clip.start, wav.start);
            // Intervals are half-open, so a WAV ending on the frame where the clip starts overlaps
            // by 0 and does not count.
            if (overlap <= 0) continue;
            // Marked for any overlap, not just the best one, so a short WAV beaten by a longer one
            // is still not reported as unused.
            used[i] = true;
            // The strict comparison keeps the earlier WAV in the list on a tie.
            if (overlap > best_overlap) {
                best_overlap = overlap;
                best = &wav;
            }
        }
        if (!best) {
            none.push_back(clip.name);
        } else if (best->start <= clip.start + tolerance && best->end() >= clip.end() - tolerance) {
            full.push_back(clip.name);
        } else {
            const std::int64_t length = clip.end() - clip.start;
            partial.push_back({{"clip", clip.name},
                               {"audio", best->name},
                               {"missing_frames", std::max<std::int64_t>(0, length - best_overlap)}});
        }
    }
    for (std::size_t i = 0; i < wavs.size(); ++i)
        if (!used[i]) unused.push_back(wavs[i].name);
    // Unused WAVs do not affect this, and a day without clips counts as ok.
    const bool ok = none.empty() && partial.empty();
    Json out = Json::object();
    out["clips"] = clips.size();
    out["audio_files"] = wavs.size();
    out["full"] = std::move(full);
    out["partial"] = std::move(partial);
    out["none"] = std::move(none);
    out["audio_unused"] = std::move(unused);
    out["ok"] = ok;
    return out;
}

std::set<std::string> guide_only(const std::set<std::string>& with_camera_sound, const std::set<std::string>& uncovered,
                                 const std::set<std::string>& without_sync, bool day_has_wavs) {
    std::set<std::string> out;
    if (!day_has_wavs) return out;
    // Walking this set means uncovered or unsynced clips without camera sound never enter the
    // result.
    for (const auto& clip : with_camera_sound)
        if (uncovered.count(clip) || without_sync.count(clip)) out.insert(clip);
    return out;
}

std::string describe(const Json& result) {
    if (!result.is_object() || result.empty() || integer_of(result, "clips") == 0) return {};
    std::vector<std::string> parts;
    parts.push_back(tr("{n} de {total} clips con audio completo", "{n} of {total} clips with full audio",
                       {{"n", count_of(result, "full")}, {"total", integer_of(result, "clips")}}));
    if (const auto n = count_of(result, "partial")) parts.push_back(tr("{n} parcial(es)", "{n} partial", {{"n", n}}));
    // A non-zero count also proves that the member exists and is a list, which the indexing below
    // relies on.
    if (count_of(result, "none")) {
        std::string names;
        std::size_t shown = 0;
        for (const auto& name : result["none"]) {
            if (shown++ == 12) break;
            if (!names.empty()) names += ", ";
            names += text_of(name);
        }
        parts.push_back(tr("sin audio: {names}", "no audio: {names}", {{"names", names}}));
    }
    if (const auto n = count_of(result, "audio_unused"))
        parts.push_back(tr("{n} WAV sin clip", "{n} WAV without a clip", {{"n", n}}));
    if (const auto n = count_of(result, "offspeed"))
        parts.push_back(tr("{n} a otra velocidad (sin sync)", "{n} at another speed (no sync)", {{"n", n}}));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
}

}  // namespace qz::node::audio_check
