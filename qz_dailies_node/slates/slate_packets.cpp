// Slate packets: strips of tiles around the instant the clap says the sticks close, prepared for
// a whole day, the fine strip around a tapped frame, and the operator's taps turned into
// measures, rules, scene picks and roll corrections.

#include "qz_dailies_node/slates/slate.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <regex>

namespace qz::node::slate {

namespace fs = std::filesystem;
using base::Error;
using i18n::tr;

namespace {

// Under the default rounding mode a half goes to the even neighbour, so 2.5 gives 2 and 3.5 gives
// 4. Both the expected frame and the offset rule go through here, so they treat halves alike.
std::int64_t round_even(double x) {
    return static_cast<std::int64_t>(std::nearbyint(x));
}

// Gives an empty string for blank input; the early return matters because substr would throw on
// npos.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Deletes a folder only when it lies inside root and is not root itself, so a bad path cannot take
// the whole output folder with it. File system errors land in ec and are dropped: a leftover
// folder does not fail the caller.
void remove_scratch(const fs::path& root, const fs::path& dir) {
    std::error_code ec;
    if (base::is_within(root, dir) && fs::weakly_canonical(dir, ec) != fs::weakly_canonical(root, ec))
        fs::remove_all(dir, ec);
}

// Owns a temporary folder for one packet or strip. The destructor removes it on normal return,
// early return and exception alike, so whatever must outlive the call has to be written outside
// dir.
struct Scratch {
    fs::path root;
    fs::path dir;
    ~Scratch() { remove_scratch(root, dir); }
};

constexpr const char* OUTSIDE_THE_CLIP = "el instante previsto cae fuera del clip";

std::string invalid_clip(const std::string& name) {
    return fmt::format("nombre de clip inválido: '{}'", name);
}

// --- from_dict's readers ---

[[noreturn]] void bad_type(const std::string& key) {
    throw base::ValueError(fmt::format("tipo inválido para '{}' en el paquete", key));
}

std::string as_text(const Json& v, const std::string& key) {
    if (!v.is_string()) bad_type(key);
    return v.get<std::string>();
}
// Takes JSON integers as well as floats, but refuses infinities and NaN, which would otherwise
// spread through the frame arithmetic.
double as_real(const Json& v, const std::string& key) {
    if (!v.is_number()) bad_type(key);
    const double d = v.get<double>();
    if (!std::isfinite(d)) bad_type(key);
    return d;
}
// A float is refused even when it is whole: 12 passes, 12.0 does not.
std::int64_t as_int(const Json& v, const std::string& key) {
    if (!v.is_number_integer()) bad_type(key);
    return v.get<std::int64_t>();
}
bool as_bool(const Json& v, const std::string& key) {
    if (!v.is_boolean()) bad_type(key);
    return v.get<bool>();
}
// Runs one of the readers above over each element and takes the vector's element type from that
// reader's result. A bad element is reported under the key of the list, without its index.
template <typename F>
auto as_list(const Json& v, const std::string& key, F item) {
    if (!v.is_array()) bad_type(key);
    std::vector<decltype(item(v, key))> out;
    for (const auto& e : v) out.push_back(item(e, key));
    return out;
}

}  // namespace

// --- Packets -----------------------------------------------------------------------------------

std::optional<Box> box_from(const Json& value) {
    // Anything that is not four finite numbers gives no box rather than an exception, so a caller
    // that wants an error must check first, as from_dict does.
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    Box b{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number()) return std::nullopt;
        const double d = value[i].get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // Slight overshoot is pulled back to the 0 to 1 range: [-0.1, 0.2, 0.5, 0.9] becomes [0,
        // 0.2, 0.5, 0.9].
        b[i] = std::clamp(d, 0.0, 1.0);
    }
    // Tested after clamping on purpose: a box from 1.2 to 1.5 collapses to 1 to 1 and is dropped,
    // so a box that is returned has width and height above zero.
    if (!(b[0] < b[2] && b[1] < b[3])) return std::nullopt;
    return b;
}

// Counterpart of from_dict, which throws on keys it does not know: a field added here must be
// added there too. An absent guess or box is written as null, not left out.
Json SlatePacket::as_dict() const {
    Json out = Json::object();
    out["clip"] = clip;
    out["wav"] = wav;
    out["kind"] = kind;
    out["clap_t"] = clap_t;
    out["clap_frame_tc"] = clap_frame_tc;
    out["expected_frame"] = expected_frame;
    out["frames"] = frames;
    out["tiles"] = tiles;
    out["step"] = step;
    out["guess"] = guess ? Json(*guess) : Json(nullptr);
    out["guess_confidence"] = guess_confidence;
    out["slate_box"] = slate_box ? Json(*slate_box) : Json(nullptr);
    out["scene"] = scene;
    out["take"] = take;
    out["roll"] = roll;
    out["mos"] = mos;
    out["fps_written"] = fps_written;
    out["other_claps"] = other_claps;
    out["other_claps_frame_tc"] = other_claps_frame_tc;
    out["candidates"] = Json(candidates);
    out["status"] = measure_status_text(status);
    out["note"] = note;
    out["clip_path"] = clip_path;
    return out;
}

// Strict reader: a missing required key is a LookupError, while an unknown key or a wrong type is
// a ValueError. Optional keys that are absent keep the defaults of SlatePacket.
SlatePacket SlatePacket::from_dict(const Json& dict) {
    if (!dict.is_object()) throw base::ValueError("el paquete no es un objeto");
    static const std::vector<std::string> required = {"clip",           "wav",    "kind",  "clap_t", "clap_frame_tc",
                                                      "expected_frame", "frames", "tiles", "step"};
    // Checked before the loop, because the loop only visits keys that are present and would not
    // notice one that is missing.
    for (const auto& key : required)
        if (!dict.contains(key)) throw base::LookupError(fmt::format("falta '{}' en el paquete", key));
    SlatePacket p;
    for (const auto& [key, v] : dict.items()) {
        if (key == "clip")
            p.clip = as_text(v, key);
        else if (key == "wav")
            p.wav = as_text(v, key);
        else if (key == "kind")
            p.kind = as_text(v, key);
        else if (key == "clap_t")
            p.clap_t = as_real(v, key);
        else if (key == "clap_frame_tc")
            p.clap_frame_tc = as_real(v, key);
        else if (key == "expected_frame")
            p.expected_frame = as_int(v, key);
        else if (key == "frames")
            p.frames = as_list(v, key, as_int);
        else if (key == "tiles")
            p.tiles = as_list(v, key, as_text);
        else if (key == "step")
            p.step = as_int(v, key);
        else if (key == "guess")
            p.guess = v.is_null() ? std::nullopt : std::optional<std::int64_t>(as_int(v, key));
        else if (key == "guess_confidence")
            p.guess_confidence = as_real(v, key);
        else if (key == "slate_box") {
            if (!v.is_null()) {
                if (!v.is_array() || v.size() != 4) bad_type(key);
                // Called only for its exception: a non-number is an error here, while four good
                // numbers that form an empty box pass and leave slate_box unset through box_from.
                for (const auto& e : v) as_real(e, key);
                p.slate_box = box_from(v);
            }
        } else if (key == "scene")
            p.scene = as_text(v, key);
        else if (key == "take")
            p.take = as_text(v, key);
        else if (key == "roll")
            p.roll = as_text(v, key);
        else if (key == "mos")
            p.mos = as_bool(v, key);
        else if (key == "fps_written")
            p.fps_written = as_text(v, key);
        else if (key == "other_claps")
            p.other_claps = as_list(v, key, as_real);
        else if (key == "other_claps_frame_tc")
            p.other_claps_frame_tc = as_list(v, key, as_real);
        else if (key == "candidates") {
            if (!v.is_array()) bad_type(key);
            for (const auto& c : v) {
                if (!c.is_object()) bad_type(key);
                p.candidates.push_back(c);
            }
        } else if (key == "status") {
            // Status travels as text, so an unknown name is rejected instead of falling back to a
            // default.
            const auto status = measure_status_named(as_text(v, key));
            if (!status) bad_type(key);
            p.status = *status;
        } else if (key == "note")
            p.note = as_text(v, key);
        else if (key == "clip_path")
            p.clip_path = as_text(v, key);
        else
            throw base::ValueError(fmt::format("clave desconocida en el paquete: '{}'", key));
    }
    return p;
}

// Takes the earliest clap that is loud enough and no more than a second before the clip starts,
// else the strongest one. With a start of 12.0 s and a best score of 10, a clap at 11.2 s scoring
// 4 beats one at 13 s scoring 10, since 4 passes the 3.5 limit; one at 10.5 s is too early. The
// candidate list must not be empty, as front() is read at once.
Clap pick_clap(const std::vector<Clap>& claps, double clip_start_in_wav) {
    const std::vector<Clap> cands = past_recorder_start(claps);
    double best = cands.front().score;
    // The best score is taken over all candidates, including those before the clip, so a loud
    // early clap also raises the limit for later ones.
    for (const auto& c : cands) best = std::max(best, c.score);
    const Clap* earliest = nullptr;
    for (const auto& c : cands)
        if (c.t >= clip_start_in_wav - 1.0 && c.score >= 0.35 * best && (!earliest || c.t < earliest->t)) earliest = &c;
    if (earliest) return *earliest;
    const Clap* top = &cands.front();
    // The strict comparison keeps the first of equal scores.
    for (const auto& c : cands)
        if (c.score > top->score) top = &c;
    return *top;
}

namespace {

// Tiles of 480 pixels, cropped to the widened box, as f<7-digit number>.jpg; gives their paths.
std::vector<std::string> save_tiles(const std::vector<fs::path>& frames, const std::vector<std::int64_t>& numbers,
                                    const fs::path& out_dir, const std::optional<Box>& box) {
    fs::create_directories(out_dir);
    std::vector<std::string> out;
    // Images and numbers are paired by index; the shorter list ends the loop.
    for (std::size_t i = 0; i < frames.size() && i < numbers.size(); ++i) {
        const Image img = crop_widened(load_image(frames[i]), box);
        // Keeps the proportions of the crop: 1920 by 1080 at width 480 gives 270. The product is
        // made in 64 bits so that it cannot overflow, and a very flat crop still gets one row.
        const int h = std::max(1, static_cast<int>(static_cast<std::int64_t>(img.height) * TILE_OUT_W / img.width));
        const fs::path path = out_dir / fmt::format("f{:07d}.jpg", numbers[i]);
        save_jpeg(resize_image(img, TILE_OUT_W, h), path, 85);
        out.push_back(path.string());
    }
    return out;
}

}  // namespace

// Finds the clap in the WAV, turns it into an expected clip frame, and cuts tiles around that
// frame. Problems with the name, the clap, the range or the extraction come back as a status and
// note in the packet, so that one clip does not stop the day. Reading the WAV happens outside the
// try block, so an exception there reaches the caller.
SlatePacket prepare_packet(const ClipInfo& clip, const WavInfo& wav, const std::string& kind, double fps,
                           std::int64_t offset_guess, double guess_tolerance_s, const fs::path& out_dir,
                           const Extractor& extract, const Reader& locate, const Mono* mono) {
    SlatePacket p;
    p.clip = clip.name;
    p.clip_path = clip.path;
    p.wav = wav.name;
    p.kind = kind;
    // Must come before any path is built, since the name becomes a folder under out_dir and one
    // under the scratch folder that is later deleted.
    if (!base::is_safe_segment(clip.name)) {
        p.status = MeasureStatus::error;
        p.note = invalid_clip(clip.name);
        return p;
    }
    // Declared outside the if so that mono can point at it for the rest of the function. Callers
    // that already hold the samples pass them in and avoid a second read.
    Mono own;
    if (!mono) {
        own = read_mono(wav.path);
        mono = &own;
    }
    // WAV time at which the clip should begin, given the guessed offset. With the clip at 90000,
    // the WAV at 89500, a guess of 50 and 25 fps, it is 450 / 25 = 18 s. It may be negative when
    // the WAV starts later, hence the max with 0 in the searches.
    const double s = static_cast<double>(clip.start - offset_guess - wav.start) / fps;
    auto claps = find_claps(mono->samples, mono->rate, std::max(0.0, s - guess_tolerance_s - PAIR_BEFORE_S),
                            s + guess_tolerance_s + HEAD_SLATE_S);
    // The second search starts around the end of the clip, widened by the tolerance, and runs only
    // when the head gave nothing.
    if (claps.empty())  // a tail slate
        claps =
            find_claps(mono->samples, mono->rate,
                       std::max(0.0, s + static_cast<double>(clip.frames) / fps - HEAD_SLATE_S - guess_tolerance_s));
    if (claps.empty()) {
        p.status = MeasureStatus::no_clap;
        p.note = "sin golpe claro en el WAV";
        return p;
    }
    // Clip frame of a WAV time by timecode alone, without the guess. offset_from_pick measures
    // against this value, so its result is the full offset and not a correction to the guess.
    const auto frame_tc = [&](double t) {
        return static_cast<double>(wav.start) + t * fps - static_cast<double>(clip.start);
    };
    // The sticks close half a frame before the first sharp closed frame.
    const auto expected_of = [&](double t) {
        return round_even(detail::clip_frame_of_wav_t(clip, wav, t, fps, static_cast<double>(offset_guess)) + 0.5);
    };
    // Timecode puts a covered clip's clap where it is: one expected before the clip's first
    // frame or after its last was never filmed, however close it falls, and the strip cannot
    // show it. Such a clap gives way to one the camera saw; with none, the clip is outside.
    const bool verify = kind == "verify";
    const auto filmed = [&](double t) {
        const std::int64_t f = expected_of(t);
        // A frame count of zero or less means the length is not known, and then only the lower
        // bound applies.
        return f >= 0 && (clip.frames <= 0 || f < clip.frames);
    };
    Clap clap = pick_clap(claps, s);
    if (verify && !filmed(clap.t)) {
        std::vector<Clap> seen;
        std::copy_if(claps.begin(), claps.end(), std::back_inserter(seen), [&](const Clap& c) { return filmed(c.t); });
        if (seen.empty()) {
            // The clap is still recorded, so the packet shows where it was expected even though
            // there are no tiles.
            p.clap_t = clap.t;
            p.clap_frame_tc = frame_tc(clap.t);
            p.expected_frame = expected_of(clap.t);
            p.status = MeasureStatus::error;
            p.note = OUTSIDE_THE_CLIP;
            return p;
        }
        clap = pick_clap(seen, s);
    }
    p.clap_t = clap.t;
    for (const auto& c : claps) {
        const double d = std::fabs(c.t - clap.t);
        // The rounded time is the one stored, and the strip limits below are computed from it, so
        // filmed is asked about the rounded time too. Testing the raw one could let in a frame
        // just outside the clip.
        const double t = base::round_to(c.t, 3);
        // The lower limit drops the chosen clap itself and its close echoes; the upper one keeps
        // only claps near enough to be confused with it. The two lists grow together and stay
        // parallel.
        if (d > 0.15 && d < 1.0 && (!verify || filmed(t))) {
            p.other_claps.push_back(t);
            p.other_claps_frame_tc.push_back(frame_tc(t));
        }
    }
    p.clap_frame_tc = frame_tc(clap.t);
    p.expected_frame = expected_of(clap.t);
    std::int64_t first = 0, count = 0;
    if (verify) {
        std::int64_t lo = p.expected_frame, hi = p.expected_frame;
        for (double t : p.other_claps) {
            lo = std::min(lo, expected_of(t));
            hi = std::max(hi, expected_of(t));
        }
        // The strip runs from STRIP_BEFORE frames before the earliest clap to STRIP_AFTER after
        // the latest, every frame shown. The last frame is hi + STRIP_AFTER even when the start is
        // cut at 0, because count is taken from first.
        first = std::max<std::int64_t>(0, lo - STRIP_BEFORE);
        p.step = 1;
        count = hi - first + STRIP_AFTER + 1;
    } else {
        // Without reliable timecode the strip must span the whole tolerance on both sides: 2 s at
        // 25 fps is 50 frames plus FRAMES_AROUND. Tiles are thinned by COARSE_STEP, and fine_strip
        // later fills in around the tapped one. When the start is cut at 0, count stays the same
        // and the strip reaches further on the right.
        const std::int64_t span = round_even(guess_tolerance_s * fps) + FRAMES_AROUND;
        first = std::max<std::int64_t>(0, p.expected_frame - span);
        p.step = COARSE_STEP;
        count = 2 * span + 1;
    }
    // A start past the end of the clip makes the difference negative; the max turns it into 0,
    // which is the outside case below.
    if (clip.frames > 0) count = std::max<std::int64_t>(0, std::min(count, clip.frames - first));
    if (count == 0) {
        p.status = MeasureStatus::error;
        p.note = OUTSIDE_THE_CLIP;
        return p;
    }
    const fs::path tmp = out_dir / "_tmp";
    // Declared before the try so that the folder outlives both the slate search and the
    // extraction, and is removed after the catch has run.
    Scratch scratch{tmp, tmp / clip.name};
    try {
        std::optional<Box> box;
        if (locate) {
            auto [b, located] = detail::locate_slate(clip, p.expected_frame, locate, extract, scratch.dir, "loc");
            box = b;
            if (located) {
                p.scene = located->scene;
                p.take = located->take;
                p.roll = located->roll;
                p.mos = located->mos;
                p.fps_written = located->fps_written;
            }
        }
        const auto images = extract(clip.path, first, count, scratch.dir, 720);
        if (images.empty()) throw Error("no se pudieron extraer cuadros");
        std::vector<fs::path> shown;
        std::vector<std::int64_t> numbers;
        // Every frame of the range was extracted, so index i is frame first + i; only one in step
        // becomes a tile.
        for (std::size_t i = 0; i < images.size(); i += static_cast<std::size_t>(p.step)) {
            shown.push_back(images[i]);
            numbers.push_back(first + static_cast<std::int64_t>(i));
        }
        p.slate_box = box;
        p.frames = numbers;
        p.tiles = save_tiles(shown, numbers, out_dir / clip.name, box);
        // Only a verify packet with a located slate gets a suggestion. It looks at the full
        // frames, not at the shrunken tiles, and strength is scaled so that 2 gives 0.5 and 4 or
        // more gives 1.
        if (verify && box) {
            std::vector<std::int64_t> all;
            for (std::size_t i = 0; i < images.size(); ++i) all.push_back(first + static_cast<std::int64_t>(i));
            const Closing c = closing_in_window(images, all, box);
            if (c.frame) {
                p.guess = c.frame;
                p.guess_confidence = std::min(1.0, c.strength / 4.0);
            }
        }
    } catch (const std::exception& e) {
        p.status = MeasureStatus::error;
        p.note = e.what();
    }
    return p;
}

// Makes a strip from the first frames of a clip whose scene and take are still to be chosen. No
// sound is involved, so clap fields and wav keep their defaults.
SlatePacket prepare_scene_packet(const ClipInfo& clip, const std::vector<Json>& candidates, double fps,
                                 const fs::path& out_dir, const Extractor& extract) {
    SlatePacket p;
    p.clip = clip.name;
    p.clip_path = clip.path;
    p.kind = "scene";
    // About two tiles a second: 25 fps gives a step of 12. The minimum of 1 keeps the loop below
    // from standing still when fps is under 2.
    p.step = std::max<std::int64_t>(1, static_cast<std::int64_t>(fps / 2));
    p.candidates = candidates;
    if (!base::is_safe_segment(clip.name)) {
        p.status = MeasureStatus::error;
        p.note = invalid_clip(clip.name);
        return p;
    }
    const fs::path tmp = out_dir / "_tmp";
    Scratch scratch{tmp, tmp / (clip.name + "_scene")};
    try {
        std::int64_t count = p.step * SCENE_STRIP_FRAMES;
        if (clip.frames > 0) count = std::min(clip.frames, count);
        const auto images = extract(clip.path, 0, count, scratch.dir, 720);
        if (images.empty()) throw Error("no se pudieron extraer cuadros");
        std::vector<fs::path> shown;
        std::vector<std::int64_t> numbers;
        for (std::size_t i = 0; i < images.size(); i += static_cast<std::size_t>(p.step)) {
            shown.push_back(images[i]);
            numbers.push_back(static_cast<std::int64_t>(i));
        }
        p.frames = numbers;
        // A subfolder of its own, since the same clip may also have a sound strip with equal frame
        // numbers in its main folder.
        p.tiles = save_tiles(shown, numbers, out_dir / clip.name / "scene", std::nullopt);
    } catch (const std::exception& e) {
        p.status = MeasureStatus::error;
        p.note = e.what();
    }
    return p;
}

// Sound packets come first, in the order the jobs are handed out, then the scene packets. The list
// is written to packets.json only once it is complete, so an exception on the way leaves that file
// untouched.
std::vector<SlatePacket> prepare_day(const precheck::Precheck& pc, const std::vector<ClipInfo>& clips,
                                     const std::vector<WavInfo>& wavs, const fs::path& out_dir,
                                     const Extractor& extract, const Reader& locate, const base::LogSink& log,
                                     const std::function<void(int, int)>& progress,
                                     const std::vector<std::pair<ClipInfo, std::vector<Json>>>& scene_undecided) {
    const std::vector<SlateJob> jobs = day_jobs(pc, clips, wavs);
    fs::create_directories(out_dir);
    std::vector<SlatePacket> packets;
    // A job whose WAV cannot be used still gives a packet, so the clip shows up with its reason
    // instead of vanishing from the day.
    const auto unreadable = [&](const SlateJob& job, const std::string& note) {
        SlatePacket p;
        p.clip = job.clip.name;
        p.clip_path = job.clip.path;
        p.wav = job.wav.name;
        p.kind = job.kind;
        p.status = MeasureStatus::error;
        p.note = note;
        packets.push_back(std::move(p));
    };
    const auto prepare = [&](const SlateJob& job, const Mono& mono) {
        SlatePacket p = prepare_packet(job.clip, job.wav, job.kind, pc.fps, job.guess, job.tolerance, out_dir, extract,
                                       locate, &mono);
        std::string line =
            tr("  {clip} ↔ {wav}: {kind}, golpe a {t:.2f} s, cuadro previsto {frame}",
               "  {clip} ↔ {wav}: {kind}, clap at {t:.2f} s, expected frame {frame}",
               {{"clip", p.clip}, {"wav", p.wav}, {"kind", p.kind}, {"t", p.clap_t}, {"frame", p.expected_frame}});
        if (p.guess) line += tr(", propuesta {g}", ", suggestion {g}", {{"g", *p.guess}});
        // Read before the packet is moved into the list below; the line must be built first.
        if (p.status != MeasureStatus::pending) line += fmt::format(" [{}: {}]", measure_status_text(p.status), p.note);
        log(line);
        packets.push_back(std::move(p));
    };
    for_each_job(jobs, prepare, unreadable, progress);
    for (const auto& [clip, candidates] : scene_undecided) {
        SlatePacket p = prepare_scene_packet(clip, candidates, pc.fps, out_dir, extract);
        log(tr("  {clip}: escena/toma por decidir ({n} opciones)", "  {clip}: scene/take to decide ({n} options)",
               {{"clip", p.clip}, {"n", p.candidates.size()}}));
        packets.push_back(std::move(p));
    }
    // Each packet removed only its own subfolder; this takes the shared parent.
    remove_scratch(out_dir, out_dir / "_tmp");
    Json list = Json::array();
    for (const auto& p : packets) list.push_back(p.as_dict());
    base::write_json_atomic(out_dir / "packets.json", list, {.indent = 1});
    return packets;
}

// Gives every frame around a tapped coarse tile, as parallel lists of numbers and tile paths.
// Unlike the prepare functions it throws on a bad name or failed extraction, and gives two empty
// lists when no image comes back.
std::pair<std::vector<std::int64_t>, std::vector<std::string>> fine_strip(const ClipInfo& clip, std::int64_t around,
                                                                          const fs::path& out_dir,
                                                                          const std::optional<Box>& box,
                                                                          const Extractor& extract) {
    // The name comes from the app and names folders that are removed again.
    if (!base::is_safe_segment(clip.name)) throw Error(invalid_clip(clip.name));
    // Covers COARSE_STEP + 3 frames on each side, so it reaches past both neighbouring coarse
    // tiles. The end is not cut to the clip's length; the numbers follow the images that were
    // actually returned.
    const std::int64_t first = std::max<std::int64_t>(0, around - COARSE_STEP - 3);
    const std::int64_t count = 2 * COARSE_STEP + 7;
    const fs::path tmp = out_dir / "_tmp";
    Scratch scratch{tmp, tmp / (clip.name + "_fine")};
    const auto images = extract(clip.path, first, count, scratch.dir, 720);
    if (images.empty()) return {};
    std::vector<std::int64_t> numbers;
    for (std::size_t i = 0; i < images.size(); ++i) numbers.push_back(first + static_cast<std::int64_t>(i));
    auto tiles = save_tiles(images, numbers, out_dir / clip.name / "fine", box);
    return {numbers, tiles};
}

// Turns the tapped closed frame into the clip's offset. The sticks meet half a frame earlier, and
// the clap nearest to that instant is taken as the one seen. A tap on 33 with a clap at 25.2 gives
// 32.5 - 25.2 = 7.3, so 7; if another clap lies at 31.0, that one is nearer and 1.5 rounds to 2.
std::int64_t offset_from_pick(const SlatePacket& packet, std::int64_t closed_frame) {
    const double closed = static_cast<double>(closed_frame) - 0.5;
    double nearest = packet.clap_frame_tc;
    for (double f : packet.other_claps_frame_tc)
        if (std::fabs(f - closed) < std::fabs(nearest - closed)) nearest = f;
    return round_even(closed - nearest);
}

namespace detail {

// Reads the roll from the start of a clip name: A001_C003 gives A001 and A_001C003 gives A_001,
// which count as different rolls. Other names give an empty string, which snap_to_roll leaves out.
std::string roll_of(const std::string& clip) {
    static const std::regex roll(R"(^([A-Z]_?\d{3,4})_?C\d{3})");
    std::smatch m;
    if (std::regex_search(clip, m, roll)) return m[1].str();
    return {};
}

}  // namespace detail

// Compares each pair measure with the median of its roll and replaces outliers in place, returning
// a record of each replacement. measures must hold one entry per packet that is not a scene, in
// packet order, because the two are matched by index.
std::vector<Json> snap_to_roll(const std::vector<SlatePacket>& packets, std::vector<Measure>& measures, double fps) {
    std::vector<const SlatePacket*> sound;
    for (const auto& p : packets)
        if (p.kind != "scene") sound.push_back(&p);
    // Keeps rolls in order of first appearance; the map alone would report corrections
    // alphabetically.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::size_t>> rolls;
    for (std::size_t i = 0; i < measures.size() && i < sound.size(); ++i) {
        const Measure& m = measures[i];
        if (sound[i]->kind != "pair" || m.status != MeasureStatus::measured || !m.closed_frame || !m.offset_frames)
            continue;
        const std::string roll = detail::roll_of(m.clip);
        if (roll.empty()) continue;
        if (!rolls.count(roll)) order.push_back(roll);
        rolls[roll].push_back(i);
    }
    std::vector<Json> corrections;
    for (const auto& roll : order) {
        const auto& idx = rolls[roll];
        // With fewer than three measures there is no majority to tell which one is wrong.
        if (idx.size() < 3) continue;
        std::vector<std::int64_t> rules, devs;
        for (std::size_t i : idx) {
            rules.push_back(*measures[i].offset_frames);
            devs.push_back(*measures[i].closed_frame - sound[i]->expected_frame);
        }
        std::sort(rules.begin(), rules.end());
        std::sort(devs.begin(), devs.end());
        // For an even count this is the upper of the two middle values. Both medians are fixed
        // before any measure changes, so replacements do not influence each other.
        const std::int64_t med_rule = rules[rules.size() / 2];
        const std::int64_t med_dev = devs[devs.size() / 2];
        for (std::size_t i : idx) {
            Measure& m = measures[i];
            const std::int64_t rule = *m.offset_frames;
            // Up to two frames from the median counts as normal scatter: with a median of 7, a
            // rule of 9 stays.
            if (std::llabs(rule - med_rule) <= 2) continue;
            const std::int64_t dev = *m.closed_frame - sound[i]->expected_frame;
            // The expected frame already contains the job's guess. If the tap sits as far from it
            // as the others in the roll do, the right clap was tapped and the odd rule comes from
            // the WAV's clock, so it is kept. With rules 7, 7, 107 and deviations 1, 1, 1 at 25
            // fps, the third keeps 107 and is noted as 4.0 s off.
            if (std::llabs(dev - med_dev) <= _CLOCK_SLACK_FRAMES) {
                m.note = tr("el WAV trae el timecode corrido {secs:.1f} s; la regla lo compensa",
                            "the WAV's timecode is off by {secs:.1f} s; the rule compensates",
                            {{"secs", static_cast<double>(std::llabs(rule - med_rule)) / fps}});
            } else {
                // Here the tap itself strays, as with rules 7, 7, 19 and deviations 1, 1, 13 when
                // 12 exceeds the slack. The offset becomes 7, while closed_frame keeps what the
                // operator tapped.
                corrections.push_back(
                    Json{{"clip", m.clip}, {"wav", m.wav}, {"from", rule}, {"to", med_rule}, {"roll", roll}});
                m.note = tr("fuera de la constante del rollo {roll} por {d} cuadros (otro golpe); se usa la del rollo",
                            "off the roll {roll} constant by {d} frames (another clap); the roll's is used",
                            {{"roll", roll}, {"d", rule - med_rule}});
                m.offset_frames = med_rule;
            }
        }
    }
    return corrections;
}

// Builds one measure per sound packet from the operator's taps, lets snap_to_roll correct them,
// and derives rules and summary from the result. Scene packets go to a separate object keyed by
// clip name.
Json apply_picks(const std::vector<SlatePacket>& packets, const Json& picks, double fps, const Json& scene_picks) {
    // All marks are checked before any measure is built, so one bad value rejects the whole set. A
    // mark of 12.5 or "12" throws; null as a whole means nothing was marked.
    if (!picks.is_object() && !picks.is_null()) throw base::ValueError("las marcas no son un objeto");
    if (picks.is_object())
        for (const auto& [clip, v] : picks.items())
            if (!v.is_null() && !v.is_number_integer())
                throw base::ValueError(fmt::format("marca inválida para '{}': {}", clip, base::dump_json(v)));
    std::vector<Measure> measures;
    Json chosen = Json::object();
    for (const auto& p : packets) {
        if (p.kind == "scene") {
            const Json* pick = scene_picks.is_object() ? base::find_member(scene_picks, p.clip) : nullptr;
            if (!pick || !pick->is_object()) continue;
            const Json* scene = base::find_member(*pick, "scene");
            // A scene choice without a usable scene name is skipped silently, whereas a missing
            // take becomes empty text and a missing mos becomes false.
            if (!scene || !scene->is_string() || trim(scene->get<std::string>()).empty()) continue;
            const Json* take = base::find_member(*pick, "take");
            const Json* mos = base::find_member(*pick, "mos");
            chosen[p.clip] = Json{{"scene", trim(scene->get<std::string>())},
                                  {"take", take && take->is_string() ? trim(take->get<std::string>()) : ""},
                                  {"mos", mos && mos->is_boolean() && mos->get<bool>()}};
            // No measure is pushed for a scene packet, which keeps measures aligned with the list
            // snap_to_roll builds.
            continue;
        }
        Measure m;
        m.clip = p.clip;
        m.wav = p.wav;
        m.clap_t = p.clap_t;
        m.clap_frame_tc = p.clap_frame_tc;
        const Json* pick = picks.is_object() ? base::find_member(picks, p.clip) : nullptr;
        // Tested before the pick: a packet that failed keeps its status and note even if a mark
        // exists for that clip.
        if (p.status != MeasureStatus::pending) {
            m.status = p.status;
            m.note = p.note;
        } else if (!pick) {
            m.status = MeasureStatus::no_slate;
            m.note = "sin marcar";
        } else {
            const std::int64_t closed = pick->get<std::int64_t>();
            m.closed_frame = closed;
            m.offset_frames = offset_from_pick(p, closed);
            m.status = MeasureStatus::measured;
            m.confidence = 1.0;
            m.scene = p.scene;
            m.take = p.take;
            m.mos = p.mos;
        }
        measures.push_back(std::move(m));
    }
    // Has to run before the measures are serialized and before rules_from, since it changes
    // offsets and notes in place.
    const auto adjusted = snap_to_roll(packets, measures, fps);
    Json out = Json::object();
    Json list = Json::array();
    for (const auto& m : measures) list.push_back(m.as_dict());
    out["measures"] = std::move(list);
    out["rules"] = Json(rules_from(measures));
    out["scene_picks"] = std::move(chosen);
    out["adjusted"] = Json(adjusted);
    out["summary"] = Json(describe_measures(measures, fps));
    return out;
}

}  // namespace qz::node::slate
