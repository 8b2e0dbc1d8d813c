#pragma once
// FilmLight FLAPI's stand-in engine: shots probed with ffprobe, each deliverable rendered per
// shot with ffmpeg (the shot's CDL and LUT applied) into its OutputDirectory on a thread of its
// own, with a progress that ends at OPSTATUS_DONE.
//
// Faults, read from the environment when the call is made:
//   QZ_FLAPI_LAUNCH_ERROR=<text>   Connection.launch raises FLAPIException(text)
//   QZ_FLAPI_REFUSE=<file name>    SequenceDescriptor.get_for_file refuses that file
//   QZ_FLAPI_RENDER_ERROR=<text>   the render's progress carries Error = text after one file

#include "base/error.hpp"
#include "base/json.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::standin::flapi {

using base::Json;

//! FLAPIException.
class FlapiException : public base::Error {
public:
    using base::Error::Error;
};

inline constexpr const char* OPSTATUS_RUNNING = "OPSTATUS_RUNNING";
inline constexpr const char* OPSTATUS_DONE = "OPSTATUS_DONE";
inline constexpr const char* OPSTATUS_FAILED = "OPSTATUS_FAILED";

//! What ffprobe says of a camera file; throws FlapiException when it is not a movie.
struct Probe {
    std::int64_t frames = 0;
    std::string timecode = "00:00:00:00";
    std::string reel;
    double rate = 24.0;
};
Probe probe(const std::filesystem::path& file);

struct Shot {
    std::filesystem::path file;
    std::string clip;
    Probe probe;
    std::optional<std::array<double, 10>> cdl;
    std::string lut;
    Json metadata = Json::object();

    //! "clip", "tape", "srctc", "duration" and any metadata set; unknown keys give "".
    Json metadata_strings(const std::vector<std::string>& keys) const;
};

struct Scene {
    Json options = Json::object();
    std::vector<std::shared_ptr<Shot>> shots;
    int open_deltas = 0;
    bool closed = false;
};

//! The ffmpeg filter chain of a shot: the CDL (slope, offset, power per channel, saturation)
//! then the LUT (lut3d); empty when neither.
std::string filter_chain(const Shot& shot);

//! Renders every deliverable for every shot, one ffmpeg per file, on its own thread.
class Render {
public:
    Render(std::vector<Shot> shots, std::vector<Json> deliverables);
    ~Render();
    Json progress() const;
    void join();

private:
    void work();
    std::vector<Shot> shots_;
    std::vector<Json> deliverables_;
    mutable std::mutex mutex_;
    std::string status_ = OPSTATUS_RUNNING;
    double progress_ = 0;
    std::string text_;
    std::string error_;
    std::int64_t failed_ = 0;
    std::thread thread_;
};

}  // namespace qz::standin::flapi
