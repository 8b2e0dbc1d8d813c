#pragma once
// Render jobs as ffmpeg runs them: a job's picture is a list of segments (a clip's frames with
// its CDL and LUT, or black for a gap), scaled to the output size, blanked, stamped with the
// timecode of its first frame, with the sound of its first clip; exactly `frames` frames come
// out. A queue renders one job at a time on its own thread.

#include "standins/resolve/media.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qz::standin::resolve {

using Json = base::Json;

struct RenderSegment {
    std::filesystem::path source;  //!< empty for black
    std::int64_t first_frame = 0;  //!< first source frame
    std::int64_t frames = 0;
    std::optional<Cdl> cdl;
    std::optional<std::filesystem::path> lut;  //!< absolute path of a 3D LUT
};

struct RenderAudio {
    std::filesystem::path source;
    double offset = 0;  //!< seconds into the source where the job's first frame's sound is
};

struct RenderSpec {
    std::vector<RenderSegment> segments;
    std::filesystem::path output;
    std::string container;  //!< "mov", "mxf", "mp4"
    std::string codec;      //!< the stand-in's codec name ("ProRes422HQ", "DNxHRHQ", "H264", ...)
    std::int64_t width = 0, height = 0;
    double fps = 24;
    std::int64_t frames = 0;
    std::string timecode;                                   //!< of the first frame
    std::int64_t top = 0, bottom = 0, left = 0, right = 0;  //!< blanking in output pixels
    std::optional<RenderAudio> audio;
    std::string audio_codec;  //!< "" for the container's usual one
    std::int64_t video_quality = 0;
};

//! ffmpeg's arguments (after the program) for the spec: progress goes to workdir/"progress",
//! and segment k's LUT is read from workdir/"lut<k><extension>".
std::vector<std::string> ffmpeg_arguments(const RenderSpec& spec, const std::filesystem::path& workdir);

//! One job of the queue and how it went; the status members are guarded by `mutex`.
struct RenderJob {
    std::string id;
    std::string name;
    Json info;  //!< what GetRenderJobList shows of it
    RenderSpec spec;
    enum class Outcome { Normal, Fail, Short } outcome = Outcome::Normal;
    std::string fault_message;

    std::mutex mutex;
    bool cancelled = false;        //!< StopRendering reached it; a later StartRendering clears it
    std::string status = "Ready";  //!< Ready, Rendering, Complete, Failed, Cancelled
    int percent = 0;
    std::string error;
    std::int64_t time_ms = 0;
};

//! Where a render keeps its progress file and LUT copies: a folder of the temporary folder
//! named with this process's id ("qz-resolve-render-<pid>-XXXXXX"), made now.
std::filesystem::path make_workdir();

//! Removes the render work folders of the temporary folder whose process is gone (a stand-in
//! that was killed mid-render); folders of live processes and of this one stay. Gives the
//! removed folders.
std::vector<std::filesystem::path> remove_stale_workdirs();

//! Renders queued jobs one at a time on its own thread; joined (and a running ffmpeg killed)
//! on destruction. Work folders left by a killed stand-in are removed when a queue is made.
class RenderQueue {
public:
    RenderQueue(std::filesystem::path ffmpeg, std::chrono::seconds timeout);
    ~RenderQueue();
    void enqueue(std::shared_ptr<RenderJob> job);
    //! Cancels queued jobs and the running one (its ffmpeg's process group is killed), however
    //! soon another job is queued after it.
    void stop_all();
    bool busy();
    //! Waits until nothing is queued or running.
    void wait_idle();

private:
    void work(std::stop_token stop);
    void render(const std::shared_ptr<RenderJob>& job, std::stop_token stop);

    std::filesystem::path ffmpeg_;
    std::chrono::seconds timeout_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::shared_ptr<RenderJob>> queue_;
    std::shared_ptr<RenderJob> current_;  //!< the job rendering now
    bool running_ = false;
    std::jthread worker_;
};

}  // namespace qz::standin::resolve
