/*
 * Runs ffprobe and ffmpeg as child processes to describe camera files and render them. The Probe
 * that probe() fills travels inside each Shot, and a render later takes its timecode and frame
 * count from there instead of probing again. A Render starts its worker thread on construction;
 * work() goes through its own shots and deliverables and shares only the status fields with
 * progress(), under mutex_. Destroying a Render waits for that worker.
 */
#include "standins/flapi/engine.hpp"

#include "base/process.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace qz::standin::flapi {

namespace fs = std::filesystem;

namespace {

// Unset and empty variables read the same, so a fault variable set to nothing counts as off.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string text_of(const Json& object, const char* key) {
    const Json* v = base::find_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// "24000/1001" gives about 23.976 and "25" gives 25. A zero denominator, as in "0/0", or a text
// that is no number falls back to 24.
double rate_of(const std::string& text) {
    const auto slash = text.find('/');
    try {
        if (slash == std::string::npos) return std::stod(text);
        const double d = std::stod(text.substr(slash + 1));
        return d > 0 ? std::stod(text.substr(0, slash)) / d : 24.0;
    } catch (const std::exception&) {
        return 24.0;
    }
}

// Fixed notation keeps exponents out of the filter text: 0.00001 is written 0.000010, not 1e-05.
std::string number(double v) {
    return fmt::format("{:.6f}", v);
}

// The ffmpeg encoder arguments of a deliverable's Codec.
std::vector<std::string> encoder_of(const std::string& codec) {
    if (codec.find("ProRes") != std::string::npos || codec.find("prores") != std::string::npos)
        return {"-c:v", "prores_ks", "-profile:v", "3"};
    if (codec.find("264") != std::string::npos)
        return {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    // A missing or unrecognised codec name still renders, as MPEG-4.
    return {"-c:v", "mpeg4", "-q:v", "3"};
}

}  // namespace

Probe probe(const fs::path& file) {
    if (!fs::is_regular_file(file)) throw FlapiException(fmt::format("cannot open {}", file.string()));
    // -count_frames makes ffprobe decode the whole video stream to fill nb_read_frames, so the
    // time this takes grows with the length of the clip.
    const auto r =
        base::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_frames,nb_read_frames,r_frame_rate:stream_tags=timecode,reel_name:format_tags="
                           "timecode,reel_name",
                           "-count_frames", "-of", "json", file.string()},
                          {.timeout = std::chrono::seconds(60)});
    if (r.exit_code != 0) throw FlapiException(fmt::format("unsupported file {}", file.string()));
    Json doc;
    try {
        doc = base::parse_json(r.out);
    } catch (const std::exception&) {
        throw FlapiException(fmt::format("unsupported file {}", file.string()));
    }
    const Json* streams = base::find_member(doc, "streams");
    if (!streams || !streams->is_array() || streams->empty())
        throw FlapiException(fmt::format("no picture in {}", file.string()));
    const Json& s = (*streams)[0];
    Probe p;
    // The decoded count is preferred to the one the container states. An absent or non-numeric
    // value makes stoll throw, which moves on to the next key; if both fail, frames stays 0.
    for (const char* key : {"nb_read_frames", "nb_frames"}) {
        try {
            p.frames = std::stoll(text_of(s, key));
            break;
        } catch (const std::exception&) {
        }
    }
    p.rate = rate_of(text_of(s, "r_frame_rate"));
    const Json* stags = base::find_member(s, "tags");
    const Json* format = base::find_member(doc, "format");
    const Json* ftags = format ? base::find_member(*format, "tags") : nullptr;
    // Stream tags come before format tags, and each field is settled separately: a timecode from
    // the stream can be joined by a reel name from the format. The default timecode doubles as the
    // mark for "not found yet".
    for (const Json* tags : {stags, ftags}) {
        if (!tags) continue;
        if (std::string tc = text_of(*tags, "timecode"); !tc.empty() && p.timecode == "00:00:00:00") p.timecode = tc;
        if (std::string reel = text_of(*tags, "reel_name"); !reel.empty() && p.reel.empty()) p.reel = reel;
    }
    if (p.reel.empty()) p.reel = file.stem().string();
    return p;
}

Json Shot::metadata_strings(const std::vector<std::string>& keys) const {
    // The four fixed keys are answered from the shot itself, so metadata set under the same name
    // does not replace them. The duration is a frame count written as text.
    Json out = Json::object();
    for (const auto& key : keys) {
        if (key == "clip") {
            out[key] = clip;
        } else if (key == "tape") {
            out[key] = probe.reel;
        } else if (key == "srctc") {
            out[key] = probe.timecode;
        } else if (key == "duration") {
            out[key] = std::to_string(probe.frames);
        } else {
            out[key] = metadata.value(key, std::string());
        }
    }
    return out;
}

std::string filter_chain(const Shot& shot) {
    std::vector<std::string> filters;
    if (shot.cdl) {
        const auto& c = *shot.cdl;
        std::string expr;
        const char* names[3] = {"r", "g", "b"};
        for (int i = 0; i < 3; ++i) {
            if (i) expr += ":";
            // c holds slopes in 0-2, offsets in 3-5, powers in 6-8 and saturation in 9. For value
            // 128 of 255 with slope 1.2, offset 0.01 and power 1: 0.502*1.2+0.01 is 0.612, which
            // gives about 156. Clipping comes before pow so that a negative base never reaches it,
            // and the quotes keep the commas from ending the filter.
            expr += fmt::format("{}='pow(clip(val/maxval*{}+{},0,1),{})*maxval'", names[i], number(c[i]),
                                number(c[3 + i]), number(c[6 + i]));
        }
        filters.push_back("lutrgb=" + expr);
        if (c[9] != 1.0) filters.push_back("hue=s=" + number(c[9]));
    }
    if (!shot.lut.empty()) filters.push_back("lut3d=file=" + shot.lut);
    std::string chain;
    for (const auto& f : filters) chain += (chain.empty() ? "" : ",") + f;
    return chain;
}

Render::Render(std::vector<Shot> shots, std::vector<Json> deliverables)
    : shots_(std::move(shots)), deliverables_(std::move(deliverables)) {
    // Started in the constructor body, when the members that work() uses are already initialised.
    thread_ = std::thread([this] { work(); });
}

// A std::thread destroyed while joinable terminates the program, so this blocks until the files
// still to be rendered are done or one fails.
Render::~Render() {
    join();
}

void Render::join() {
    // After the first join the thread is no longer joinable, so the destructor can follow an
    // explicit join().
    if (thread_.joinable()) thread_.join();
}

Json Render::progress() const {
    // One lock covers all fields, so a status is never paired with the error or progress of
    // another moment.
    std::lock_guard lock(mutex_);
    Json p = {{"Status", status_}, {"Progress", progress_}, {"ProgressText", text_}, {"Failed", failed_}};
    if (!error_.empty()) p["Error"] = error_;
    return p;
}

void Render::work() {
    const std::string fault = env_text("QZ_FLAPI_RENDER_ERROR");
    const std::size_t total = shots_.size() * deliverables_.size();
    std::size_t done = 0;
    for (const auto& deliverable : deliverables_) {
        const fs::path folder = text_of(deliverable, "OutputDirectory");
        std::string container = text_of(deliverable, "Container");
        if (container.empty()) container = "mov";
        for (const auto& shot : shots_) {
            {
                // This scope ends before ffmpeg starts; holding the lock longer would make
                // progress() wait for a whole file.
                std::lock_guard lock(mutex_);
                text_ = fmt::format("{} {}", text_of(deliverable, "Name"), shot.clip);
            }
            std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-nostdin", "-i", shot.file.string()};
            if (const std::string chain = filter_chain(shot); !chain.empty()) {
                argv.push_back("-vf");
                argv.push_back(chain);
            }
            for (auto& a : encoder_of(text_of(deliverable, "Codec"))) argv.push_back(a);
            argv.insert(argv.end(),
                        {"-an", "-timecode", shot.probe.timecode, (folder / (shot.clip + "." + container)).string()});
            const auto r = base::run_process(argv, {.timeout = std::chrono::minutes(10)});
            // Held to the end of the iteration, early returns included, so progress, status and
            // error change together. With 2 shots and 3 deliverables, total is 6 and the second
            // file brings progress to 0.333.
            std::lock_guard lock(mutex_);
            ++done;
            progress_ = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
            // The first failure ends the whole render. All frames of that shot count as failed,
            // and files finished earlier stay in place.
            if (r.exit_code != 0) {
                failed_ += shot.probe.frames;
                status_ = OPSTATUS_FAILED;
                error_ = fmt::format("ffmpeg failed on {}: {}", shot.clip, r.err);
                return;
            }
            // Checked after a successful encode, so the scripted fault leaves one finished file
            // behind.
            if (!fault.empty()) {
                status_ = OPSTATUS_FAILED;
                error_ = fault;
                return;
            }
        }
    }
    // Also reached directly when there are no shots or no deliverables: such a render is done at
    // once, with progress 1.
    std::lock_guard lock(mutex_);
    progress_ = 1.0;
    text_ = "Complete";
    status_ = OPSTATUS_DONE;
}

}  // namespace qz::standin::flapi
