/*
 * Checks a shooting day's camera clips against the sound recorder's WAVs, to tell which clips have
 * sound at the same timecode and to suggest likely pairs for the rest. Paths go through ffprobe
 * behind a process-wide cache, the trimmed JSON becomes clip and WAV records, and those records go
 * through the coverage check and then the pairing. The order matters: the clips are read first
 * because their rates set the day's rate, and the WAVs are then counted in that rate. A clip's
 * start and length stay in its own rate and are converted wherever they meet a WAV. Leftover clips
 * and WAVs are paired by camera clock first, and by order only when the clock gives no pair.
 */
#include "qz_dailies_node/analysis/precheck.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/parallel.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/audio_check.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/wav_date.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <future>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>

namespace qz::node::precheck {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::ValueError;
using i18n::tr;

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

std::optional<std::int64_t> nominal_rate(double fps) {
    // The range test keeps the cast below defined, since converting nan or an oversized double to
    // an integer is undefined. In the default rounding mode 23.976 gives 24 and 29.97 gives 30, so
    // a rate and its slowed-down twin share one nominal rate.
    if (!std::isfinite(fps) || std::fabs(fps) > 1e12) return std::nullopt;
    return static_cast<std::int64_t>(std::nearbyint(fps));
}

// Half to even, with what cannot be a frame count (nan, out of range) as 0.
std::int64_t round_frames(double value) {
    // The limit lies just under the largest 64-bit integer, about 9.223e18, so the cast cannot
    // overflow.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(std::nearbyint(value));
}

// ---------------------------------------------------------------------------------------------
// ffprobe and its answers
// ---------------------------------------------------------------------------------------------

fs::path resolve_prober(const std::optional<fs::path>& ffprobe) {
    // A path given by the caller goes through the same lookup as the plain program name, and a
    // failed lookup throws before any file is touched.
    const auto found = base::find_program(ffprobe ? ffprobe->string() : std::string("ffprobe"));
    if (!found) throw Error("ffprobe no está disponible");
    return *found;
}

// The members of an object named in `keys` (those present), the object itself left out when
// none is.
Json pick(const Json& object, std::initializer_list<const char*> keys) {
    Json out = Json::object();
    for (const char* k : keys)
        if (const auto it = object.find(k); it != object.end()) out[k] = *it;
    return out;
}

// Only what the probes read, so a day of thousands of kept answers stays small.
Json essentials(const Json& data) {
    // Comes out empty when the answer has neither a format object nor a streams array. probe_sound
    // and run_precheck rely on that emptiness to tell a file that ffprobe could not describe from
    // one that merely lacks tags.
    Json out = Json::object();
    if (const auto f = data.find("format"); f != data.end() && f->is_object()) {
        Json format = pick(*f, {"duration"});
        if (const auto t = f->find("tags"); t != f->end() && t->is_object())
            format["tags"] = pick(*t, {"timecode", "time_reference", "comment"});
        out["format"] = std::move(format);
    }
    if (const auto s = data.find("streams"); s != data.end() && s->is_array()) {
        Json streams = Json::array();
        for (const auto& stream : *s) {
            // Skipping what is not an object lets the readers further down call find on a kept
            // stream without checking its type again.
            if (!stream.is_object()) continue;
            Json kept = pick(stream, {"codec_type", "r_frame_rate", "sample_rate"});
            if (const auto t = stream.find("tags"); t != stream.end() && t->is_object())
                kept["tags"] = pick(*t, {"timecode"});
            streams.push_back(std::move(kept));
        }
        out["streams"] = std::move(streams);
    }
    return out;
}

// Two kinds of failure are kept apart here: a timeout throws, while output that is not a JSON
// object gives an empty object. The first is not cached, the second is a lasting answer for that
// version of the file.
Json run_ffprobe(const fs::path& prober, const fs::path& path) {
    // "file:" and an absolute path: a name like "-i" or "concat:a|b" stays a file name.
    const std::string target = "file:" + fs::absolute(path).lexically_normal().string();
    const auto r = base::run_process(
        {prober.string(), "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", target},
        {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_TIMEOUT)});
    // Thrown outside the try block below, which would otherwise swallow it and turn a slow disk
    // into a file with nothing to tell.
    if (r.timed_out) throw Error(fmt::format("ffprobe no respondió en {} s: {}", PROBE_TIMEOUT.count(), path.string()));
    try {
        const Json data = base::parse_json(r.out);
        if (data.is_object()) return essentials(data);
    } catch (const std::exception&) {
        // Not media, or a prober that printed something else: the file has nothing to tell.
    }
    return Json::object();
}

// What ffprobe said, kept by prober, path, size, modification time and inode, so probing the
// same unchanged file again (the pre-check, then the callers that need the records) costs one
// run. A file probed by two threads at once runs once: the second waits for the first.
class ProbeCache {
public:
    // Entries leave in the order they were added; a hit does not renew an entry.
    static constexpr std::size_t CAPACITY = 20'000;

    // The first caller for a key puts a shared future in the map and then runs ffprobe itself;
    // callers who find that future wait on it. The promise must therefore be settled on both the
    // success and the failure path, or the waiting threads would not get the real outcome.
    Json get(const fs::path& prober, const fs::path& path) {
        const auto key = key_of(prober, path);
        // Without a stat there is no size or time to notice a change by, so the answer is fetched
        // but not kept.
        if (!key) return run_ffprobe(prober, path);
        std::promise<Json> promise;
        std::shared_future<Json> answer;
        bool mine = false;
        {
            // The lock covers the lookup and the insertion, not the ffprobe run. Held during the
            // run, it would make the parallel probes of different files wait for one another.
            std::lock_guard lock(mutex_);
            if (const auto it = entries_.find(*key); it != entries_.end()) {
                answer = it->second;
            } else {
                answer = promise.get_future().share();
                entries_.emplace(*key, answer);
                order_.push_back(*key);
                // Dropping an entry whose probe is still running does no harm to its waiters: they
                // hold their own copy of the shared future.
                while (order_.size() > CAPACITY) {
                    entries_.erase(order_.front());
                    order_.pop_front();
                }
                mine = true;
            }
        }
        // Blocks until the running probe is done, and rethrows its exception if it failed.
        if (!mine) return answer.get();
        try {
            Json data = run_ffprobe(prober, path);
            promise.set_value(data);
            return data;
        } catch (...) {
            {
                // A failed run is not kept: the next call tries again.
                std::lock_guard lock(mutex_);
                // Erased before the promise is settled, so a waiter that wakes with the error and
                // tries again does not find the same failed future.
                entries_.erase(*key);
            }
            // Passes the error to the waiting threads; the rethrow below gives it to the caller
            // that ran the probe.
            promise.set_exception(std::current_exception());
            throw;
        }
    }

    void clear() {
        // Threads already waiting on an answer still receive it through their own shared future.
        std::lock_guard lock(mutex_);
        entries_.clear();
        order_.clear();
    }

private:
    // The path is made absolute and normalised, so "a/../b.wav" and "b.wav" share one key. stat
    // follows symbolic links, so size, time and inode are those of the target, and replacing the
    // target changes the key.
    static std::optional<std::string> key_of(const fs::path& prober, const fs::path& path) {
        struct stat st {};
        const fs::path absolute = fs::absolute(path).lexically_normal();
        if (::stat(absolute.c_str(), &st) != 0) return std::nullopt;
        return fmt::format("{}\n{}\n{}\n{}.{:09d}\n{}:{}", prober.string(), absolute.string(),
                           static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                           static_cast<long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_dev),
                           static_cast<unsigned long long>(st.st_ino));
    }

    std::mutex mutex_;
    // Holds finished answers and running probes alike; the future hides the difference from the
    // callers.
    std::map<std::string, std::shared_future<Json>> entries_;
    std::deque<std::string> order_;
};

// The static local is built on first use, and C++ guarantees that this happens once even when
// several threads arrive together.
ProbeCache& probe_cache() {
    static ProbeCache cache;
    return cache;
}

// Returns a shared empty object instead of failing, so lookups such as format, then tags, can be
// nested without checks between them. The reference points into the parent and must not outlive
// it.
const Json& member_object(const Json& parent, const char* key) {
    static const Json empty = Json::object();
    if (!parent.is_object()) return empty;
    const auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? *it : empty;
}

// The pointers refer into data itself, so data has to outlive the list and stay unmodified while
// it is used.
std::vector<const Json*> streams_of(const Json& data) {
    std::vector<const Json*> out;
    if (const auto it = data.find("streams"); it != data.end() && it->is_array())
        for (const auto& s : *it)
            if (s.is_object()) out.push_back(&s);
    return out;
}

// A text member; numbers are taken in their JSON form, anything else counts as absent.
std::string text_member(const Json& object, const char* key) {
    // An empty string stands for a missing member, and the callers test for that. A sample rate
    // written as the number 48000 comes back as the text "48000", so both forms take the same
    // parsing path.
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return base::dump_json(*it);
    return {};
}

// Seconds from the container's format section. A missing, unreadable or infinite duration becomes
// 0, which later gives a record of 0 frames instead of an error.
double duration_of(const Json& data) {
    const auto d = base::parse_real(text_member(member_object(data, "format"), "duration"));
    return d && std::isfinite(*d) ? *d : 0.0;
}

std::string file_name(const fs::path& path) {
    return path.filename().string();
}

// The start of a clip's timecode in frames since midnight. A drop-frame timecode (";" before the
// frames, at 29.97 or 59.94) leaves out frame numbers 0 and 1 (0 to 3 at 59.94) of every minute
// but each tenth, so it keeps to the clock the sound's time reference counts; read as non-drop
// the clip would lie 3.6 s later than its sound per hour of timecode. tc_to_frames stays the
// non-drop reading the display and the other readers of timecode use.
std::int64_t clip_start_frames(std::string_view tc, double rate) {
    // Errors in the text surface here as ValueError, before any drop-frame arithmetic;
    // clip_from_probe catches them.
    const std::int64_t n = tc_to_frames(tc, rate);
    const auto base = nominal_rate(rate);
    const auto last = tc.find_last_of(":;");
    // Exact 30 or 60 fps is not treated as drop-frame even with a semicolon, because a true whole
    // rate already keeps to the clock.
    const bool drop = last != std::string_view::npos && tc[last] == ';' && (base == 30 || base == 60) &&
                      rate != static_cast<double>(*base);
    if (!drop) return n;
    // Integer division in C++ cuts toward zero, so -1 / 10 is 0; this rounds down and gives -1,
    // which keeps the minute count even if the frame number is negative.
    const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
    const std::int64_t minutes = floor_div(n, 60 * *base);
    // For 01:00:00;00 at 29.97, n is 108000 and minutes is 60. Six of those are tenth minutes, so
    // 54 minutes lose 30 / 15 = 2 numbers each, 108 in total, leaving 107892 frames, which last
    // 3600 s at 29.97. At 59.94 the factor is 60 / 15 = 4.
    return n - *base / 15 * (minutes - floor_div(minutes, 10));
}

// Carries the record together with a complaint about its timecode tag. run_precheck adds the
// complaint to its warnings, while probe_clip returns the record alone.
struct ProbedClip {
    ClipInfo info;
    std::optional<std::string> warning;
};

// The rate has to be settled before the timecode is counted, since the start and the length are
// both expressed in it.
ProbedClip clip_from_probe(const fs::path& path, const Json& data, double fps_default) {
    ProbedClip out;
    ClipInfo& c = out.info;
    c.name = path.stem().string();
    c.path = path.string();

    std::string tc = text_member(member_object(member_object(data, "format"), "tags"), "timecode");
    const auto streams = streams_of(data);
    // The container's own tag wins; otherwise the first stream with a non-empty timecode is used,
    // whatever kind of stream it is.
    if (tc.empty()) {
        for (const Json* s : streams) {
            tc = text_member(member_object(*s, "tags"), "timecode");
            if (!tc.empty()) break;
        }
    }
    // The default holds until a video stream gives a usable fraction, and with several such
    // streams the last one counts. "30000/1001" gives 29.97; "0/0" is passed over because of its
    // zero denominator.
    double rate = fps_default;
    for (const Json* s : streams) {
        if (text_member(*s, "codec_type") != "video") continue;
        const std::string r = text_member(*s, "r_frame_rate");
        const auto slash = r.find('/');
        if (slash == std::string::npos) continue;
        const auto num = base::parse_real(std::string_view(r).substr(0, slash));
        const auto den = base::parse_real(std::string_view(r).substr(slash + 1));
        if (!num || !den || *den == 0) continue;
        const double q = *num / *den;
        // A quotient of 1 or less is ignored, so "1/1" leaves the rate as it was.
        if (std::isfinite(q) && q > 1) rate = q;
    }
    c.fps = rate;
    if (!tc.empty()) {
        try {
            c.start = clip_start_frames(tc, rate);
        } catch (const ValueError&) {
            // One camera with a damaged tag must not stop the whole day's check.
            c.start = 0;
            out.warning = tr("{name}: el timecode {tc} no se puede leer; se toma como si no tuviera timecode.",
                             "{name}: the timecode {tc} cannot be read; taken as if it had none.",
                             {{"name", file_name(path)}, {"tc", base::quote_literal(tc)}});
        }
    }
    // Counted at the clip's own real rate, not the day's: 10 s at 23.976 is 239.76, so 240 frames.
    c.frames = round_frames(duration_of(data) * rate);
    c.clock = clock_of(c.name);
    return out;
}

struct ProbedWav {
    WavInfo info;
    std::optional<std::string> warning;
};

// The fps passed in is the scale on which start and length are counted. It should be the same for
// all WAVs that are compared, which is why run_precheck works out the day's rate first.
ProbedWav wav_from_probe(const fs::path& path, const Json& data, double fps) {
    ProbedWav out;
    WavInfo& w = out.info;
    w.name = file_name(path);
    w.path = path.string();

    // A rate of 0 or one that cannot be read would divide by zero: such files count as 48 kHz.
    double sample_rate = 48000;
    for (const Json* s : streams_of(data)) {
        if (text_member(*s, "codec_type") != "audio") continue;
        // A stream without a sample rate leaves the value alone, while one with an unreadable rate
        // sets it back to 48 kHz.
        const std::string sr = text_member(*s, "sample_rate");
        if (sr.empty()) continue;
        const auto v = base::parse_real(sr);
        sample_rate = v && std::isfinite(*v) && *v > 0 ? *v : 48000;
    }
    const Json& tags = member_object(member_object(data, "format"), "tags");
    std::int64_t time_reference = 0;
    if (const std::string tr_text = text_member(tags, "time_reference"); !tr_text.empty()) {
        // An unreadable reference leaves the start at 0 and adds a warning; a missing one also
        // gives 0, but silently.
        if (const auto v = base::parse_int(tr_text)) {
            time_reference = *v;
        } else {
            out.warning =
                fmt::format("{}: la referencia de tiempo {} no se puede leer; se toma como si no tuviera timecode.",
                            file_name(path), base::quote_literal(tr_text));
        }
    }
    // Scene and take are read from comment lines of the form "sSCENE=12A" and "sTAKE=3"; 7 and 6
    // are the lengths of those prefixes. If a key is repeated, the last line wins.
    for (const auto& line : base::split_lines(text_member(tags, "comment"))) {
        if (line.starts_with("sSCENE="))
            w.scene = base::trim(std::string_view(line).substr(7));
        else if (line.starts_with("sTAKE="))
            w.take = base::trim(std::string_view(line).substr(6));
    }
    // The time reference counts samples since midnight. 172800000 samples at 48000 Hz are 3600 s,
    // which at 25 fps puts the start at frame 90000.
    w.start = round_frames(static_cast<double>(time_reference) / sample_rate * fps);
    w.frames = round_frames(duration_of(data) * fps);
    return out;
}

// The day's rate: the nominal rate most clips share (ties: the group met first, i.e. the first
// clip's), given as the real rate of the first clip of that group. One high-speed clip sorted
// first must not set the rate every WAV is measured in.
double day_rate_of(const std::vector<ClipInfo>& clips, double fps) {
    // With no clips there is nothing to vote, so the caller's rate stands.
    if (clips.empty()) return fps;
    struct Group {
        std::optional<std::int64_t> nominal;
        std::size_t count = 0;
        double first = 0;
    };
    // A vector and not a map, so the groups stay in the order they were met, which the tie rule
    // depends on.
    std::vector<Group> groups;
    for (const auto& c : clips) {
        const auto nominal = nominal_rate(c.fps);
        // Clips at 23.976 and 24 fall into one group, since both have nominal rate 24. Rates
        // without a nominal value also compare equal and form a group of their own.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.nominal == nominal; });
        if (it == groups.end()) it = groups.insert(groups.end(), Group{nominal, 0, c.fps});
        ++it->count;
    }
    // Starting from the first group and replacing it only on a strictly larger count leaves a tie
    // with the group met first. Rates of 50, 23.976 and 23.976 give 23.976.
    const Group* best = &groups.front();
    for (const auto& g : groups)
        if (g.count > best->count) best = &g;
    // A first rate of 0 could not be divided by later, so the caller's rate is used instead.
    return best->first == 0 ? fps : best->first;
}

// ---------------------------------------------------------------------------------------------
// Pairing
// ---------------------------------------------------------------------------------------------

// The clip's own rate: its start and frames were counted in it.
double rate_of(const ClipInfo& clip, double fps) {
    // A missing rate (0 or below, and also nan, for which the comparison is false) falls back to
    // the day's.
    return clip.fps > 0 ? clip.fps : fps;
}

// A count of the clip's frames in the day's, where the WAVs, the coverage and the pairs are
// counted. A timecode names the same moment at every rate, so frames at another nominal rate
// scale by the ratio of the nominal rates (100 frames of a 50 fps clip are 50 of a 25 fps day);
// at the day's nominal rate they are the day's frames as they are.
double in_day_frames(double frames, const ClipInfo& clip, double fps) {
    const auto own = nominal_rate(rate_of(clip, fps)), day = nominal_rate(fps);
    // Frames pass through unchanged when either nominal rate is unusable, which also avoids a
    // division by zero. A 23.976 clip on a 24 fps day is unchanged too, as both are nominally 24.
    if (!own || !day || *own <= 0 || *day <= 0 || *own == *day) return frames;
    return frames * static_cast<double>(*day) / static_cast<double>(*own);
}

double start_in_day_frames(const ClipInfo& clip, double fps) {
    return in_day_frames(static_cast<double>(clip.start), clip, fps);
}

// The clip on the day's timecode line, beside the WAVs.
audio_check::Span day_span(const ClipInfo& clip, double fps) {
    // Start and end are converted separately and then subtracted, so a clip that ends where the
    // next begins still touches it after rounding. At 50 fps on a 25 fps day, start 101 and 101
    // frames give 50 (50.5 to even) and end 202 gives 101, a length of 51. Rounding the length
    // alone would give 50 and open a gap.
    const std::int64_t start = round_frames(start_in_day_frames(clip, fps));
    // A negative length counts as 0. The sum is taken in double, so large values cannot overflow
    // an integer.
    const double end = static_cast<double>(clip.start) + static_cast<double>(std::max<std::int64_t>(clip.frames, 0));
    return {clip.name, start, round_frames(in_day_frames(end, clip, fps)) - start};
}

// The clips' starts in the day's frames, for ordering them beside the WAVs.
std::vector<std::int64_t> day_starts(const std::vector<ClipInfo>& clips, double fps) {
    // The result keeps the order of clips, so position i belongs to clip i and the indexes from
    // by_start can be used on both.
    std::vector<std::int64_t> out;
    for (const auto& c : clips) out.push_back(round_frames(start_in_day_frames(c, fps)));
    return out;
}

// Compares seconds, since the two lengths are counted in different rates: 500 frames at 50 fps and
// 250 at 25 fps are both 10 s. Written as !(x > 0), the guard also rejects nan.
bool lengths_compatible(const ClipInfo& clip, const WavInfo& wav, double fps) {
    const double rate = rate_of(clip, fps);
    if (!(rate > 0) || !(fps > 0)) return false;
    const double clip_s = static_cast<double>(clip.frames) / rate;
    const double wav_s = static_cast<double>(wav.frames) / fps;
    // Both limits are inclusive, and they are separate constants because a WAV may fall short of
    // the clip by a different margin than it may exceed it.
    return wav_s >= clip_s - WAV_SHORTER_MAX_S && wav_s <= clip_s + WAV_LONGER_MAX_S;
}

// Returns positions instead of sorted values, so the caller can reach the records behind them. The
// stable sort keeps equal starts in list order, which makes the pairing repeatable.
std::vector<std::size_t> by_start(const std::vector<std::int64_t>& starts) {
    std::vector<std::size_t> order(starts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });
    return order;
}

// The list must not be empty, because front and back are undefined on an empty vector; analyze
// checks this before calling.
std::string joined_first_last(const std::vector<std::string>& names) {
    return names.front() + " … " + names.back();
}

// Starting from an explicit array makes an empty list appear as [] and not as null in the report.
Json list_of(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& n : names) out.push_back(n);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

Json ClipInfo::to_dict() const {
    // The start and frames written here are in the clip's own rate, so a reader needs the fps
    // beside them to turn them into time.
    Json out = Json::object();
    out["name"] = name;
    out["path"] = path;
    out["start"] = start;
    out["frames"] = frames;
    out["fps"] = fps;
    out["clock"] = clock ? Json(*clock) : Json(nullptr);
    return out;
}

Json WavInfo::to_dict() const {
    Json out = Json::object();
    out["name"] = name;
    out["path"] = path;
    out["start"] = start;
    out["frames"] = frames;
    out["scene"] = scene;
    out["take"] = take;
    return out;
}

// clip_start is in the clip's own frames, while wav_start and offset_estimate are in the day's.
// The first cannot be subtracted from the others when the nominal rates differ.
Json Pair::to_dict() const {
    Json out = Json::object();
    out["clip"] = clip;
    out["wav"] = wav;
    out["clip_start"] = clip_start;
    out["wav_start"] = wav_start;
    out["offset_estimate"] = offset_estimate;
    out["how"] = how;
    return out;
}

// Judged by timecode coverage alone. A likely pair does not make a day ok, since its clip stays in
// uncovered, and warnings do not count against it.
bool Precheck::ok() const {
    return uncovered.empty() && partial.empty() && wav_unused.empty();
}

bool Precheck::needs_slate_measure() const {
    return !pairs.empty();
}

// camera_tc_is_clock has three states: null means no clip had both a clock and a usable rate,
// which is not the same as false.
Json Precheck::as_dict() const {
    Json out = Json::object();
    out["fps"] = fps;
    out["clips"] = clips;
    out["wavs"] = wavs;
    out["full"] = list_of(full);
    out["partial"] = Json(partial);
    out["uncovered"] = list_of(uncovered);
    out["wav_unused"] = list_of(wav_unused);
    out["camera_tc_is_clock"] = camera_tc_is_clock ? Json(*camera_tc_is_clock) : Json(nullptr);
    out["tc_off_clock"] = list_of(tc_off_clock);
    Json p = Json::array();
    for (const auto& pair : pairs) p.push_back(pair.to_dict());
    out["pairs"] = std::move(p);
    out["unpaired_clips"] = list_of(unpaired_clips);
    out["unpaired_wavs"] = list_of(unpaired_wavs);
    out["warnings"] = list_of(warnings);
    out["needs_slate_measure"] = needs_slate_measure();
    out["ok"] = ok();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Clock and timecode
// ---------------------------------------------------------------------------------------------

std::optional<std::int64_t> clock_of(std::string_view name) {
    // The expression is compiled once and reused, as building a std::regex is slow.
    static const std::regex pattern(CLOCK_RE);
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(name.begin(), name.end(), m, pattern)) return std::nullopt;
    // Relies on the pattern's second group holding at least six digits: 143015 is read as 14, 30
    // and 15, which gives 50400 + 1800 + 15 = 52215 seconds.
    const std::string hms = m[2].str();
    const int h = std::stoi(hms.substr(0, 2)), mi = std::stoi(hms.substr(2, 2)), s = std::stoi(hms.substr(4, 2));
    // Digits that cannot be a time of day mean the name has no clock. The search stops at the
    // first match, so later digits in the name are not tried.
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    return h * 3600 + mi * 60 + s;
}

std::int64_t tc_to_frames(std::string_view tc, double fps) {
    // Reads the text as non-drop, with ":" and ";" treated alike; clip_start_frames makes the
    // drop-frame correction on top of this count.
    const auto invalid = [&] { return ValueError("timecode must be HH:MM:SS:FF: " + base::quote_literal(tc)); };
    std::vector<std::int64_t> fields;
    std::string_view rest = tc;
    while (true) {
        // On the last field no separator is found, and substr with npos then takes the remainder,
        // after which the loop ends.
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
    // Builds ((h * 60 + m) * 60 + s) * rate + f step by step, so 01:00:00:10 at 25 fps is 90010.
    // Signed overflow is undefined in C++, so the steps are checked and an absurdly large field
    // ends as the same ValueError as a malformed one.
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
    // The limit on the rate above keeps this product at or below 8.64e10, far inside 64 bits.
    const std::int64_t day = 86400 * *base_rate;
    // Wraps around midnight. The remainder of a negative number is negative in C++, hence the
    // correction below: -1 at 25 fps becomes 2159999, shown as 23:59:59:24.
    std::int64_t n = frames % day;
    if (n < 0) n += day;
    const std::int64_t s = n / *base_rate;
    return fmt::format("{:02d}:{:02d}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60, n % *base_rate);
}

// ---------------------------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------------------------

ClipInfo probe_clip(const fs::path& path, double fps_default, const std::optional<fs::path>& ffprobe) {
    // A damaged timecode is not reported here: the record simply starts at 0. Callers who need the
    // warning get it through run_precheck.
    const fs::path prober = resolve_prober(ffprobe);
    return clip_from_probe(path, probe_cache().get(prober, path), fps_default).info;
}

WavInfo probe_wav(const fs::path& path, double fps, const std::optional<fs::path>& ffprobe) {
    const fs::path prober = resolve_prober(ffprobe);
    return wav_from_probe(path, probe_cache().get(prober, path), fps).info;
}

std::optional<WavInfo> probe_sound(const fs::path& path, double fps, const std::optional<fs::path>& ffprobe) {
    const fs::path prober = resolve_prober(ffprobe);
    const Json data = probe_cache().get(prober, path);
    // Unlike probe_wav, which would return a record at start 0 with no length, this tells the
    // caller that ffprobe found nothing to describe.
    if (data.empty()) return std::nullopt;
    return wav_from_probe(path, data, fps).info;
}

std::string unreadable_sound(const fs::path& path) {
    return tr("{name}: no se puede leer como sonido; queda fuera de la revisión.",
              "{name}: cannot be read as sound; left out of the pre-check.", {{"name", file_name(path)}});
}

void clear_probe_cache() {
    probe_cache().clear();
}

// ---------------------------------------------------------------------------------------------
// Analysis
// ---------------------------------------------------------------------------------------------

namespace detail {

// Assumes the camera clock and the recorder differ by one nearly constant amount over the day.
// Clips at clock 36000 and 36600 and WAVs at 3600 s and 4200 s give deltas 32400, 31800, 33000 and
// 32400; with a window under 600 s the value that repeats, 32400, becomes the centre. Pairs are
// then taken near that centre.
Pairing pair_by_clock(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs, double fps) {
    struct Candidate {
        double delta;
        std::size_t clip;
        std::size_t wav;
    };
    std::vector<Candidate> candidates;
    if (fps > 0) {
        for (std::size_t c = 0; c < clips.size(); ++c) {
            // A clip without a clock yields no candidate and so comes back among the unpaired.
            if (!clips[c].clock) continue;
            for (std::size_t w = 0; w < wavs.size(); ++w) {
                if (!lengths_compatible(clips[c], wavs[w], fps)) continue;
                const double delta = static_cast<double>(*clips[c].clock) - static_cast<double>(wavs[w].start) / fps;
                candidates.push_back({delta, c, w});
            }
        }
    }
    // Hands everything back unpaired, which lets analyze fall through to pairing by order. It also
    // guarantees that the front of the list exists below.
    if (candidates.empty()) return {{}, clips, wavs};

    // The centre: the delta with the most deltas within the window. Sorted, the deltas within
    // the window of one lie in one run (x - d only grows with x), found by two binary searches
    // with the very comparison |x - d| <= window uses, so ties fall as in a pairwise count.
    std::vector<double> sorted;
    sorted.reserve(candidates.size());
    for (const auto& c : candidates) sorted.push_back(c.delta);
    std::sort(sorted.begin(), sorted.end());
    double centre = candidates.front().delta;
    std::size_t best_count = 0;
    for (const auto& c : candidates) {
        const double d = c.delta;
        const auto lo =
            std::partition_point(sorted.begin(), sorted.end(), [&](double x) { return x - d < -PAIR_WINDOW_S; });
        const auto hi = std::partition_point(lo, sorted.end(), [&](double x) { return x - d <= PAIR_WINDOW_S; });
        const auto count = static_cast<std::size_t>(hi - lo);
        // The strict comparison leaves a tie with the candidate met first, in clip order and then
        // WAV order.
        if (count > best_count) {
            best_count = count;
            centre = d;
        }
    }

    // These pointers stay valid because candidates no longer grows from here on.
    std::vector<std::vector<const Candidate*>> of_clip(clips.size());
    for (const auto& c : candidates) of_clip[c.clip].push_back(&c);
    std::vector<bool> taken(wavs.size(), false), paired(clips.size(), false);
    Pairing out;
    // Greedy in order of start: a clip takes the free WAV nearest the centre, and a WAV once taken
    // is closed to later clips. Changing the order can therefore change the pairs.
    for (const std::size_t ci : by_start(day_starts(clips, fps))) {
        const Candidate* best = nullptr;
        for (const Candidate* c : of_clip[ci]) {
            if (taken[c->wav] || std::fabs(c->delta - centre) > PAIR_WINDOW_S) continue;
            // At equal distance the WAV that comes first in the list is kept.
            if (!best || std::fabs(c->delta - centre) < std::fabs(best->delta - centre)) best = c;
        }
        if (!best) continue;
        taken[best->wav] = true;
        paired[ci] = true;
        const ClipInfo& clip = clips[ci];
        const WavInfo& wav = wavs[best->wav];
        // (clock - centre) is the clip's start in the recorder's time, so the estimate is what
        // must be added to the WAV's frames to reach the clip's timecode. With clip start 0, clock
        // 36000, centre 32400 and 25 fps it is 0 - 3600 * 25 = -90000, and a WAV starting at 90010
        // lands at frame 10. Using the shared centre and not the pair's own delta keeps that
        // 10-frame difference.
        const double estimate = start_in_day_frames(clip, fps) - (static_cast<double>(*clip.clock) - centre) * fps;
        out.pairs.push_back({clip.name, wav.name, clip.start, wav.start, round_frames(estimate), "clock"});
    }
    // Leftovers are collected in the order of the input, not by start.
    for (std::size_t i = 0; i < clips.size(); ++i)
        if (!paired[i]) out.clips.push_back(clips[i]);
    for (std::size_t i = 0; i < wavs.size(); ++i)
        if (!taken[i]) out.wavs.push_back(wavs[i]);
    return out;
}

Pairing pair_by_order(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs, double fps) {
    // Pairing by position makes sense only when both sides have the same number of recordings; one
    // extra on either side would shift the pairs after it.
    if (clips.empty() || clips.size() != wavs.size()) return {{}, clips, wavs};
    std::vector<std::int64_t> wav_starts;
    for (const auto& w : wavs) wav_starts.push_back(w.start);
    const auto clip_order = by_start(day_starts(clips, fps));
    const auto wav_order = by_start(wav_starts);
    Pairing out;
    for (std::size_t i = 0; i < clip_order.size(); ++i) {
        const ClipInfo& clip = clips[clip_order[i]];
        const WavInfo& wav = wavs[wav_order[i]];
        // All or nothing: one pair with mismatched lengths suggests the sequence has slipped, so
        // the pairs built so far are thrown away too.
        if (!lengths_compatible(clip, wav, fps)) return {{}, clips, wavs};
        // With no clock to refine it, the offset assumes both recordings start together: a clip at
        // day frame 1000 and a WAV at 400 give 600.
        out.pairs.push_back({clip.name, wav.name, clip.start, wav.start,
                             round_frames(start_in_day_frames(clip, fps)) - wav.start, "order"});
    }
    return out;
}

}  // namespace detail

// Needs fps to be the rate in which the WAVs were counted. Coverage by timecode comes first, then
// the comparison of timecode with camera clock, and pairing is tried just for what coverage left
// over on both sides.
Precheck analyze(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs, double fps,
                 double tolerance_frames) {
    std::vector<audio_check::Span> clip_spans, wav_spans;
    for (const auto& c : clips) clip_spans.push_back(day_span(c, fps));
    for (const auto& w : wavs) wav_spans.push_back({w.name, w.start, w.frames});
    const Json cov = audio_check::coverage(clip_spans, wav_spans, tolerance_frames);

    Precheck p;
    p.fps = fps;
    p.clips = static_cast<std::int64_t>(clips.size());
    p.wavs = static_cast<std::int64_t>(wavs.size());
    for (const auto& n : cov["full"]) p.full.push_back(n.get<std::string>());
    for (const auto& e : cov["partial"]) p.partial.push_back(e);

    std::vector<double> diffs;
    // Both sides are in seconds: a start of 90000 at 25 fps is 3600 s, and against a clock of
    // 36000 the clip is 32400 s off. Clips without a clock or a usable rate have no say.
    for (const auto& c : clips) {
        const double rate = rate_of(c, fps);
        if (!c.clock || !(rate > 0)) continue;
        const double diff = std::fabs(static_cast<double>(c.start) / rate - static_cast<double>(*c.clock));
        diffs.push_back(diff);
        if (diff > TC_NOT_CLOCK_S) p.tc_off_clock.push_back(c.name);
    }
    if (!diffs.empty()) {
        std::sort(diffs.begin(), diffs.end());
        const std::size_t n = diffs.size();
        // The median keeps a few stray clips from deciding for the day: differences of 0, 1 and
        // 30000 s give 1. An even count averages the two middle values.
        const double median = n % 2 ? diffs[n / 2] : (diffs[n / 2 - 1] + diffs[n / 2]) / 2;
        p.camera_tc_is_clock = median <= TC_NOT_CLOCK_S;
    }

    // Coverage answers with names, so the records are found again by name; those sharing a name
    // are picked together. Walking the original lists keeps their order.
    std::set<std::string> none, unused_names;
    for (const auto& n : cov["none"]) none.insert(n.get<std::string>());
    for (const auto& n : cov["audio_unused"]) unused_names.insert(n.get<std::string>());
    std::vector<ClipInfo> uncovered;
    std::vector<WavInfo> unused;
    for (const auto& c : clips)
        if (none.count(c.name)) uncovered.push_back(c);
    for (const auto& w : wavs)
        if (unused_names.count(w.name)) unused.push_back(w);
    for (const auto& c : uncovered) p.uncovered.push_back(c.name);
    for (const auto& w : unused) p.wav_unused.push_back(w.name);

    Pairing pairing = detail::pair_by_clock(uncovered, unused, fps);
    // Because one method replaces the other and they are not mixed, the pairs of one result share
    // the same how. The warning below reads it from the first pair alone.
    if (pairing.pairs.empty()) pairing = detail::pair_by_order(uncovered, unused, fps);
    p.pairs = std::move(pairing.pairs);
    for (const auto& c : pairing.clips) p.unpaired_clips.push_back(c.name);
    for (const auto& w : pairing.wavs) p.unpaired_wavs.push_back(w.name);

    if (wavs.empty())
        p.warnings.push_back(
            tr("La jornada no trae WAV del sonidista.", "The day brings no WAV from the sound mixer."));
    if (!p.tc_off_clock.empty()) {
        // Compared with the number of clips that could be measured, not with all clips, so a clip
        // without a clock does not prevent the whole-day message.
        if (p.tc_off_clock.size() == diffs.size()) {
            p.warnings.push_back(
                tr("El timecode de la cámara no es hora del día en toda la jornada (difiere del reloj de cámara): la "
                   "sincronía por timecode no va a funcionar.",
                   "The camera's timecode is not the time of day all through the day (it differs from the camera's "
                   "clock): sync by timecode will not work."));
        } else {
            p.warnings.push_back(
                tr("{n} clip(s) con timecode que no es hora del día ({clips}): jam perdido en parte de la jornada.",
                   "{n} clip(s) with a timecode that is not the time of day ({clips}): jam lost for part of the day.",
                   {{"n", p.tc_off_clock.size()}, {"clips", joined_first_last(p.tc_off_clock)}}));
        }
    }
    if (!p.pairs.empty()) {
        const bool by_clock = p.pairs.front().how == "clock";
        p.warnings.push_back(tr(
            "{n} clip(s) sin WAV por timecode tienen pareja probable por {how}: hay que medir la claqueta para "
            "sincronizarlos.",
            "{n} clip(s) without a WAV by timecode have a likely pair by {how}: the slate must be measured to sync "
            "them.",
            {{"n", p.pairs.size()}, {"how", by_clock ? tr("reloj de cámara", "camera clock") : tr("orden", "order")}}));
    }
    // On a day without WAVs the first warning already explains the missing sound, so this one is
    // left out.
    if (!p.unpaired_clips.empty() && !wavs.empty()) {
        p.warnings.push_back(
            tr("{n} clip(s) sin ningún WAV cerca: probablemente sin sonido directo (falso arranque, MOS, el sonidista "
               "no grabó).",
               "{n} clip(s) without any WAV near: likely without direct sound (false start, MOS, the sound mixer did "
               "not record).",
               {{"n", p.unpaired_clips.size()}}));
    }
    return p;
}

std::vector<std::string> describe(const Precheck& p) {
    std::vector<std::string> lines;
    lines.push_back(tr("Revisión previa: {clips} clips, {wavs} WAV", "Pre-check: {clips} clips, {wavs} WAV",
                       {{"clips", p.clips}, {"wavs", p.wavs}}));
    lines.push_back(
        tr("  por timecode: {full} con sonido completo, {partial} parcial(es), {none} sin sonido, "
           "{unused} WAV sin clip",
           "  by timecode: {full} with full sound, {partial} partial, {none} without sound, {unused} "
           "WAV without a clip",
           {{"full", p.full.size()},
            {"partial", p.partial.size()},
            {"none", p.uncovered.size()},
            {"unused", p.wav_unused.size()}}));
    // Adding the offset moves the WAV's start onto the clip's timecode line: 90010 with an offset
    // of -90000 is frame 10, shown as 00:00:00:10 at 25 fps. Sums below zero or past midnight wrap
    // in frames_to_tc.
    for (const auto& pair : p.pairs) {
        lines.push_back(tr("  pareja probable: {clip} ↔ {wav} (TC del WAV a {tc} ±1 s; medir claqueta)",
                           "  likely pair: {clip} ↔ {wav} (WAV TC at {tc} ±1 s; measure the slate)",
                           {{"clip", pair.clip},
                            {"wav", pair.wav},
                            {"tc", frames_to_tc(pair.wav_start + pair.offset_estimate, p.fps)}}));
    }
    for (const auto& c : p.unpaired_clips) lines.push_back(tr("  sin sonido: {c}", "  no sound: {c}", {{"c", c}}));
    for (const auto& w : p.unpaired_wavs)
        lines.push_back(tr("  WAV sin clip: {w}", "  WAV without a clip: {w}", {{"w", w}}));
    for (const auto& w : p.warnings) lines.push_back("  ⚠ " + w);
    if (p.ok()) lines.push_back(tr("  Todo cuadra por timecode.", "  Everything matches by timecode."));
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Discovery and the whole pre-check
// ---------------------------------------------------------------------------------------------

DayMedia discover_media(const std::vector<fs::path>& day_dirs) {
    const auto in = [](const std::vector<std::string>& list, const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    DayMedia out;
    for (const auto& root : day_dirs) {
        base::walk(root, {.follow_links = true, .skip_hidden = true}, [&](base::WalkFolder& f) {
            // Names are lowered before the comparison, so the entries of AUDIO_SKIP_DIRS have to
            // be in lower case to match; the same holds for the extension lists below.
            std::erase_if(f.folders,
                          [&](const std::string& name) { return in(AUDIO_SKIP_DIRS, base::ascii_lower(name)); });
            // Inside a folder ending in .rdc the .r3d files alone count as video, so other video
            // formats lying beside them do not become clips of their own.
            const bool red_folder = base::ascii_lower(f.path.string()).ends_with(".rdc");
            for (const auto& name : f.files) {
                const std::string ext = base::ascii_lower(base::split_ext(name).second);
                if (!in(VIDEO_EXT, ext) && !in(AUDIO_EXT, ext)) continue;
                // A FIFO or a device under a media name would hold up every reader: regular files
                // only, as ingest counts them.
                std::error_code ec;
                // The error_code form returns false instead of throwing, so an entry that vanishes
                // or cannot be examined is skipped and the walk goes on.
                if (!fs::is_regular_file(f.path / name, ec)) continue;
                if (in(VIDEO_EXT, ext)) {
                    if (!red_folder || ext == ".r3d") out.video.push_back(f.path / name);
                } else if (in(AUDIO_EXT, ext)) {
                    out.audio.push_back(f.path / name);
                }
            }
        });
    }
    // Runs once the walk is over, on the complete list of WAVs, and removes the matches by their
    // path text.
    const auto other_day = wav_date::other_day_wavs(out.audio);
    std::erase_if(out.audio, [&](const fs::path& p) { return other_day.contains(p.string()); });
    return out;
}

Precheck run_precheck(const std::vector<fs::path>& video, const std::vector<fs::path>& audio, double fps,
                      double tolerance_frames, const std::optional<fs::path>& ffprobe,
                      const std::optional<fs::path>& report_path, int workers) {
    // Looked up once, ahead of the other work, so a missing ffprobe fails at once and the same
    // program is used for the whole run.
    const fs::path prober = resolve_prober(ffprobe);
    // Video comes first and audio after it, so audio file i has its answer at video.size() + i in
    // probes. Each task writes its own slot of that vector, which therefore needs no lock.
    std::vector<fs::path> all = video;
    all.insert(all.end(), audio.begin(), audio.end());
    std::vector<std::optional<std::pair<std::uint64_t, std::int64_t>>> stamps;
    // Taken before the probes run and compared again afterwards, so that a WAV written to in the
    // meantime gives itself away.
    for (const auto& path : audio) stamps.push_back(wav_date::write_stamp(path));
    // WAVs are read at the day's rate, which needs every clip first; ffprobe itself does not
    // depend on it, so all files are probed in one go and read afterwards.
    std::vector<Json> probes(all.size());
    // The error thrown is the lowest failing file's, the one a probe of one file after the other
    // would meet first.
    base::parallel_for(all.size(), static_cast<std::size_t>(std::max(1, workers)),
                       [&](std::size_t i) { probes[i] = probe_cache().get(prober, all[i]); });

    std::vector<std::string> tag_warnings;
    std::vector<ClipInfo> clips;
    for (std::size_t i = 0; i < video.size(); ++i) {
        // A clip is kept even when its answer is empty: it then has start 0, no frames and the
        // default rate.
        auto probed = clip_from_probe(video[i], probes[i], fps);
        if (probed.warning) tag_warnings.push_back(std::move(*probed.warning));
        clips.push_back(std::move(probed.info));
    }
    // Must come after the loop over the clips and before the one over the WAVs, whose starts and
    // lengths are counted in this rate.
    const double day_fps = day_rate_of(clips, fps);
    std::vector<WavInfo> wavs;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // A file ffprobe cannot describe (cut short, not sound at all) has no start and no length
        // to pair: counted, it would stand for a recording at midnight of no length.
        if (probes[video.size() + i].empty()) {
            // Left out with a warning, so the file does not appear in the WAV count or among the
            // unused WAVs.
            tag_warnings.push_back(unreadable_sound(audio[i]));
            continue;
        }
        // A sound roll still being written is no sound of the day: named, and left out.
        if (!wav_date::header_matches_length(audio[i]) || wav_date::write_stamp(audio[i]) != stamps[i]) {
            tag_warnings.push_back(wav_date::incomplete_text(audio[i]));
            continue;
        }
        auto probed = wav_from_probe(audio[i], probes[video.size() + i], day_fps);
        if (probed.warning) tag_warnings.push_back(std::move(*probed.warning));
        wavs.push_back(std::move(probed.info));
    }
    Precheck result = analyze(clips, wavs, day_fps, tolerance_frames);
    // Added before the report is written, so the file on disk and the returned result carry the
    // same warnings.
    result.warnings.insert(result.warnings.end(), tag_warnings.begin(), tag_warnings.end());

    if (report_path) {
        const fs::path folder = report_path->parent_path();
        // A bare file name has no parent folder, and there is then nothing to create.
        if (!folder.empty()) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) throw Error(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
        }
        base::write_json_atomic(*report_path, result.as_dict(), {.indent = 1});
    }
    return result;
}

}  // namespace qz::node::precheck
