/*
 * Turns a day's hand-written corrections into a frame offset per WAV and a desired sync state per
 * clip. plan assigns clips to WAVs by overlap, asks offset_for once per WAV, then hands each WAV's
 * answer back to its clips. Positions are compared as absolute frames, so the extents must be
 * counted at the same fps that is passed for reading rule bounds. load checks only the default's
 * value; a rule's frames and bounds are read when offset_for reaches that rule, so a bad one
 * surfaces during planning.
 */
#include "qz_dailies_node/analysis/sync_fixes.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <fnmatch.h>
#include <cmath>

namespace qz::node::sync_fixes {
namespace {

namespace fs = std::filesystem;
using base::ValueError;

// Stands in for a missing `to`. A day at 24 fps has 2,073,600 frames, so any start within a day
// lies far below it.
constexpr std::int64_t NO_UPPER_BOUND = 1'000'000'000'000;

// Timecode counts whole frames per second: 23.976 gives 24 and 29.97 gives 30. The size limit
// keeps the cast within 64 bits, since casting a NaN or an out-of-range real is undefined. Zero
// and negative rates pass here; frames_to_tc refuses them itself.
std::optional<std::int64_t> nominal_rate(double fps) {
    if (!std::isfinite(fps) || std::fabs(fps) > 1e12) return std::nullopt;
    return static_cast<std::int64_t>(std::nearbyint(fps));
}

// A JSON value read as a whole number the way the corrections file is written by hand: null
// and false are 0, true is 1, a real is cut towards zero, a text must be a whole number.
std::int64_t as_int(const Json& value, std::string_view what) {
    if (value.is_null()) return 0;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // The limit lies just under 2^63, so the cast cannot leave the range. 2.9 gives 2 and -2.9
        // gives -2.
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    } else if (value.is_string()) {
        if (const auto n = base::parse_int(value.get<std::string>())) return *n;
    }
    // Lists, objects, texts that are no whole number and reals that are not finite or too large
    // end here; `what` names the offending key.
    throw ValueError(fmt::format("{} no es un número entero: {}", what, base::dump_json(value)));
}

// Patterns as written: a text is one pattern, a list gives each entry (texts as they are,
// other values in their JSON form).
std::vector<std::string> patterns_of(const Json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& item : value)
            out.push_back(item.is_string() ? item.get<std::string>() : base::dump_json(item));
    }
    // A value that is neither text nor list gives no patterns and therefore matches nothing.
    return out;
}

// A rule's `wav` or `clips` counts only when it holds something: an empty text or list must not
// turn into the pattern that matches every name.
bool is_empty(const Json& value) {
    if (value.is_string()) return value.get<std::string>().empty();
    return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}

bool any_matches(std::string_view name, const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
        if (name_matches(name, p)) return true;
    return false;
}

// A `from` / `to` bound: absent, null or empty means none.
std::optional<std::string> bound_of(const Json& rule, const char* key) {
    const Json* v = base::find_member(rule, key);
    if (!v) return std::nullopt;
    if (v->is_string()) {
        if (v->get<std::string>().empty()) return std::nullopt;
        return v->get<std::string>();
    }
    return base::dump_json(*v);  // tc_to_frames refuses it with its own message
}

// Frames the two extents share: 0 when they only touch, negative when they lie apart. Clip 100+100
// and WAV 150+250 give min(200, 400) - max(100, 150) = 50.
std::int64_t overlap(Extent a, Extent b) {
    return std::min(a.start + a.frames, b.start + b.frames) - std::max(a.start, b.start);
}

}  // namespace

// 01:00:00:12 at 24 fps becomes 60 minutes, 3600 seconds, 86400 frames, and with the last field
// 86412.
std::int64_t tc_to_frames(std::string_view tc, double fps) {
    const auto invalid = [&] {
        return ValueError("timecode must be four whole numbers HH:MM:SS:FF: " + base::quote_literal(tc));
    };
    std::vector<std::int64_t> fields;
    std::string_view rest = tc;
    while (true) {
        // Without a further separator `sep` is npos, so the substr below takes the whole rest as
        // the last field.
        const auto sep = rest.find_first_of(":;");
        const auto value = base::parse_int(rest.substr(0, sep));
        if (!value) throw invalid();
        fields.push_back(*value);
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    if (fields.size() != 4) throw invalid();
    const auto base_rate = nominal_rate(fps);
    if (!base_rate) throw ValueError("frame rate is not a number: " + base::format_general(fps));
    std::int64_t n = 0;
    // The chain stops at the first step that overflows. Plain signed arithmetic would be undefined
    // there, and the fields may be arbitrarily large.
    if (__builtin_mul_overflow(fields[0], 60, &n) || __builtin_add_overflow(n, fields[1], &n) ||
        __builtin_mul_overflow(n, 60, &n) || __builtin_add_overflow(n, fields[2], &n) ||
        __builtin_mul_overflow(n, *base_rate, &n) || __builtin_add_overflow(n, fields[3], &n))
        throw invalid();
    return n;
}

std::string frames_to_tc(std::int64_t frames, double fps) {
    const auto base_rate = nominal_rate(fps);
    if (!base_rate || *base_rate <= 0 || *base_rate > 1'000'000)
        throw ValueError("frame rate must round to a positive whole number: " + base::format_general(fps));
    // The rate limit above keeps this product at 86.4 billion or less.
    const std::int64_t day = 86400 * *base_rate;
    std::int64_t n = frames % day;
    // The remainder keeps the sign of the count: -1 at 24 fps stays -1, and adding a day gives
    // 2073599, the last frame before midnight.
    if (n < 0) n += day;
    const std::int64_t ff = n % *base_rate;
    const std::int64_t s = n / *base_rate;
    return fmt::format("{:02d}:{:02d}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60, ff);
}

// 00:00:00:05 moved by -10 at 24 fps is frame -5, which frames_to_tc shows as 23:59:59:19.
std::string shift_tc(std::string_view tc, std::int64_t frames, double fps) {
    std::int64_t n = 0;
    if (__builtin_add_overflow(tc_to_frames(tc, fps), frames, &n))
        throw ValueError("timecode shift overflows: " + base::quote_literal(tc));
    return frames_to_tc(n, fps);
}

bool name_matches(std::string_view name, std::string_view pattern) {
    const std::string n = base::ascii_lower(name);
    const std::string p = base::ascii_lower(pattern);
    // FNM_NOESCAPE: a backslash in a name pattern is a plain character, as in the rules the
    // operators write. No FNM_PATHNAME / FNM_PERIOD: "*" matches any character.
    if (::fnmatch(p.c_str(), n.c_str(), FNM_NOESCAPE) == 0) return true;
    // The prefix is compared literally, so wildcards left inside it have no special meaning here.
    // A pattern without an asterisk still matches longer names: A_1 also takes A_10.
    std::string_view prefix = p;
    while (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
    return n.starts_with(prefix);
}

SyncFixes SyncFixes::load(const std::optional<fs::path>& path) {
    SyncFixes out;
    std::error_code ec;
    // The error_code form reports a failed file check as false instead of throwing, so that case
    // gives no corrections too.
    if (!path || !fs::is_regular_file(*path, ec)) return out;
    const auto fail = [&](std::string_view why) {
        return base::Error(fmt::format("sync_offsets.json inválido ({}): {}", path->string(), why));
    };
    Json data;
    try {
        data = base::read_json_file(*path);
    } catch (const std::exception& e) {
        throw fail(e.what());
    }
    if (!data.is_object()) throw fail("no es un objeto JSON");
    try {
        if (const Json* d = base::find_member(data, "default")) out.default_ = as_int(*d, "default");
    } catch (const std::exception& e) {
        throw fail(e.what());
    }
    // A `rules` value that is not a list, and list entries that are not objects, are skipped
    // without an error.
    if (const Json* rules = base::find_member(data, "rules"); rules && rules->is_array())
        for (const auto& r : *rules)
            if (r.is_object()) out.rules.push_back(r);
    if (const Json* mute = base::find_member(data, "mute")) out.mute = patterns_of(*mute);
    return out;
}

bool SyncFixes::active() const {
    // Rules count by their presence, not their effect: a single rule with 0 frames makes this
    // true.
    return default_ != 0 || !rules.empty() || !mute.empty();
}

bool SyncFixes::muted(std::string_view clip) const {
    return any_matches(clip, mute);
}

// Within a rule the conditions are alternatives, not a conjunction: one with both `wav` and `from`
// applies when either fits. A rule with none of them never applies.
std::int64_t SyncFixes::offset_for(std::string_view wav, std::int64_t start, double fps,
                                   const std::optional<std::vector<std::string>>& clips) const {
    for (const auto& rule : rules) {
        const Json* f = base::find_member(rule, "frames");
        // Read before any condition is tested, so a bad `frames` throws even if this rule would
        // not have matched.
        const std::int64_t frames = f ? as_int(*f, "frames") : 0;
        if (const Json* w = base::find_member(rule, "wav"); w && !is_empty(*w))
            if (any_matches(wav, patterns_of(*w))) return frames;
        if (const Json* c = base::find_member(rule, "clips"); c && !is_empty(*c) && clips) {
            const auto patterns = patterns_of(*c);
            for (const auto& clip : *clips)
                if (any_matches(clip, patterns)) return frames;
        }
        // Bounds are converted only after the name and clip tests have failed, so a malformed one
        // stays unnoticed while those match.
        const auto from = bound_of(rule, "from");
        const auto to = bound_of(rule, "to");
        if (from || to) {
            const std::int64_t lo = from ? tc_to_frames(*from, fps) : 0;
            const std::int64_t hi = to ? tc_to_frames(*to, fps) : NO_UPPER_BOUND;
            // Both ends are included. A rule with only `to` starts at 0 and so skips a negative
            // start; a `from` later than `to` matches nothing.
            if (lo <= start && start <= hi) return frames;
        }
    }
    return default_;
}

Json SyncState::to_json() const {
    return Json{{"offset", offset}, {"mute", mute}};
}

std::optional<std::string> wav_for_clip(Extent clip, const Extents& wavs) {
    std::optional<std::string> best;
    std::int64_t best_overlap = 0;
    for (const auto& [name, wav] : wavs) {
        const std::int64_t o = overlap(clip, wav);
        // Starting from 0 with a strict comparison drops extents that merely touch and keeps the
        // earlier WAV when two share equally many frames.
        if (o > best_overlap) {
            best_overlap = o;
            best = name;
        }
    }
    return best;
}

Plan plan(const SyncFixes& fixes, const Extents& clips, const Extents& wavs, double fps) {
    base::OrderedMap<std::string> wav_of;
    base::OrderedMap<std::vector<std::string>> covered;
    for (const auto& [clip, extent] : clips) {
        if (auto wav = wav_for_clip(extent, wavs)) {
            covered[*wav].push_back(clip);
            wav_of.set(clip, *wav);
        }
    }
    Plan out;
    // Holds zeros as well, unlike out.offsets, so a clip whose WAV a rule keeps at 0 gets 0 and
    // not the default.
    base::OrderedMap<std::int64_t> offset_of;
    for (const auto& [wav, extent] : wavs) {
        std::optional<std::vector<std::string>> its_clips;
        // A WAV that covers no clip passes nullopt, which makes offset_for pass over the `clips`
        // conditions.
        if (const auto* c = covered.find(wav)) its_clips = *c;
        const std::int64_t offset = fixes.offset_for(wav, extent.start, fps, its_clips);
        offset_of.set(wav, offset);
        if (offset != 0) out.offsets.set(wav, offset);
    }
    for (const auto& [clip, extent] : clips) {
        const auto* wav = wav_of.find(clip);
        // at() finds its entry because wav_of holds only names taken from `wavs`, and the loop
        // above stored an offset for each of them.
        out.desired.set(clip, SyncState{wav ? offset_of.at(*wav) : fixes.default_, fixes.muted(clip)});
    }
    return out;
}

Json load_applied(const fs::path& path) {
    try {
        Json data = base::read_json_file(path);
        if (data.is_object()) return data;
    } catch (const std::exception&) {
        // A missing or damaged record only means every clip counts as rendered without
        // corrections, so the resume re-renders more, never less.
    }
    return Json::object();
}

void save_applied(const fs::path& path, const Json& states) {
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw base::Error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    }
    base::write_json_atomic(path, states, {.indent = 2, .sort_keys = true});
}

}  // namespace qz::node::sync_fixes
