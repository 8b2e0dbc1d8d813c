/*
 * Renders jobs to files with ffmpeg, one at a time on a worker thread. A queued job is taken by
 * work and handed to render, which has ffmpeg_arguments write the command, watches the process and
 * reports status, percentage and error in the job itself. The queue's mutex guards the waiting
 * jobs and the running one, and each job's mutex guards its status and its cancel flag; the two
 * are not held together. Every render has a temporary folder named after the process id, so a
 * later process can tell which folders were left by one that is gone.
 */
#include "standins/resolve/render.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qz::standin::resolve {
namespace fs = std::filesystem;

namespace {

// Nine significant digits without trailing zeros, so 0.1 is written "0.1" and small CDL offsets
// keep their precision.
std::string num(double v) {
    return fmt::format("{:.9g}", v);
}

// The pixel format stands apart from the arguments because the filter graph needs it as well as
// the output options.
struct CodecArgs {
    std::vector<std::string> args;
    std::string pix_fmt;
};

// A codec name not listed here is rendered as H.264. The ProRes and DNxHR profiles fix their own
// data rate, so video_quality counts only for H.264 and H.265.
CodecArgs codec_args(const RenderSpec& spec) {
    const std::string& c = spec.codec;
    const auto prores = [](const char* profile, const char* pix) {
        return CodecArgs{{"-c:v", "prores_ks", "-profile:v", profile, "-vendor", "apl0"}, pix};
    };
    const auto dnxhr = [](const char* profile, const char* pix) {
        return CodecArgs{{"-c:v", "dnxhd", "-profile:v", profile}, pix};
    };
    if (c == "ProRes422Proxy") return prores("0", "yuv422p10le");
    if (c == "ProRes422LT") return prores("1", "yuv422p10le");
    if (c == "ProRes422") return prores("2", "yuv422p10le");
    if (c == "ProRes422HQ") return prores("3", "yuv422p10le");
    if (c == "ProRes4444") return prores("4", "yuv444p10le");
    if (c == "DNxHRLB") return dnxhr("dnxhr_lb", "yuv422p");
    if (c == "DNxHRSQ") return dnxhr("dnxhr_sq", "yuv422p");
    if (c == "DNxHRHQ") return dnxhr("dnxhr_hq", "yuv422p");
    if (c == "DNxHRHQX") return dnxhr("dnxhr_hqx", "yuv422p10le");
    if (c == "DNxHR444") return dnxhr("dnxhr_444", "yuv444p10le");
    CodecArgs a;
    if (c == "H265") {
        a.args = {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"};
    } else {
        a.args = {"-c:v", "libx264", "-preset", "veryfast"};
    }
    // A positive quality is a bit rate in kilobits per second: 8000 gives "-b:v 8000k". Otherwise
    // a constant quality is used.
    if (spec.video_quality > 0) {
        a.args.insert(a.args.end(), {"-b:v", fmt::format("{}k", spec.video_quality)});
    } else {
        a.args.insert(a.args.end(), {"-crf", "18"});
    }
    a.pix_fmt = "yuv420p";
    return a;
}

// The CDL as filters on 16-bit RGB: slope, offset and power per channel through lutrgb, the
// saturation (Rec. 709 luma weights) as a channel mix.
std::string cdl_filters(const Cdl& cdl) {
    const char* ch[3] = {"r", "g", "b"};
    std::string f = "format=rgb48le,lutrgb=";
    for (int c = 0; c < 3; ++c) {
        if (c) f += ":";
        // The offset stands in brackets because it may be negative, as in "*1.1+(-0.02)". Clipping
        // before pow keeps its base from going below 0, and the quotes keep the commas from being
        // read as the end of the filter.
        f += fmt::format("{}='pow(clip(val/maxval*{}+({}),0,1),{})*maxval'", ch[c], num(cdl.slope[c]),
                         num(cdl.offset[c]), num(cdl.power[c]));
    }
    if (cdl.saturation != 1) {
        const double s = cdl.saturation;
        const double w[3] = {0.2126, 0.7152, 0.0722};
        f += ",colorchannelmixer=";
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                if (r || c) f += ":";
                // At saturation 0.5 red becomes 0.6063 of red, 0.3576 of green and 0.0361 of blue.
                // Each row adds up to 1, so greys stay as they are.
                f += fmt::format("{}{}={}", ch[r], ch[c], num(w[c] * (1 - s) + (r == c ? s : 0)));
            }
        }
    }
    return f;
}

// A path as ffmpeg's file protocol, so no part of a name reads as another protocol or option.
std::string file_url(const fs::path& path) {
    return "file:" + fs::absolute(path).string();
}

// The name inside the filter graph is made from the segment's index, so the folders and stem of
// the LUT's path need no escaping there. The extension stays, since lut3d chooses its parser by
// it. render copies the files under the same pattern, and the two must agree.
std::string lut_name(std::size_t k, const fs::path& lut) {
    return fmt::format("lut{}{}", k, lut.extension().string());
}

}  // namespace

// Only builds the command: inputs first, then one filter graph, then the output options. The LUTs
// must already lie in workdir when ffmpeg starts.
std::vector<std::string> ffmpeg_arguments(const RenderSpec& spec, const fs::path& workdir) {
    std::vector<std::string> a = {"-nostdin", "-v", "error", "-y", "-progress", (workdir / "progress").string(),
                                  "-nostats"};
    const std::string rate = fps_rational(spec.fps);
    // Segments without a source take no ffmpeg input, so the two numberings drift apart: source,
    // gap, source gives 0, -1, 1.
    std::vector<int> input_of(spec.segments.size(), -1);
    int inputs = 0;
    for (std::size_t k = 0; k < spec.segments.size(); ++k) {
        if (spec.segments[k].source.empty()) continue;
        a.insert(a.end(), {"-i", file_url(spec.segments[k].source)});
        input_of[k] = inputs++;
    }
    int audio_input = -1;
    if (spec.audio) {
        // "-ss" applies to the input that follows it, so it has to come before this "-i".
        a.insert(a.end(), {"-ss", num(spec.audio->offset), "-i", file_url(spec.audio->source)});
        audio_input = inputs++;
    }
    const CodecArgs codec = codec_args(spec);
    std::string graph;
    for (std::size_t k = 0; k < spec.segments.size(); ++k) {
        const RenderSegment& s = spec.segments[k];
        std::string chain;
        if (input_of[k] < 0) {
            chain =
                fmt::format("color=c=black:s={}x{}:r={},trim=end_frame={}", spec.width, spec.height, rate, s.frames);
        } else {
            // The end frame is exclusive: 48 frames from frame 100 are 100 to 148. The times are
            // then rewritten from the frame number, so source frames are used one for one at the
            // timeline's rate, whatever rate the file has.
            chain = fmt::format("[{}:v:0]trim=start_frame={}:end_frame={},setpts=N/({})/TB", input_of[k], s.first_frame,
                                s.first_frame + s.frames, rate);
            if (s.cdl) chain += "," + cdl_filters(*s.cdl);
            if (s.lut) chain += fmt::format(",lut3d=file={}", (workdir / lut_name(k, *s.lut)).string());
            // A source that ends early is filled by repeating its last frame. The padding is as
            // long as the whole segment, enough for the worst case, and the trim cuts the surplus
            // so that later segments stay in place.
            chain += fmt::format(",scale={}:{},tpad=stop_mode=clone:stop={},trim=end_frame={}", spec.width, spec.height,
                                 s.frames, s.frames);
        }
        // concat needs the same size, pixel shape and format from every segment, so each chain
        // ends by setting them.
        chain += fmt::format(",setsar=1,format={}[s{}];", codec.pix_fmt, k);
        graph += chain;
    }
    for (std::size_t k = 0; k < spec.segments.size(); ++k) graph += fmt::format("[s{}]", k);
    graph += fmt::format("concat=n={}:v=1:a=0", spec.segments.size());
    // Blanking as a crop to the inner picture padded back with black: drawbox would take the
    // picture through 8 bits.
    if (spec.top > 0 || spec.left > 0 || spec.bottom < spec.height || spec.right < spec.width) {
        graph += fmt::format(",crop=w={}:h={}:x={}:y={},pad=w={}:h={}:x={}:y={}:color=black", spec.right - spec.left,
                             spec.bottom - spec.top, spec.left, spec.top, spec.width, spec.height, spec.left, spec.top);
    }
    // The frame count comes from the graph's own trim: MXF's muxer drops the last frame when
    // -frames:v cuts a file that also has sound.
    graph += fmt::format(",trim=end_frame={},setpts=N/({})/TB,format={}[v]", spec.frames, rate, codec.pix_fmt);
    if (audio_input >= 0) {
        // The sound is cut to the picture's length in samples: 48 frames at 24 fps are 2 s, or
        // 96000 samples. apad adds silence without end, so the trim after it is what lets the
        // render finish.
        const double seconds = static_cast<double>(spec.frames) / spec.fps;
        graph += fmt::format(";[{}:a:0]aresample=48000,apad,atrim=end_sample={},asetpts=N/SR/TB[a]", audio_input,
                             static_cast<std::int64_t>(std::llround(seconds * 48000)));
    }
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]"});
    if (audio_input >= 0) a.insert(a.end(), {"-map", "[a]"});
    a.insert(a.end(), {"-r", rate});
    a.insert(a.end(), codec.args.begin(), codec.args.end());
    a.insert(a.end(), {"-pix_fmt", codec.pix_fmt});
    if (!spec.timecode.empty()) a.insert(a.end(), {"-timecode", spec.timecode});
    if (audio_input >= 0) {
        std::string ac = spec.audio_codec;
        // Names for plain PCM become an encoder name that suits the container; another name goes
        // to ffmpeg unchanged.
        if (ac.empty() || ac == "lpcm" || ac == "pcm" || ac == "Linear PCM")
            ac = spec.container == "mp4" ? "aac" : "pcm_s24le";
        a.insert(a.end(), {"-c:a", ac});
    }
    // Source tags are kept out of the result, and the container is named outright so that the
    // output's extension does not choose it.
    a.insert(a.end(), {"-map_metadata", "-1", "-f", spec.container, file_url(spec.output)});
    return a;
}

namespace {

// Shared by make_workdir, which writes the names, and workdir_owner, which reads them back; the
// form is prefix, process id, dash, random letters.
constexpr std::string_view WORKDIR_PREFIX = "qz-resolve-render-";

// The process id a work folder's name carries; nullopt for any other name.
std::optional<pid_t> workdir_owner(const std::string& name) {
    if (!name.starts_with(WORKDIR_PREFIX)) return std::nullopt;
    const std::string rest = name.substr(WORKDIR_PREFIX.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // The digits must reach exactly to the dash: "4321-a1B2c3" gives 4321 and "12x-a1B2c3"
    // nothing. Zero is refused because kill would take it as the caller's whole process group.
    if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

// mkdtemp fills in the X letters in place and creates the folder under a name not yet in use. The
// caller has to remove it.
fs::path make_workdir() {
    std::string tmpl = (fs::temp_directory_path() / fmt::format("{}{}-XXXXXX", WORKDIR_PREFIX, ::getpid())).string();
    if (!::mkdtemp(tmpl.data())) throw base::Error("cannot make a working folder");
    return fs::path(tmpl);
}

// Entries that cannot be examined or removed are passed over, and the result lists only folders
// that are really gone.
std::vector<fs::path> remove_stale_workdirs() {
    std::vector<fs::path> removed;
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return removed;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = workdir_owner(it->path().filename().string());
        // Folders of this process may belong to a render that is still running.
        if (!owner || *owner == ::getpid()) continue;
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder has to be ruled out separately.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        // Only a process that is gone: one we may not signal still runs.
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code rm_ec;
        fs::remove_all(it->path(), rm_ec);
        if (!rm_ec) removed.push_back(it->path());
    }
    return removed;
}

// The thread starts within the initialiser list, so the members that work uses must be declared
// before worker_ in the class.
RenderQueue::RenderQueue(fs::path ffmpeg, std::chrono::seconds timeout)
    : ffmpeg_(std::move(ffmpeg)), timeout_(timeout), worker_([this](std::stop_token stop) { work(stop); }) {
    remove_stale_workdirs();
}

RenderQueue::~RenderQueue() {
    stop_all();
    worker_.request_stop();
    changed_.notify_all();
}

void RenderQueue::enqueue(std::shared_ptr<RenderJob> job) {
    {
        // The flag is cleared so that a stopped job can be queued again. It must happen before the
        // job is in the queue, or it could wipe out a stop that arrives in between.
        std::lock_guard jl(job->mutex);
        job->cancelled = false;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void RenderQueue::stop_all() {
    // The stop belongs to the jobs it reached, so a job queued right after it still renders
    // while the running one is ended.
    std::deque<std::shared_ptr<RenderJob>> dropped;
    std::shared_ptr<RenderJob> running;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
        running = current_;
    }
    for (auto& job : dropped) {
        std::lock_guard lock(job->mutex);
        job->cancelled = true;
        job->status = "Cancelled";
    }
    if (running) {
        std::lock_guard lock(running->mutex);
        // The running job gets only the flag; render notices it and writes the final status once
        // ffmpeg has ended.
        running->cancelled = true;
    }
    changed_.notify_all();
}

bool RenderQueue::busy() {
    std::lock_guard lock(mutex_);
    // work sets running_ under the same lock that takes the job off the queue, so a job between
    // the two is not mistaken for idleness.
    return running_ || !queue_.empty();
}

void RenderQueue::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !running_ && queue_.empty(); });
}

void RenderQueue::work(std::stop_token stop) {
    while (true) {
        std::shared_ptr<RenderJob> job;
        {
            std::unique_lock lock(mutex_);
            // The wait returns false only when a stop is requested and the queue is empty. Jobs
            // still queued at that point go through render, which looks at the token itself.
            if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            job = queue_.front();
            queue_.pop_front();
            current_ = job;
            running_ = true;
        }
        // Called without the queue's lock, so jobs can be added or stopped during a render.
        render(job, stop);
        {
            std::lock_guard lock(mutex_);
            current_.reset();
            running_ = false;
        }
        changed_.notify_all();
    }
}

void RenderQueue::render(const std::shared_ptr<RenderJob>& job, std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    // Status, error and time change under one lock, so a reader sees them together. Unless the job
    // is complete, the percentage stays where it was.
    const auto finish = [&](const std::string& status, const std::string& error) {
        std::lock_guard lock(job->mutex);
        job->status = status;
        job->error = error;
        if (status == "Complete") job->percent = 100;
        job->time_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    {
        std::lock_guard lock(job->mutex);
        // Catches a stop that came after work took the job but before ffmpeg was started.
        if (job->cancelled) {
            job->status = "Cancelled";
            job->error = "render stopped";
            return;
        }
        job->status = "Rendering";
    }
    if (job->outcome == RenderJob::Outcome::Fail) {
        finish("Failed", job->fault_message);
        return;
    }
    RenderSpec spec = job->spec;
    // Works on the copy, so the job keeps its full length. With segments of 30, 40 and 30 frames,
    // 100 becomes 50 and the segments 30, 20 and 0; the empty one is then removed.
    if (job->outcome == RenderJob::Outcome::Short) {
        spec.frames = std::max<std::int64_t>(1, spec.frames / 2);
        std::int64_t left = spec.frames;
        for (auto& s : spec.segments) {
            s.frames = std::min(s.frames, left);
            left -= s.frames;
        }
        std::erase_if(spec.segments, [](const RenderSegment& s) { return s.frames <= 0; });
    }
    fs::path workdir;
    try {
        workdir = make_workdir();
    } catch (const std::exception& e) {
        finish("Failed", e.what());
        return;
    }
    std::string error;
    // Failure is the starting assumption, so an exception below needs to supply only the error
    // text.
    std::string status = "Failed";
    try {
        for (std::size_t k = 0; k < spec.segments.size(); ++k)
            if (spec.segments[k].lut)
                fs::copy_file(*spec.segments[k].lut,
                              workdir / fmt::format("lut{}{}", k, spec.segments[k].lut->extension().string()));
        std::error_code ec;
        // An error here is not reported, since ffmpeg itself fails when it cannot open the output.
        fs::create_directories(spec.output.parent_path(), ec);
        std::vector<std::string> argv = {ffmpeg_.string()};
        const auto args = ffmpeg_arguments(spec, workdir);
        argv.insert(argv.end(), args.begin(), args.end());
        base::BackgroundProcess child(argv, {}, workdir / "ffmpeg.log");
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        std::optional<int> code;
        // wait gives no value while ffmpeg runs, so a stop or the deadline is noticed after about
        // a tenth of a second.
        while (!(code = child.wait(std::chrono::milliseconds(100)))) {
            bool cancel = false;
            {
                std::lock_guard lock(job->mutex);
                cancel = job->cancelled;
            }
            if (cancel || stop.stop_requested() || std::chrono::steady_clock::now() > deadline) {
                child.stop();
                // A stop takes precedence when the deadline has passed as well.
                status = cancel || stop.stop_requested() ? "Cancelled" : "Failed";
                error = status == "Failed" ? "render timed out" : "render stopped";
                break;
            }
            std::ifstream progress(workdir / "progress");
            std::string line;
            std::int64_t frame = 0;
            // ffmpeg keeps adding blocks to this file, so the last "frame=" line is the current
            // one. Frame 50 of 200 shows 25; 100 is left to finish, since the file is not closed
            // before ffmpeg exits.
            while (std::getline(progress, line))
                if (line.rfind("frame=", 0) == 0) frame = std::atoll(line.c_str() + 6);
            std::lock_guard lock(job->mutex);
            job->percent =
                static_cast<int>(std::min<std::int64_t>(99, frame * 100 / std::max<std::int64_t>(1, spec.frames)));
        }
        // Empty after a stop or timeout, whose status and error are already set.
        if (code) {
            if (*code == 0) {
                status = "Complete";
            } else {
                std::string log;
                try {
                    log = base::read_file(workdir / "ffmpeg.log");
                } catch (const std::exception&) {
                }
                while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
                // The last line of the log becomes the error. With a single line rfind gives npos,
                // and npos + 1 wraps to 0, which takes the whole text.
                error = log.empty() ? fmt::format("ffmpeg exited with {}", *code) : log.substr(log.rfind('\n') + 1);
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::error_code ec;
    // Removed before finish, so whoever sees a final status finds the folder already dealt with. A
    // failed removal does not change the job's result.
    fs::remove_all(workdir, ec);
    finish(status, error);
}

}  // namespace qz::standin::resolve
