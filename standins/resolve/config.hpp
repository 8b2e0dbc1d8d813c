#pragma once
// What the Resolve stand-in is told by the file that QZ_RESOLVE_STANDIN names: where its tools
// and LUTs are, which clips carry off-speed or reel overrides, whether it is "running" at all,
// where calls are logged, and which calls answer wrongly on purpose (fault switches).
//
//   {"lut_root": "/tmp/luts", "log": "/tmp/calls.jsonl",
//    "overrides": {"A001C003.mov": {"metadata": {"Camera FPS": "48"}}},
//    "faults": [{"call": "SetSetting", "arg": "colorSpaceInput", "kind": "false"},
//               {"call": "GetSetting", "arg": "", "kind": "throw", "message": "boom"},
//               {"call": "Render", "arg": "A001C003", "kind": "short"}]}

#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz::standin::resolve {

using Json = base::Json;

//! The environment variable naming the configuration file.
inline constexpr const char* CONFIG_ENV = "QZ_RESOLVE_STANDIN";

//! How a switched call misbehaves.
enum class FaultKind {
    False,  //!< a success flag comes back false (an object call gives nothing)
    None,   //!< nothing comes back (None); a flag call gives false
    Throw,  //!< the call raises an error carrying `message`
    Alter,  //!< a read-back gives `value`, or the true value followed by a blank
    Fail,   //!< a render job ends "Failed"
    Short,  //!< a render job ends "Complete" with half its frames
};

//! A fault hits a call when `call` names it, `object` (when given) names the object called
//! (a media-pool item's or timeline's name, a project's name) and `arg` (when given) equals the
//! call's first argument as text. Special cases: an "ImportMedia" fault with an `arg` leaves out
//! the file of that name or path; a "Render" fault matches a job by `arg` = its custom name and
//! `object` = its first clip's name, and `kind` "fail" or "short" decides how it ends.
struct Fault {
    std::string call;                //!< API method name, or "Render" for a render job
    std::optional<std::string> arg;  //!< first argument as text ("" = called without one); absent matches any
    std::string object;              //!< name of the object called (item, project, timeline); empty matches any
    FaultKind kind = FaultKind::False;
    std::string message;
    std::optional<Json> value;  //!< what an altered read-back gives
    int times = -1;             //!< how many calls it hits; negative for every one
};

struct Config {
    bool running = true;
    std::filesystem::path lut_root = "/opt/resolve/LUT";
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::filesystem::path> ffprobe;
    std::optional<std::filesystem::path> log;  //!< JSON lines of every call; none keeps them in memory only
    Json overrides = Json::object();           //!< file name, stem or path -> {"properties", "metadata"}
    std::vector<Fault> faults;
    std::vector<std::string> hidden_constants;  //!< AUDIO_SYNC_* names left out ("all" hides every one)
    std::string product = "DaVinci Resolve Studio";
    std::string version = "18.6.6";
    int render_timeout_seconds = 600;
};

//! Reads a configuration object; unknown members are ignored. Throws base::Error naming the
//! member whose value has the wrong type.
Config parse_config(const Json& document, const std::filesystem::path& base_dir = {});

//! The configuration from the file named by QZ_RESOLVE_STANDIN, the defaults when the variable
//! is unset or empty. Throws base::Error when the file cannot be read or parsed.
Config load_config_from_env();

//! The configuration file's text (empty when QZ_RESOLVE_STANDIN is unset), so a caller can tell
//! whether the configuration changed since it last made an engine.
std::string config_identity();

}  // namespace qz::standin::resolve
