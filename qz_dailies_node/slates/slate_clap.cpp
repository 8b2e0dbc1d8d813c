// The sound side of the slate and the measurement: channel 0 of a WAV, claps as sharp
// transients over their background, the server's slate reader, the two-pass reading of the
// closing frame, and the offset and rules that follow from them.

#include "qz_dailies_node/slates/slate.hpp"

#include "base/enum_names.hpp"
#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "varnex/day_calls.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace qz::node::slate {

namespace fs = std::filesystem;
using base::Error;
using i18n::tr;

namespace {

// A string of nothing but whitespace comes back empty. The server's refusal message goes through
// here, so an empty detail leaves no trailing space after the status number.
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// In the default rounding mode a tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
// Frame offsets therefore don't lean upwards when a measurement falls exactly halfway.
std::int64_t round_even(double x) {
    return static_cast<std::int64_t>(std::nearbyint(x));
}

// A missing value becomes an explicit null, so the key is still there for whoever reads the
// record.
Json opt(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}
Json opt(const std::optional<std::int64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Scratch folders are named after clips; remove one only when it lies inside its folder.
void remove_scratch(const fs::path& root, const fs::path& dir) {
    // The canonical comparison spares the root itself, which a folder name such as "." would
    // resolve to. Errors go into ec and are dropped: this runs from a destructor too, where a
    // failed deletion must not throw.
    std::error_code ec;
    if (base::is_within(root, dir) && fs::weakly_canonical(dir, ec) != fs::weakly_canonical(root, ec))
        fs::remove_all(dir, ec);
}

std::string invalid_clip_note(const std::string& name) {
    return fmt::format("nombre de clip inválido: '{}'", name);
}

// Fills gaps and leaves text already in `to` alone, so the order of calls sets the priority
// between readings. Closing frame, confidence, states, box and note are not carried over, because
// they belong to the sheet they were read from.
void fill_empty(SlateRead& to, const SlateRead& from, bool texts_only) {
    if (to.scene.empty()) to.scene = from.scene;
    if (to.take.empty()) to.take = from.take;
    if (texts_only) return;
    if (to.roll.empty()) to.roll = from.roll;
    if (to.fps_written.empty()) to.fps_written = from.fps_written;
    if (!to.mos) to.mos = from.mos;
}

// Both ends are inclusive indexes: lo 2 and hi 5 give four images. The caller must have clamped
// them to the list, with lo not above hi.
std::vector<fs::path> pick(const std::vector<fs::path>& images, std::size_t lo, std::size_t hi) {
    return {images.begin() + static_cast<std::ptrdiff_t>(lo), images.begin() + static_cast<std::ptrdiff_t>(hi) + 1};
}

std::vector<std::int64_t> count_from(std::int64_t first, std::size_t n) {
    std::vector<std::int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = first + static_cast<std::int64_t>(i);
    return out;
}

// A random boundary that the file does not hold.
std::string boundary_for(const std::string& content) {
    // One generator per thread, so readers running in parallel share no random state and need no
    // lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (;;) {
        std::string b = fmt::format("qz-slate-{:016x}{:016x}", rng(), rng());
        if (content.find(b) == std::string::npos) return b;
    }
}

// A quote would end the quoted filename, and a line break would end the header line, so these
// three characters are percent-encoded: `a"b.jpg` is sent as `a%22b.jpg`.
std::string form_file_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

using base::member_text;

}  // namespace

// --- Records -----------------------------------------------------------------------------------

namespace {

// One table serves both directions, so a text written by as_dict can be turned back into its
// status. Changing a text here also changes what saved measures contain.
constexpr base::EnumNames<MeasureStatus, 5> MEASURE_STATUS_NAMES{{{
    {MeasureStatus::pending, "pending"},
    {MeasureStatus::measured, "measured"},
    {MeasureStatus::no_clap, "no_clap"},
    {MeasureStatus::no_slate, "no_slate"},
    {MeasureStatus::error, "error"},
}}};

}  // namespace

std::string_view measure_status_text(MeasureStatus status) {
    return MEASURE_STATUS_NAMES.text(status);
}

std::optional<MeasureStatus> measure_status_named(std::string_view text) {
    return MEASURE_STATUS_NAMES.named(text);
}

Json Measure::as_dict() const {
    Json out = Json::object();
    out["clip"] = clip;
    out["wav"] = wav;
    out["clap_t"] = opt(clap_t);
    out["clap_frame_tc"] = opt(clap_frame_tc);
    out["closed_frame"] = opt(closed_frame);
    out["offset_frames"] = opt(offset_frames);
    out["confidence"] = confidence;
    out["sheet"] = sheet;
    out["scene"] = scene;
    out["take"] = take;
    out["mos"] = mos;
    out["status"] = measure_status_text(status);
    out["note"] = note;
    return out;
}

// The timeout is captured by value, so the returned function can outlive this call.
Extractor default_extractor(std::chrono::milliseconds timeout) {
    return [timeout](const fs::path& clip, std::int64_t start, std::int64_t count, const fs::path& out, int width) {
        return extract_frames(clip, start, count, out, width, timeout);
    };
}

// --- Sound -------------------------------------------------------------------------------------

MonoStream::MonoStream(const fs::path& path) : path_(path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw Error(fmt::format("no se pudo leer {}: {}", path.string(), sf_strerror(nullptr)));
    // The submask isolates the sample encoding from the container type. Encodings outside the
    // switch, float among them, leave bits at 0 and are refused below.
    const int sub = info.format & SF_FORMAT_SUBMASK;
    int bits = 0;
    switch (sub) {
        case SF_FORMAT_PCM_16: bits = 16; break;
        case SF_FORMAT_PCM_24: bits = 24; break;
        case SF_FORMAT_PCM_32: bits = 32; break;
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: bits = 8; break;
        default: break;
    }
    // The destructor does not run when a constructor throws, so the handle has to be closed by
    // hand before both of these errors.
    if (bits == 0) {
        sf_close(f);
        throw Error(fmt::format("no se pudo leer {}: el WAV no es PCM", path.string()));
    }
    if (bits == 8) {
        sf_close(f);
        throw Error("WAV de 8 bits no soportado");
    }
    // Integers scaled by 2^(bits-1), as the recorder wrote them; never clipped or rescaled.
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    file_ = f;
    // At least one channel keeps the buffer size and the stride in read() above zero.
    channels_ = std::max(1, info.channels);
    rate_ = info.samplerate;
    frames_ = std::max<std::int64_t>(0, info.frames);
}

MonoStream::~MonoStream() {
    if (file_) sf_close(static_cast<SNDFILE*>(file_));
}

// The position counts frames, not single values, and is clamped to the file. Seeking to frames_ is
// allowed: the next read then returns 0.
void MonoStream::seek(std::int64_t first) {
    first = std::clamp<std::int64_t>(first, 0, frames_);
    if (sf_seek(static_cast<SNDFILE*>(file_), first, SEEK_SET) < 0)
        throw Error(fmt::format("no se pudo leer {}: {}", path_.string(), sf_strerror(static_cast<SNDFILE*>(file_))));
}

// Returns how many samples of channel 0 were written, continuing from the current position. Fewer
// than count means the file ended. Reading in blocks bounds buffer_ at 65536 frames times the
// channels, however much is asked for.
std::size_t MonoStream::read(float* out, std::size_t count) {
    constexpr std::size_t BLOCK = 65536;
    auto* f = static_cast<SNDFILE*>(file_);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min(BLOCK, count - done);
        buffer_.resize(want * static_cast<std::size_t>(channels_));
        const sf_count_t got = sf_readf_float(f, buffer_.data(), static_cast<sf_count_t>(want));
        // Zero frames can mean the end of the file or a failure, so the loop just stops here and
        // sf_error tells the two apart afterwards.
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i)
            out[done + static_cast<std::size_t>(i)] = buffer_[static_cast<std::size_t>(i) * channels_];
        done += static_cast<std::size_t>(got);
    }
    const int err = sf_error(f);
    if (err != SF_ERR_NO_ERROR)
        throw Error(fmt::format("no se pudo leer {}: {}", path_.string(), sf_error_number(err)));
    return done;
}

// The frame count from the header only sizes the reservation. The loop goes on until a read yields
// nothing, so the length comes from the data: each round grows the vector by a block and cuts it
// back to what arrived.
Mono read_mono(const fs::path& path) {
    MonoStream stream(path);
    Mono out;
    out.rate = stream.rate();
    out.samples.reserve(static_cast<std::size_t>(stream.frames()));
    constexpr std::size_t BLOCK = 65536;
    for (;;) {
        const std::size_t at = out.samples.size();
        out.samples.resize(at + BLOCK);
        const std::size_t got = stream.read(out.samples.data() + at, BLOCK);
        out.samples.resize(at + got);
        if (got == 0) break;
    }
    return out;
}

std::vector<Clap> find_claps(const std::vector<float>& mono, int rate, double t0, std::optional<double> t1, int limit) {
    return find_claps_in(mono, 0, rate, t0, t1, limit);
}

// Keeps the incoming order, which is strongest first. When every clap lies in the recorder's first
// moments the full list is returned, so a caller that had candidates still has some.
std::vector<Clap> past_recorder_start(const std::vector<Clap>& claps) {
    std::vector<Clap> out;
    for (const auto& c : claps)
        if (c.t >= RECORDER_START_S) out.push_back(c);
    return out.empty() ? claps : out;
}

// First sample to load when only part of a file is held for a search from t0. find_claps_in looks
// back up to a twentieth of a second from a peak to find its onset, so that much is added: at
// 48000 Hz and t0 = 10 s the result is 480000 - 2400 = 477600.
std::int64_t clap_read_start(int rate, double t0) {
    if (rate <= 0) return 0;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(t0 * rate) - rate / 20);
}

// Cuts the range into windows of about a millisecond, scores each by its peak against the
// background before it, takes the best ones that lie well apart, then finds the exact onset of
// each. Results come strongest first, not in time order, and their times count from the start of
// the whole file even when `samples` holds a part beginning at `first`.
std::vector<Clap> find_claps_in(const std::vector<float>& samples, std::int64_t first, int rate, double t0,
                                std::optional<double> t1, int limit) {
    if (rate <= 0 || limit <= 0) return {};
    // Indices below are of the whole file; `mono` shifts them into the part held.
    const auto mono = [&samples, first](std::int64_t i) { return samples[static_cast<std::size_t>(i - first)]; };
    const auto total = first + static_cast<std::int64_t>(samples.size());
    // The range is clipped at both ends to the samples held, so a t0 before `first` or a t1 past
    // the end is harmless. An empty range returns no claps.
    const std::int64_t a = std::max<std::int64_t>(first, static_cast<std::int64_t>(t0 * rate));
    std::int64_t b = total;
    if (t1) b = std::min<std::int64_t>(total, static_cast<std::int64_t>(*t1 * rate));
    if (b <= a) return {};
    // At 48000 Hz a window is 48 samples, at 44100 Hz it is 44. Samples left over after the last
    // full window are not searched.
    const std::int64_t win = std::max<std::int64_t>(1, rate / 1000);
    const std::int64_t n = (b - a) / win;
    // The background takes 50 windows, so a stretch shorter than 60 has too little before it to
    // judge a transient by.
    if (n < 60) return {};
    std::vector<float> env(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        // Eight independent lanes: the envelope is most of the work on a whole day's file.
        float lane[8] = {};
        const float* p = samples.data() + (a - first) + i * win;
        std::int64_t k = 0;
        for (; k + 8 <= win; k += 8)
            for (int j = 0; j < 8; ++j) {
                const float v = std::fabs(p[k + j]);
                lane[j] = lane[j] < v ? v : lane[j];
            }
        float m = 0.0f;
        for (; k < win; ++k) m = std::max(m, std::fabs(p[k]));
        for (float v : lane) m = std::max(m, v);
        env[static_cast<std::size_t>(i)] = m;
    }
    // Background: a running sum of the 50 windows before, windows before the segment at 0.
    std::vector<double> score(static_cast<std::size_t>(n));
    double run = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        // The score is the peak times its ratio to the background, capped at 50. A peak of 0.5
        // over a background of 0.01 has a ratio near 49.5 and scores about 24.8; over a background
        // of 0.25 it scores about 1. The small constant avoids dividing by zero in digital
        // silence, and the cap stops a faint click there from beating a real clap.
        const double prev = run / 50.0;
        const double e = env[static_cast<std::size_t>(i)];
        score[static_cast<std::size_t>(i)] = e * std::min(e / (prev + 0.0001), 50.0);
        // The window joins the sum after it has been scored, so it never counts as its own
        // background. From i = 50 on the oldest one leaves, and window 51 is compared with windows
        // 1 to 50.
        run += e;
        if (i >= 50) run -= env[static_cast<std::size_t>(i - 50)];
    }
    // Visiting in score order ends at the first quiet window; only windows ranked before it matter.
    std::int64_t stop = -1;
    // Finds the best-scoring window that is below the minimum level; on equal scores the earliest
    // wins. Nothing ranked after it can be accepted, which spares sorting the whole envelope.
    for (std::int64_t i = 0; i < n; ++i)
        if (env[static_cast<std::size_t>(i)] < MIN_CLAP_AMP &&
            (stop < 0 || score[static_cast<std::size_t>(i)] > score[static_cast<std::size_t>(stop)]))
            stop = i;
    std::vector<std::int64_t> order;
    for (std::int64_t i = 0; i < n; ++i) {
        if (env[static_cast<std::size_t>(i)] < MIN_CLAP_AMP) continue;
        if (stop >= 0) {
            const double s = score[static_cast<std::size_t>(i)], q = score[static_cast<std::size_t>(stop)];
            // The tie rule must match the stable sort below, where equal scores stay in time
            // order: an equal window after `stop` would be visited after it, so it is left out.
            if (s < q || (s == q && i > stop)) continue;
        }
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
        return score[static_cast<std::size_t>(x)] > score[static_cast<std::size_t>(y)];
    });
    std::vector<std::int64_t> accepted;
    for (const std::int64_t i : order) {
        if (static_cast<int>(accepted.size()) >= limit) break;
        bool far = true;
        // Accepted windows lie more than 300 apart, about 0.3 s, so the neighbouring windows and
        // the echo of one clap don't use up the limit. At a distance of 300 a window is refused,
        // at 301 it is taken.
        for (const std::int64_t j : accepted) far = far && std::llabs(i - j) > 300;
        if (far) accepted.push_back(i);
    }
    std::vector<Clap> out;
    for (const std::int64_t i : accepted) {
        // Goes back from the window to its loudest sample, as an index of the whole file.
        const std::int64_t w0 = a + i * win;
        std::int64_t p = w0;
        for (std::int64_t k = 0; k < win; ++k)
            if (std::fabs(mono(w0 + k)) > std::fabs(mono(p))) p = w0 + k;
        const float peak = std::fabs(mono(p));
        // The onset is the first sample in the twentieth of a second up to the peak that reaches a
        // quarter of it: for a peak of 0.8, the first at 0.2 or more. The peak itself qualifies,
        // so an onset is always found.
        const float threshold = 0.25f * peak;
        std::int64_t onset = p;
        for (std::int64_t k = std::max<std::int64_t>(first, p - rate / 20); k <= p; ++k)
            if (std::fabs(mono(k)) >= threshold) {
                onset = k;
                break;
            }
        // An onset in the first half second of the file is dropped, at 48000 Hz those below sample
        // 24000. This comes after the limit was applied, so fewer claps than `limit` can come back
        // even when others were waiting.
        if (onset < rate / 2) continue;
        out.push_back({static_cast<double>(onset) / rate, peak, score[static_cast<std::size_t>(i)]});
    }
    return out;
}

// Finds the change from open to closed rather than the first closed state. With 100 closed, 108
// open, 116 moving and 124 closed the result is 124, because a slate that is already shut at the
// start says nothing about when it clapped. No such change gives no value.
std::optional<std::int64_t> first_closed(const std::optional<std::vector<StickState>>& states,
                                         const std::vector<std::int64_t>& numbers) {
    if (!states || states->empty()) return std::nullopt;
    const std::set<std::int64_t> shown(numbers.begin(), numbers.end());
    std::vector<StickState> sorted = *states;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const StickState& a, const StickState& b) { return a.frame < b.frame; });
    bool armed = false;
    for (const auto& s : sorted) {
        // States for frames that were not on the sheet are ignored, so an invented frame number
        // can neither arm the search nor end it.
        if (!shown.count(s.frame)) continue;
        if (s.sticks == "open" || s.sticks == "moving")
            armed = true;
        else if (s.sticks == "closed" && armed)
            return s.frame;
    }
    return std::nullopt;
}

// --- The server's reader -----------------------------------------------------------------------

SlateRead slate_read_from(const Json& answer) {
    // Lenient on purpose of use: a missing or mistyped member leaves its default and the rest is
    // still read, so callers must check for a closing frame and not rely on an exception.
    SlateRead r;
    if (const Json* v = base::find_member(answer, "closed_frame")) {
        if (v->is_number_integer())
            r.closed_frame = v->get<std::int64_t>();
        else if (v->is_number_float()) {
            // Accepts a whole number sent as a float, such as 1042.0, but not 1042.5. The bound
            // stays just under 2^53, up to which a double holds every integer exactly, so the cast
            // is exact and cannot overflow.
            const double d = v->get<double>();
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
                r.closed_frame = static_cast<std::int64_t>(d);
        }
    }
    if (const Json* v = base::find_member(answer, "confidence"); v && v->is_number()) {
        const double c = v->get<double>();
        // A confidence that is not finite becomes 0, which measure_pair rejects.
        r.confidence = std::isfinite(c) ? std::clamp(c, 0.0, 1.0) : 0.0;
    }
    r.scene = member_text(answer, "scene");
    r.take = member_text(answer, "take");
    r.roll = member_text(answer, "roll");
    r.fps_written = member_text(answer, "fps_written");
    r.note = member_text(answer, "note");
    if (const Json* v = base::find_member(answer, "mos"); v && v->is_boolean()) r.mos = v->get<bool>();
    if (const Json* v = base::find_member(answer, "slate_box")) r.slate_box = box_from(*v);
    if (const Json* v = base::find_member(answer, "states"); v && v->is_array()) {
        std::vector<StickState> states;
        for (const auto& s : *v) {
            if (!s.is_object()) continue;
            const Json* sticks = base::find_member(s, "sticks");
            if (!sticks || !sticks->is_string()) continue;
            StickState st{0, sticks->get<std::string>()};
            // An entry without a frame keeps 0, while one whose frame is not an integer is
            // skipped.
            if (const Json* f = base::find_member(s, "frame")) {
                if (!f->is_number_integer()) continue;
                st.frame = f->get<std::int64_t>();
            }
            states.push_back(std::move(st));
        }
        // With no usable entry `states` stays unset, so an empty list is not stored.
        if (!states.empty()) r.states = std::move(states);
    }
    return r;
}

// The returned function shares ownership of the client and holds the finished route, so it can
// outlive the caller's own pointer. It throws when the sheet can't be read or the answer is not a
// 200; locate_slate swallows that, while read_two_pass lets it through to measure_pair.
Reader varnex_reader(std::shared_ptr<const varnex::Client> client, const std::string& project_id) {
    const std::string route = varnex::slate_read_route(project_id);
    return [client = std::move(client), route](const fs::path& sheet, std::int64_t first, std::int64_t count,
                                               const std::string& mode) {
        const std::string content = base::read_file(sheet);
        const std::string boundary = boundary_for(content);
        std::string body;
        const auto field = [&](const std::string& name, const std::string& value) {
            body +=
                "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        };
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                form_file_name(sheet.filename().string()) + "\"\r\nContent-Type: image/jpeg\r\n\r\n";
        body += content;
        // This line break belongs to the next delimiter, not to the image, so the file arrives
        // byte for byte.
        body += "\r\n";
        field("first_frame", std::to_string(first));
        field("count", std::to_string(count));
        field("mode", mode.empty() ? "closing" : mode);
        // The two dashes after the boundary mark the end of the form; without them the body would
        // be incomplete.
        body += "--" + boundary + "--\r\n";
        const auto r = client->send_raw("POST", route, std::move(body), "multipart/form-data; boundary=" + boundary,
                                        {.timeout = READ_TIMEOUT, .follow_redirects = false});
        // Redirects are not followed, so a 3xx answer also ends up here as an error.
        if (r.status != 200)
            throw Error(trim(fmt::format("Varnex respondió {} {}", r.status, varnex::refusal_detail(r, 200))));
        return slate_read_from(varnex::answer_object(r));
    };
}

Reader varnex_reader(const std::string& server, const std::string& token, const std::string& project_id,
                     std::shared_ptr<http::Transport> http) {
    return varnex_reader(std::make_shared<const varnex::Client>(server, std::move(http), token), project_id);
}

// --- Reading the closing frame -----------------------------------------------------------------

namespace detail {

// Converts a time in the WAV to a frame counted from the clip's start. With the WAV starting at
// 1000, the clip at 1100, 24 fps and no offset, t = 10 s gives 1000 + 240 - 1100 = 140. A negative
// result lies before the clip.
double clip_frame_of_wav_t(const ClipInfo& clip, const WavInfo& wav, double t, double fps, double offset) {
    return static_cast<double>(wav.start) + offset + t * fps - static_cast<double>(clip.start);
}

// Sends single frames in "locate" mode until one answer holds a box, and returns that box with the
// whole answer, whose texts later fill gaps. Finding nothing is a normal result: both values are
// then empty and the reading goes on without a box.
std::pair<std::optional<Box>, std::optional<SlateRead>> locate_slate(const ClipInfo& clip, std::int64_t around,
                                                                     const Reader& read, const Extractor& extract,
                                                                     const fs::path& work_dir, const std::string& tag) {
    // A clap near the clip's start puts `around` before its first frame: the tries stay inside
    // the clip, each frame tried once.
    const std::int64_t tries[3] = {std::max<std::int64_t>(0, around), std::max<std::int64_t>(0, around - 48),
                                   std::max<std::int64_t>(0, around + 48)};
    for (int k = 0; k < 3; ++k) {
        const std::int64_t f = tries[k];
        // A length of 0 or less counts as unknown, and then no frame is refused here. Clamping can
        // make two tries equal: around = 0 gives 0, 0 and 48, and the second 0 is skipped below.
        if (clip.frames > 0 && f >= clip.frames) continue;
        if (std::find(tries, tries + k, f) != tries + k) continue;
        const fs::path dir = work_dir / fmt::format("{}_loc{}", tag, k);
        try {
            const auto images = extract(clip.path, f, 1, dir, LOCATE_WIDTH);
            if (!images.empty()) {
                const fs::path sheet = work_dir / fmt::format("{}_loc{}.jpg", tag, k);
                contact_sheet({images.front()}, {f}, sheet, 1, LOCATE_WIDTH);
                SlateRead answer = read(sheet, f, 1, "locate");
                if (answer.slate_box) {
                    // Removes the extracted frame only; the sheet lies beside the folder and
                    // stays.
                    remove_scratch(work_dir, dir);
                    return {answer.slate_box, std::move(answer)};
                }
            }
        } catch (const std::exception&) {
            // Any failed try only moves on to the next frame.
        }
        remove_scratch(work_dir, dir);
    }
    return {std::nullopt, std::nullopt};
}

// Reads the whole range on a coarse sheet, then a close sheet around the frame timecode predicts,
// and only if that shows no closing, a close sheet around the coarse result. Returns the reading
// with the sheet it was decided on. Frame numbers are the clip's own, while indexes into `images`
// are relative to `first`.
std::pair<std::optional<SlateRead>, fs::path> read_two_pass(const ClipInfo& clip, std::int64_t first,
                                                            std::int64_t count, std::int64_t expect, const Reader& read,
                                                            const Extractor& extract, const fs::path& work_dir,
                                                            const std::string& tag) {
    auto [box, located] = detail::locate_slate(clip, expect, read, extract, work_dir, tag);
    const fs::path dir = work_dir / tag;
    // Deletes the extracted frames on every way out, exceptions included. It holds references, so
    // it must be declared after `dir`, which then outlives it.
    struct Cleanup {
        const fs::path& root;
        const fs::path& dir;
        ~Cleanup() { remove_scratch(root, dir); }
    } cleanup{work_dir, dir};

    const auto images = extract(clip.path, first, count, dir, 720);
    if (images.empty()) throw Error("no se pudieron extraer cuadros");
    // Extraction can yield fewer frames than asked for, so the later limits use n and not `count`.
    const auto n = static_cast<std::int64_t>(images.size());

    // Rounds up so that the sheet never exceeds COARSE_TILES: one frame more than twice that
    // number gives a step of 3, not 2.
    const std::int64_t step = std::max<std::int64_t>(1, (n + COARSE_TILES - 1) / COARSE_TILES);
    std::vector<fs::path> shown;
    std::vector<std::int64_t> shown_numbers;
    for (std::int64_t i = 0; i < n; i += step) {
        shown.push_back(images[static_cast<std::size_t>(i)]);
        shown_numbers.push_back(first + i);
    }
    const fs::path coarse_sheet = work_dir / (tag + "_a.jpg");
    contact_sheet(shown, shown_numbers, coarse_sheet, 8, COARSE_TILE_W, box);
    SlateRead coarse = read(coarse_sheet, first, n, "closing");
    // The list of states decides first. The reader's own closing frame is a fallback, and counts
    // only if it is one of the frames that were on the sheet.
    std::optional<std::int64_t> c = first_closed(coarse.states, shown_numbers);
    if (!c && coarse.closed_frame &&
        std::find(shown_numbers.begin(), shown_numbers.end(), *coarse.closed_frame) != shown_numbers.end())
        c = coarse.closed_frame;
    if (located) fill_empty(coarse, *located, false);
    // When the locating pass found no box, the one from the coarse answer serves the close sheets
    // and the motion check.
    if (!box) box = coarse.slate_box;

    // The frames timecode predicts, read closely first.
    const std::int64_t tlo = std::max<std::int64_t>(0, expect - first - TC_FINE_HALF);
    const std::int64_t thi = std::min<std::int64_t>(n - 1, expect - first + TC_FINE_HALF);
    if (thi - tlo >= 4) {
        const auto imgs = pick(images, static_cast<std::size_t>(tlo), static_cast<std::size_t>(thi));
        const auto nums = count_from(first + tlo, imgs.size());
        const fs::path sheet = work_dir / (tag + "_tc.jpg");
        contact_sheet(imgs, nums, sheet, FINE_COLS, FINE_TILE_W, box);
        SlateRead tc = read(sheet, first + tlo, thi - tlo + 1, "closing");
        // Only a visible change from open to closed ends the reading here. Otherwise the
        // prediction may be off, and the coarse result decides where to look.
        if (const auto m = first_closed(tc.states, nums)) {
            const auto v = closing_in_window(imgs, nums, box).frame;
            fill_empty(tc, coarse, true);
            if (located) fill_empty(tc, *located, true);
            if (tc.roll.empty()) tc.roll = coarse.roll;
            if (tc.fps_written.empty()) tc.fps_written = coarse.fps_written;
            if (!tc.mos) tc.mos = coarse.mos;
            tc.slate_box = box;
            // Weighs the model's frame m against the motion's frame v. For m = 1042, a v of 1041
            // counts as agreement and keeps 1042 at 0.9. A v of 1039 is two to four frames
            // earlier, so 1039 wins at 0.8, as the sticks were already still. With v = 1030, v =
            // 1046 or no motion, 1042 stands at 0.75.
            if (v && std::llabs(*v - *m) <= 1) {
                tc.closed_frame = *m;
                tc.confidence = 0.9;
                tc.note = "modelo en los cuadros del golpe; movimiento coincide";
            } else if (v && *m - *v > 0 && *m - *v <= 4) {
                tc.closed_frame = *v;
                tc.confidence = 0.8;
                tc.note = fmt::format("primer cuadro quieto por movimiento; el modelo marcó {}", *m);
            } else {
                tc.closed_frame = *m;
                tc.confidence = 0.75;
                tc.note = "modelo en los cuadros del golpe";
            }
            return {std::move(tc), sheet};
        }
    }
    // Neither pass saw a closing, so the coarse reading goes back as it is, with the texts it
    // gathered.
    if (!c) return {std::move(coarse), coarse_sheet};

    // The sticks closed between the sampled frame before c and c itself, so the window covers that
    // gap with some margin. With first = 100, step = 4 and c = 140 the indexes are 34 to 44,
    // frames 134 to 144.
    const std::int64_t lo = std::max<std::int64_t>(0, *c - first - step - 2);
    const std::int64_t hi = std::min<std::int64_t>(n - 1, *c - first + 4);
    const auto imgs = pick(images, static_cast<std::size_t>(lo), static_cast<std::size_t>(std::max(lo, hi)));
    const auto nums = count_from(first + lo, imgs.size());
    const auto v = closing_in_window(imgs, nums, box).frame;
    const fs::path fine_sheet = work_dir / (tag + "_b.jpg");
    contact_sheet(imgs, nums, fine_sheet, FINE_COLS, FINE_TILE_W, box);
    SlateRead fine = read(fine_sheet, first + lo, static_cast<std::int64_t>(imgs.size()), "closing");
    const auto m = first_closed(fine.states, nums);
    fill_empty(fine, coarse, false);
    fine.slate_box = box;
    // When both agree to within a frame the motion's frame is taken here, whereas the pass around
    // the timecode keeps the model's: v = 1041 and m = 1042 give 1041.
    if (v && m && std::llabs(*v - *m) <= 1) {
        fine.closed_frame = *v;
        fine.confidence = 0.9;
        fine.note = "movimiento y modelo coinciden";
    } else if (m) {
        fine.closed_frame = *m;
        fine.confidence = 0.6;
        fine.note =
            "por el modelo" + (v ? fmt::format("; el movimiento dijo {}", *v) : std::string("; sin movimiento claro"));
    } else if (v) {
        fine.closed_frame = *v;
        fine.confidence = 0.4;
        fine.note = "solo por movimiento de la tablilla; el modelo no decidió (poco fiable)";
    } else {
        // Nothing was seen closely, so the middle of the coarse gap is used: c = 140 with a step
        // of 4 gives 138. The confidence of 0.35 is still above the 0.3 that measure_pair asks
        // for, so this counts as measured.
        fine.closed_frame = *c - step / 2;
        fine.confidence = 0.35;
        fine.note = fmt::format("solo la pasada gruesa: cierre entre {} y {}", first + lo, *c);
    }
    return {std::move(fine), fine_sheet};
}

// Picks the WAV that shares the most frames with the clip. For a clip from 1000 to 1100, a WAV
// from 1080 to 2000 shares 20 and beats one from 500 to 1010, which shares 10. Merely touching is
// no overlap, and on a tie the first in the list stays.
std::optional<WavInfo> wav_over(const ClipInfo& clip, const std::vector<WavInfo>& wavs) {
    std::optional<WavInfo> best;
    std::int64_t best_overlap = 0;
    for (const auto& w : wavs) {
        const std::int64_t overlap =
            std::min(clip.start + clip.frames, w.start + w.frames) - std::max(clip.start, w.start);
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = w;
        }
    }
    return best;
}

}  // namespace detail

// --- Measures ----------------------------------------------------------------------------------

Measure measure_pair(const ClipInfo& clip, const WavInfo& wav, double fps, std::int64_t offset_guess,
                     double guess_tolerance_s, const Reader& read, const Extractor& extract, const fs::path& work_dir,
                     const Mono* mono) {
    Measure m;
    m.clip = clip.name;
    m.wav = wav.name;
    // Clip names become folder names that are removed again.
    if (!base::is_safe_segment(clip.name)) {
        m.status = MeasureStatus::error;
        m.note = invalid_clip_note(clip.name);
        return m;
    }
    Mono own;
    // Without sound from the caller the whole WAV is read here, and a failure to read it is
    // thrown, not recorded. `own` is declared outside the block because `mono` points to it until
    // the end.
    if (!mono) {
        own = read_mono(wav.path);
        mono = &own;
    }
    // The second in the WAV at which the clip should begin, the inverse of clip_frame_of_wav_t for
    // frame 0. With the clip at 1100, the WAV at 1000, no guess and 25 fps it is 4 s, and the
    // search window is laid around it.
    const double s = (static_cast<double>(clip.start - offset_guess - wav.start)) / fps;
    // The recorder's own start can be louder than the clap; it is never tried when a later
    // transient is there.
    const auto claps =
        past_recorder_start(find_claps(mono->samples, mono->rate, std::max(0.0, s - guess_tolerance_s - PAIR_BEFORE_S),
                                       s + guess_tolerance_s + HEAD_SLATE_S, MAX_CANDIDATES));
    if (claps.empty()) {
        m.status = MeasureStatus::no_clap;
        m.note = "sin golpe claro en la ventana de la claqueta";
        return m;
    }
    // Frames to either side of the prediction: a tolerance of 2 s at 24 fps gives 48 plus
    // FRAMES_AROUND.
    const std::int64_t span = round_even(guess_tolerance_s * fps) + FRAMES_AROUND;
    for (std::size_t k = 0; k < claps.size(); ++k) {
        const Clap& clap = claps[k];
        const double expect = detail::clip_frame_of_wav_t(clip, wav, clap.t, fps, static_cast<double>(offset_guess));
        // Near the clip's start `first` stops at 0 but the count is not shortened, so the range
        // then reaches further past the prediction. A clap whose range lies wholly after the clip
        // is skipped.
        const std::int64_t first = std::max<std::int64_t>(0, round_even(expect) - span);
        std::int64_t count = 2 * span + 1;
        if (clip.frames > 0) count = std::min(count, clip.frames - first);
        if (count <= 0) continue;
        std::optional<SlateRead> reading;
        try {
            auto [r, sheet] = detail::read_two_pass(clip, first, count, round_even(expect), read, extract, work_dir,
                                                    fmt::format("{}_{}", clip.name, k));
            reading = std::move(r);
            m.sheet = sheet.string();
        } catch (const std::exception& e) {
            // One failed candidate doesn't end the search. A later success overwrites both status
            // and note.
            m.status = MeasureStatus::error;
            m.note = e.what();
            continue;
        }
        // Scene, take and MOS are kept even when this candidate shows no closing, since the slate
        // can be legible without it.
        if (reading) {
            if (!reading->scene.empty()) m.scene = reading->scene;
            if (!reading->take.empty()) m.take = reading->take;
            if (reading->mos) m.mos = true;
        }
        if (!reading || !reading->closed_frame || reading->confidence < 0.3) {
            m.status = MeasureStatus::no_slate;
            m.note = reading && !reading->note.empty() ? reading->note : "la claqueta no cierra en esos cuadros";
            continue;
        }
        // The guess is left out here, so the offset below is the full distance from timecode and
        // not a correction to add to the guess.
        const double clap_frame = static_cast<double>(wav.start) + clap.t * fps - static_cast<double>(clip.start);
        m.clap_t = clap.t;
        m.clap_frame_tc = clap_frame;
        m.closed_frame = reading->closed_frame;
        // The sticks met between the previous frame and the first closed one, so half a frame is
        // taken off. Closed at 150 with the clap at 140.2 gives 9.3, hence 9. A positive offset
        // means the sound runs early, a negative one that it runs late.
        m.offset_frames = round_even(static_cast<double>(*reading->closed_frame) - 0.5 - clap_frame);
        m.confidence = reading->confidence;
        m.note = reading->note;
        m.status = MeasureStatus::measured;
        return m;
    }
    return m;
}

// Smaller offsets make no rule: with min_frames = 2, the values -1, 0 and 1 are left out. Measures
// are not merged, so a WAV measured with two clips can appear twice.
std::vector<Json> rules_from(const std::vector<Measure>& measures, int min_frames) {
    std::vector<Json> rules;
    for (const auto& m : measures)
        if (m.status == MeasureStatus::measured && m.offset_frames && std::llabs(*m.offset_frames) >= min_frames)
            rules.push_back(Json{{"wav", m.wav}, {"frames", *m.offset_frames}});
    return rules;
}

// Builds a summary line, then one line for each measure that is off, then one for each unverified
// clip. The limit of 2 frames is fixed here and does not follow the min_frames given to
// rules_from.
std::vector<std::string> describe_measures(const std::vector<Measure>& measures, double fps) {
    int ok = 0, aligned = 0, off = 0, unverified = 0;
    for (const auto& m : measures) {
        if (m.status != MeasureStatus::measured) {
            ++unverified;
            continue;
        }
        ++ok;
        (std::llabs(m.offset_frames.value_or(0)) < 2 ? aligned : off) += 1;
    }
    std::vector<std::string> lines;
    lines.push_back(
        tr("Claquetas: {ok} medidas de {total} · {aligned} en sincronía · {off} con desfase · "
           "{unverified} sin verificar",
           "Slates: {ok} measured of {total} · {aligned} in sync · {off} out of sync · {unverified} "
           "unverified",
           {{"ok", ok}, {"total", measures.size()}, {"aligned", aligned}, {"off", off}, {"unverified", unverified}}));
    for (const auto& m : measures) {
        if (m.status != MeasureStatus::measured) continue;
        const std::int64_t o = m.offset_frames.value_or(0);
        if (std::llabs(o) < 2) continue;
        // The sign becomes a word and the rule keeps it: an offset of -48 at 24 fps reads as late
        // by 48 frames, 2.00 s, with rule -48.
        const std::string dir = o < 0 ? tr("tarde", "late") : tr("adelantado", "early");
        lines.push_back(tr("  {clip} ↔ {wav}: audio {dir} {frames} cuadros ({secs:.2f} s) → regla {rule:+d}",
                           "  {clip} ↔ {wav}: audio {dir} {frames} frames ({secs:.2f} s) → rule {rule:+d}",
                           {{"clip", m.clip},
                            {"wav", m.wav},
                            {"dir", dir},
                            {"frames", std::llabs(o)},
                            {"secs", static_cast<double>(std::llabs(o)) / fps},
                            {"rule", o}}));
    }
    for (const auto& m : measures)
        if (m.status != MeasureStatus::measured)
            lines.push_back(tr("  sin verificar: {clip} ({note})", "  unverified: {clip} ({note})",
                               {{"clip", m.clip}, {"note", m.note}}));
    return lines;
}

fs::path write_rules(const fs::path& path, const std::vector<Json>& rules,
                     const std::optional<std::vector<std::string>>& mute) {
    Json doc = Json::object();
    doc["rules"] = Json(rules);
    // An absent and an empty mute list are written alike, with no key. "rules" is written even
    // when it is empty.
    if (mute && !mute->empty()) doc["mute"] = Json(*mute);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    base::write_json_atomic(path, doc, {.indent = 2});
    return path;
}

// --- A whole day -------------------------------------------------------------------------------

std::shared_ptr<const Mono> SoundCache::get(const fs::path& path) {
    // The list is kept in order of use, with the newest at the back, so the front is the first to
    // go. Callers get shared ownership: a sound dropped from the cache stays valid for whoever
    // still holds it.
    const std::string key = path.string();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first == key) {
            // Copied before the erase, which invalidates the iterator.
            auto hit = *it;
            entries_.erase(it);
            entries_.push_back(hit);
            return hit.second;
        }
    auto mono = std::make_shared<const Mono>(read_mono(path));
    const std::size_t size = mono->samples.size() * sizeof(float);
    // Makes room until the new sound fits. One larger than the whole budget empties the cache and
    // is still stored, and it was decoded before this point, so memory can briefly exceed the
    // budget.
    while (!entries_.empty() && bytes_ + size > budget_) {
        bytes_ -= entries_.front().second->samples.size() * sizeof(float);
        entries_.erase(entries_.begin());
    }
    entries_.emplace_back(key, mono);
    bytes_ += size;
    return mono;
}

namespace {

// The pointer goes into the caller's vector and holds only while that vector is unchanged. With
// duplicate names the first one wins.
template <typename T>
const T* by_name(const std::vector<T>& items, const std::string& name) {
    for (const auto& i : items)
        if (i.name == name) return &i;
    return nullptr;
}

}  // namespace

// Lists the pairs first, then the clips already covered by sound, which are checked for drift. An
// entry whose clip or WAV is not in the lists makes no job.
std::vector<SlateJob> day_jobs(const precheck::Precheck& pc, const std::vector<ClipInfo>& clips,
                               const std::vector<WavInfo>& wavs) {
    std::vector<SlateJob> jobs;
    for (const auto& p : pc.pairs) {
        const auto* c = by_name(clips, p.clip);
        const auto* w = by_name(wavs, p.wav);
        // A pair starts from its estimated offset, while covered clips below start from 0, because
        // their timecode already overlaps.
        if (c && w) jobs.push_back({*c, *w, "pair", p.offset_estimate, PAIR_TOLERANCE_S});
    }
    std::vector<std::pair<std::string, std::string>> covered;  // clip, partial's sound file
    // The full list names no sound file; the empty string sends the clip to wav_over.
    for (const auto& name : pc.full) covered.emplace_back(name, "");
    for (const auto& e : pc.partial) {
        const Json* clip = base::find_member(e, "clip");
        const Json* audio = base::find_member(e, "audio");
        if (clip && clip->is_string())
            covered.emplace_back(clip->get<std::string>(),
                                 audio && audio->is_string() ? audio->get<std::string>() : "");
    }
    // Orders by clip name alone. The sort is stable, so a clip in both lists keeps its full entry
    // ahead of the partial one.
    std::stable_sort(covered.begin(), covered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, audio] : covered) {
        const auto* c = by_name(clips, name);
        if (!c) continue;
        std::optional<WavInfo> w;
        // The sound file named by the entry is preferred. If it is absent or unknown, the WAV with
        // the largest overlap is taken, and without any overlap the clip is passed over.
        if (const auto* named = audio.empty() ? nullptr : by_name(wavs, audio))
            w = *named;
        else
            w = detail::wav_over(*c, wavs);
        if (w) jobs.push_back({*c, *w, "verify", 0, COVERED_TOLERANCE_S});
    }
    return jobs;
}

void for_each_job(const std::vector<SlateJob>& jobs, const std::function<void(const SlateJob&, const Mono&)>& each,
                  const std::function<void(const SlateJob&, const std::string& note)>& unreadable,
                  const std::function<void(int, int)>& progress) {
    SoundCache sounds;
    const int total = static_cast<int>(jobs.size());
    for (int i = 0; i < total; ++i) {
        const SlateJob& job = jobs[static_cast<std::size_t>(i)];
        std::shared_ptr<const Mono> mono;
        // Only the reading of the sound is guarded: a bad WAV is reported and the day goes on, but
        // an exception thrown by `each` ends the loop.
        try {
            mono = sounds.get(job.wav.path);
        } catch (const std::exception& e) {
            unreadable(job, fmt::format("WAV: {}", e.what()));
            continue;
        }
        each(job, *mono);
        if (progress) progress(i + 1, total);
    }
}

// Gives one measure per job in job order, with unreadable sound recorded as an error, so the
// failures show up in the description and the saved file.
std::vector<Measure> measure_day(const precheck::Precheck& pc, const std::vector<ClipInfo>& clips,
                                 const std::vector<WavInfo>& wavs, const Reader& read, const fs::path& work_dir,
                                 const Extractor& extract, const base::LogSink& log,
                                 const std::function<void(int, int)>& progress) {
    const std::vector<SlateJob> jobs = day_jobs(pc, clips, wavs);
    fs::create_directories(work_dir);
    std::vector<Measure> out;
    const auto unreadable = [&](const SlateJob& job, const std::string& note) {
        Measure m;
        m.clip = job.clip.name;
        m.wav = job.wav.name;
        m.status = MeasureStatus::error;
        m.note = note;
        out.push_back(std::move(m));
    };
    const auto measure = [&](const SlateJob& job, const Mono& mono) {
        Measure m = measure_pair(job.clip, job.wav, pc.fps, job.guess, job.tolerance, read, extract, work_dir, &mono);
        // measure_pair sets the closing frame and the offset before it sets this status, so both
        // can be dereferenced here.
        if (m.status == MeasureStatus::measured)
            log(tr("  {clip} ↔ {wav}: cierre en {closed}, desfase {offset:+d}",
                   "  {clip} ↔ {wav}: closes at {closed}, offset {offset:+d}",
                   {{"clip", m.clip}, {"wav", m.wav}, {"closed", *m.closed_frame}, {"offset", *m.offset_frames}}));
        else
            log(tr("  {clip}: {status} ({note})", "  {clip}: {status} ({note})",
                   {{"clip", m.clip}, {"status", std::string(measure_status_text(m.status))}, {"note", m.note}}));
        out.push_back(std::move(m));
    };
    for_each_job(jobs, measure, unreadable, progress);
    return out;
}

// Failed measures are saved as well, with nulls for what they lack, and an empty day writes an
// empty list.
void save_measures(const fs::path& path, const std::vector<Measure>& measures) {
    Json list = Json::array();
    for (const auto& m : measures) list.push_back(m.as_dict());
    base::write_json_atomic(path, list, {.indent = 1});
}

}  // namespace qz::node::slate
