/*
 * Simulates an editing program's scripting objects in memory: the engine, its projects, media
 * pool, timelines and their items, and hands the actual rendering to a RenderQueue. Every object
 * shares one Core, which holds the configuration, the call log, the LUT list, the queue and the
 * mutex. A typical API method locks that mutex, calls Core::enter to log itself and look up a
 * switched fault, lets fails decide whether to stop, and then reads or changes state, with altered
 * applied to some read-backs. Methods whose names end in _locked take no lock and expect the
 * caller to hold it. Media is probed on import, placed on timelines, and turned by AddRenderJob
 * into a self-contained job that StartRendering puts on the queue.
 */
#include "standins/resolve/engine.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "standins/resolve/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <set>

namespace qz::standin::resolve {
namespace fs = std::filesystem;
using base::Error;

// ---------------------------------------------------------------------------------------------
// The engine's shared state

namespace {
// Set when the current call of this thread hit a fault switched to "none".
thread_local bool none_fault = false;
// Removes what an earlier call left behind when its result wasn't passed through take_none_fault;
// otherwise that old flag would turn the present call's answer into None.
void reset_none_fault() {
    none_fault = false;
}
}  // namespace

// The state behind all objects of one engine, held by shared_ptr in each of them. A project or
// clip that outlives the Engine object therefore still has its lock, log and configuration.
struct Core {
    Config config;
    fs::path ffprobe, ffmpeg;
    mutable std::recursive_mutex mutex;
    // Entries pile up for the life of the engine; calls and calls_of return copies of them.
    std::vector<Json> calls;
    std::int64_t seq = 0;
    std::atomic<std::int64_t> ids{0};
    // Passed by address to probe_media, so a caller can read through probe_count whether media was
    // probed again.
    std::int64_t probes = 0;
    std::set<std::string> luts;  // relative paths Resolve's LUT list shows
    std::string page = "media";
    // Created in Engine::create after ffmpeg has been located, as the queue needs the tool's path
    // and the time limit from its start.
    std::unique_ptr<RenderQueue> renders;

    // One counter serves all kinds, so the number alone is unique within the engine. A fresh
    // engine's manager is "pm-1"; its first project is then "project-2", with pool "pool-3" and
    // root folder "folder-4".
    std::string new_id(const char* kind) { return fmt::format("{}-{}", kind, ++ids); }

    // A switched fault for this call: `arg` nullopt matches only faults without "arg"; with
    // `need_arg`, only faults that name an argument count.
    std::optional<Fault> match(std::string_view call, const std::string& object, const std::optional<std::string>& arg,
                               bool need_arg = false) {
        // The first fault in configuration order that fits wins, so a narrow fault has to stand
        // before a general one for the same call. A fault without "arg" fits whatever the first
        // argument is.
        for (auto& f : config.faults) {
            if (f.call != call || f.times == 0) continue;
            if (!f.object.empty() && f.object != object) continue;
            if (f.arg) {
                if (!arg || *f.arg != *arg) continue;
            } else if (need_arg) {
                continue;
            }
            // Counts down inside the stored configuration. With times 1 the first hit leaves 0,
            // and the test at the top of the loop skips the fault from then on. Negative counts
            // are left alone and don't run out.
            if (f.times > 0) --f.times;
            return f;
        }
        return std::nullopt;
    }

    // The first step of an API method, called with the mutex held. It logs the call even when the
    // method goes on to refuse its arguments, and gives back the fault that hit, for fails and
    // altered to act on.
    std::optional<Fault> enter(std::string_view object, const std::string& name, std::string_view call, Json args) {
        reset_none_fault();
        std::string arg;
        // Without arguments the text stays "", so a fault with an "arg" of "" hits both a call
        // without arguments and one whose first argument is an empty text.
        if (!args.empty()) {
            const Json& first = args.front();
            // Arguments that aren't text are compared in their JSON form: the number 1 as 1, true
            // as true, a list as its whole dump.
            arg = first.is_string() ? first.get<std::string>() : first.dump();
        }
        auto f = match(call, name, arg);
        // The arguments are moved into the entry, so this has to follow the matching above, which
        // still reads them.
        Json entry = {{"seq", ++seq}, {"object", object}, {"name", name}, {"call", call}, {"args", std::move(args)}};
        if (f) entry["fault"] = fault_text(f->kind);
        if (config.log) {
            // Opened for appending and closed again on each call, so the line is written out
            // before the method goes on and another process can follow the log.
            std::ofstream out(*config.log, std::ios::app);
            out << base::dump_json(entry, {.compact = true}) << '\n';
        }
        calls.push_back(std::move(entry));
        return f;
    }

    // The reverse of the words that the configuration parser accepts, so the log uses the same
    // spelling. The last return is there for a value outside the enum.
    static const char* fault_text(FaultKind k) {
        switch (k) {
            case FaultKind::False: return "false";
            case FaultKind::None: return "none";
            case FaultKind::Throw: return "throw";
            case FaultKind::Alter: return "alter";
            case FaultKind::Fail: return "fail";
            case FaultKind::Short: return "short";
        }
        return "";
    }

    void scan_luts() {
        // Rebuilt from scratch, so files that were removed disappear from the list. A missing
        // folder leaves it empty, and SetLUT then refuses each path.
        luts.clear();
        std::error_code ec;
        if (!fs::is_directory(config.lut_root, ec)) return;
        // Uses the error_code forms, so an unreadable directory ends the walk instead of throwing.
        // What was found up to that point stays listed.
        for (auto it = fs::recursive_directory_iterator(config.lut_root, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            // Lower-cased, so LOOK.CUBE is listed as well. The path itself keeps its case, and
            // SetLUT compares it exactly.
            const std::string ext = base::ascii_lower(it->path().extension().string());
            if (ext == ".cube" || ext == ".3dl" || ext == ".dat" || ext == ".m3d" || ext == ".csp")
                luts.insert(fs::relative(it->path(), config.lut_root, ec).generic_string());
        }
    }
};

namespace {

// True when the switched fault makes the call fail quietly; a throwing fault raises here.
bool fails(const std::optional<Fault>& f) {
    if (!f) return false;
    // Leaves the API method through an exception before it has changed anything, as fails is
    // called directly after enter.
    if (f->kind == FaultKind::Throw) throw api::CallError(f->message);
    // The C++ return value can't say "None", so the flag carries it to the Python layer, which
    // collects it with take_none_fault.
    if (f->kind == FaultKind::None) none_fault = true;
    // Alter, Fail and Short give false: the method runs on, and altered or the render job deals
    // with them.
    return f->kind == FaultKind::False || f->kind == FaultKind::None;
}

// Gives the value a read-back should show. Without an Alter fault it is returned unchanged; with
// one, the fault's own "value" replaces it, or a small change is made to the true value.
Json altered(const std::optional<Fault>& f, Json v) {
    if (!f || f->kind != FaultKind::Alter) return v;
    if (f->value) return *f->value;
    // The changed value stays close to the true one: "24" reads as "24 " and 1080 as 1081, so a
    // script that compares what it wrote with what it reads will notice.
    if (v.is_string()) return v.get<std::string>() + " ";
    if (v.is_number_integer()) return v.get<std::int64_t>() + 1;
    if (v.is_number()) return v.get<double>() + 1;
    if (v.is_object()) {
        // A map reads back with its first number (else its first text) altered.
        for (const bool numbers : {true, false}) {
            // The first pass looks for a number, the second for a text, and one member is changed.
            // {"a": "x", "b": 2} reads back with b as 3 and a untouched. The recursion can't reach
            // a configured value, since that case returned above.
            for (auto& [k, member] : v.items()) {
                if (numbers ? member.is_number() : member.is_string()) {
                    member = altered(f, member);
                    return v;
                }
            }
        }
    }
    // Booleans, null, arrays and maps without a number or text come back as they were.
    return v;
}

// Used for logging. A null pointer, also one left by a failed cast to the concrete type, becomes
// null in the list, so positions still line up with what the caller passed.
template <class T>
Json names_of(const std::vector<std::shared_ptr<T>>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(i ? Json(i->name_locked()) : Json());
    return out;
}

// Settings, properties and metadata are kept as text, and this makes that text from a JSON value:
// true becomes "1", 1920 becomes "1920", and a text stays itself.
std::string json_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number()) return base::format_general(v.get<double>(), 12);
    return v.dump();
}

std::string fps_setting_text(double fps) {
    return fps_text(fps);
}

// These keys also define which settings exist: SetSetting refuses a key that isn't here, and a
// project file's other keys are dropped on import. The values are text, numbers included.
Json default_settings() {
    return Json{{"timelineFrameRate", "24"},
                {"timelinePlaybackFrameRate", "24"},
                {"timelineResolutionWidth", "1920"},
                {"timelineResolutionHeight", "1080"},
                {"timelineOutputResolutionWidth", "1920"},
                {"timelineOutputResolutionHeight", "1080"},
                {"timelinePixelAspectRatio", "square"},
                {"timelineDropFrameTimecode", "0"},
                {"timelineInterlaceProcessing", "0"},
                {"videoMonitorFormat", "HD 1080p 24"},
                {"videoDataLevels", "Video"},
                {"colorScienceMode", "davinciYRGB"},
                {"colorSpaceInput", "Rec.709 Gamma 2.4"},
                {"colorSpaceTimeline", "Rec.709 Gamma 2.4"},
                {"colorSpaceOutput", "Rec.709 Gamma 2.4"},
                {"colorSpaceOutputGamutMapping", "None"},
                {"separateColorSpaceAndGamma", "0"},
                {"rcmPresetMode", "Custom"},
                {"inputDRT", "None"},
                {"outputDRT", "None"},
                {"useColorSpaceAwareGradingTools", "0"},
                {"hdrMasteringOn", "0"},
                {"hdrMasteringLuminanceMax", "1000"},
                {"graphicsWhiteLevel", "200"},
                {"imageResizingGamma", "Log"},
                {"imageDeinterlaceQuality", "Normal"},
                {"inputSizingPreset", "None"},
                {"superScale", "1"},
                {"perfProxyMediaMode", "0"},
                {"perfOptimisedMediaOn", "1"},
                {"perfRenderCacheMode", "0"},
                {"audioCaptureNumChannels", "2"},
                {"audioPlayoutNumChannels", "2"},
                {"audioOutputHasTimecode", "0"}};
}

// The values SetSetting accepts for colorScienceMode; other texts for that key are refused.
const std::set<std::string>& color_science_modes() {
    static const std::set<std::string> modes = {"davinciYRGB", "davinciYRGBColorManaged", "davinciYRGBColorManagedv2",
                                                "acescc", "acescct"};
    return modes;
}

// Formats: description -> extension; codecs per extension: description -> codec name.
const Json& render_formats() {
    static const Json f = {{"QuickTime", "mov"}, {"MXF OP1A", "mxf_op1a"}, {"MP4", "mp4"}};
    return f;
}

// Maps each codec's description to its name for one extension. An unknown extension gives an empty
// map, so no codec can be chosen for it.
Json render_codecs(const std::string& ext) {
    if (ext == "mov")
        return {{"Apple ProRes 422 Proxy", "ProRes422Proxy"},
                {"Apple ProRes 422 LT", "ProRes422LT"},
                {"Apple ProRes 422", "ProRes422"},
                {"Apple ProRes 422 HQ", "ProRes422HQ"},
                {"Apple ProRes 4444", "ProRes4444"},
                {"DNxHR LB", "DNxHRLB"},
                {"DNxHR SQ", "DNxHRSQ"},
                {"DNxHR HQ", "DNxHRHQ"},
                {"H.264", "H264"}};
    if (ext == "mxf_op1a")
        return {{"DNxHR LB", "DNxHRLB"},
                {"DNxHR SQ", "DNxHRSQ"},
                {"DNxHR HQ", "DNxHRHQ"},
                {"DNxHR HQX", "DNxHRHQX"},
                {"DNxHR 444", "DNxHR444"}};
    if (ext == "mp4") return {{"H.264", "H264"}, {"H.265", "H265"}};
    return Json::object();
}

// The starting presets of each project, in the shape that SaveAsNewRenderPreset writes and
// LoadRenderPreset reads. An empty "settings" means that loading the preset changes format and
// codec and leaves the other render settings alone.
Json builtin_presets() {
    return {{"ProRes 422 HQ", {{"format", "mov"}, {"codec", "ProRes422HQ"}, {"settings", Json::object()}}},
            {"ProRes 422 Proxy", {{"format", "mov"}, {"codec", "ProRes422Proxy"}, {"settings", Json::object()}}},
            {"H.264 Master", {{"format", "mp4"}, {"codec", "H264"}, {"settings", Json::object()}}},
            {"H.265 Master", {{"format", "mp4"}, {"codec", "H265"}, {"settings", Json::object()}}},
            {"YouTube - 1080p",
             {{"format", "mp4"}, {"codec", "H264"}, {"settings", {{"FormatWidth", 1920}, {"FormatHeight", 1080}}}}},
            {"DNxHR HQ MXF", {{"format", "mxf_op1a"}, {"codec", "DNxHRHQ"}, {"settings", Json::object()}}}};
}

// Both spellings of MXF lead to one container, and a format it doesn't know is treated as mov.
std::string container_of(const std::string& format) {
    if (format == "mxf_op1a" || format == "mxf") return "mxf";
    if (format == "mp4") return "mp4";
    return "mov";
}

std::string extension_of(const std::string& format) {
    // Cuts at the underscore: "mxf_op1a" gives "mxf". Without one, find returns npos and substr
    // keeps the whole text, so "mov" stays "mov".
    const auto cut = format.find('_');
    return base::ascii_lower(format.substr(0, cut));
}

std::string uuid() {
    static std::mt19937_64 rng{std::random_device{}()};
    // Two 64-bit draws fill the five groups: the first gives 32, 16 and 16 bits, the second 16 and
    // 48. The bits are purely random and no version field is set.
    const std::uint64_t a = rng(), b = rng();
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                       b & 0xffffffffffffULL);
}

std::string utf16le_with_bom(const std::string& utf8) {
    // The decoder below takes each length from the lead byte and reads the following bytes without
    // a bounds check, so it depends on well-formed input.
    const std::string text = base::sanitize_utf8(utf8);
    // FF FE is the byte order mark of little-endian UTF-16, matching put, which writes the low
    // byte first.
    std::string out = "\xFF\xFE";
    const auto put = [&](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t n;
        // The lead byte tells the length and gives the top bits; each following byte adds six. For
        // C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is E9, the letter é.
        if (c < 0x80)
            cp = c, n = 1;
        else if (c < 0xE0)
            cp = c & 0x1F, n = 2;
        else if (c < 0xF0)
            cp = c & 0x0F, n = 3;
        else
            cp = c & 0x07, n = 4;
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // Code points above FFFF need two units. For 1F600 the remainder is F600: the upper
            // ten bits, 3D, give D83D and the lower ten, 200, give DE00.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Quotes a field just when it holds a comma, a quote or a line break, and doubles inner quotes:
// say "hi" becomes "say ""hi""". Other fields are written bare.
std::string csv_field(const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::optional<std::int64_t> whole(const Json& v) {
    if (v.is_boolean()) return std::nullopt;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Infinity equals its own floor, so the finite test is needed to keep it from being cast
        // to an integer.
        if (std::isfinite(d) && d == std::floor(d)) return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (v.is_string()) return base::parse_int(v.get<std::string>());
    return std::nullopt;
}

}  // namespace

// Reads and clears in one step, so one fault affects one answer. The flag is per thread, so it has
// to be taken on the thread that made the call.
bool take_none_fault() {
    const bool was = none_fault;
    none_fault = false;
    return was;
}

// The known metadata fields. SetMetadata refuses others, the map form of GetMetadata lists just
// these, and their order here is the column order in ExportMetadata.
const std::vector<std::string>& metadata_keys() {
    static const std::vector<std::string> keys = {"Description",
                                                  "Comments",
                                                  "Keywords",
                                                  "People",
                                                  "Shot",
                                                  "Scene",
                                                  "Take",
                                                  "Angle",
                                                  "Move",
                                                  "Day / Night",
                                                  "Environment",
                                                  "Shoot Day",
                                                  "Date Recorded",
                                                  "Camera #",
                                                  "Camera Type",
                                                  "Camera Manufacturer",
                                                  "Camera Serial #",
                                                  "Camera ID",
                                                  "Camera Notes",
                                                  "Camera Format",
                                                  "Camera FPS",
                                                  "Camera Aperture",
                                                  "Shutter",
                                                  "Shutter Type",
                                                  "ISO",
                                                  "White Point (Kelvin)",
                                                  "White Balance Tint",
                                                  "Lens Type",
                                                  "Lens Number",
                                                  "Lens Notes",
                                                  "Focal Point (mm)",
                                                  "Distance",
                                                  "Filter",
                                                  "Roll Card #",
                                                  "Reel Number",
                                                  "Sound Roll #",
                                                  "Audio Recorder Card #",
                                                  "Audio Notes",
                                                  "Good Take",
                                                  "Unit Name",
                                                  "Production Name",
                                                  "Director",
                                                  "Producer",
                                                  "Director of Photography",
                                                  "Camera Operator",
                                                  "Script Supervisor",
                                                  "Sound Recordist",
                                                  "Location",
                                                  "Episode #",
                                                  "Episode Name",
                                                  "Program Name",
                                                  "Slate TC",
                                                  "LUT Used",
                                                  "Tape"};
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Engine

namespace {

// A configured path wins, then a program found on the system, then a fixed place in /usr/bin that
// isn't checked. A missing tool therefore shows up when it is run and not when the engine is
// created.
fs::path locate(const std::optional<fs::path>& configured, const char* name) {
    if (configured) return fs::absolute(*configured);
    if (auto found = base::find_program(name)) return fs::absolute(*found);
    return fs::path("/usr/bin") / name;
}

// The names that Python sees as attributes of the engine, with their values. Their order here is
// the order in which constant_names returns them.
const std::vector<std::pair<std::string, std::int64_t>>& constant_table() {
    static const std::vector<std::pair<std::string, std::int64_t>> table = {
        {"AUDIO_SYNC_MODE", SyncConstants::MODE},
        {"AUDIO_SYNC_CHANNEL_NUMBER", SyncConstants::CHANNEL_NUMBER},
        {"AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO", SyncConstants::RETAIN_EMBEDDED_AUDIO},
        {"AUDIO_SYNC_RETAIN_VIDEO_METADATA", SyncConstants::RETAIN_VIDEO_METADATA},
        {"AUDIO_SYNC_WAVEFORM", SyncConstants::WAVEFORM},
        {"AUDIO_SYNC_TIMECODE", SyncConstants::TIMECODE},
        {"AUDIO_SYNC_CHANNEL_AUTOMATIC", SyncConstants::CHANNEL_AUTOMATIC},
        {"AUDIO_SYNC_CHANNEL_MIX", SyncConstants::CHANNEL_MIX}};
    return table;
}

}  // namespace

// Sets the engine up in a fixed order: tools, configuration, render queue, LUT list, and last the
// manager, which takes a share of the finished Core.
std::shared_ptr<Engine> Engine::create(Config config) {
    std::shared_ptr<Engine> e(new Engine());
    e->core_ = std::make_shared<Core>();
    Core& c = *e->core_;
    // The tools are located before the configuration is moved into the Core two lines below;
    // afterwards the parameter no longer holds their paths.
    c.ffprobe = locate(config.ffprobe, "ffprobe");
    c.ffmpeg = locate(config.ffmpeg, "ffmpeg");
    c.config = std::move(config);
    c.renders = std::make_unique<RenderQueue>(c.ffmpeg, std::chrono::seconds(c.config.render_timeout_seconds));
    c.scan_luts();
    e->manager_ = std::make_shared<ProjectManager>(e->core_);
    return e;
}

Engine::~Engine() {
    // Either pointer can still be null when create threw part-way. Otherwise running renders are
    // told to stop when the engine goes away.
    if (core_ && core_->renders) core_->renders->stop_all();
}

std::string Engine::id() const {
    return "resolve";
}

api::ProjectManagerPtr Engine::GetProjectManager() {
    std::lock_guard lock(core_->mutex);
    // The engine has no name of its own and passes "", so a fault that gives an "object" can't hit
    // its calls.
    if (fails(core_->enter("Resolve", "", "GetProjectManager", Json::array()))) return nullptr;
    return manager_;
}

bool Engine::OpenPage(const std::string& page) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Resolve", "", "OpenPage", Json::array({page})))) return false;
    static const std::set<std::string> pages = {"media", "cut", "edit", "fusion", "color", "fairlight", "deliver"};
    // Checked after the call was logged. An unknown page, or one in another case such as "Color",
    // is refused and the current page stays.
    if (!pages.count(page)) return false;
    core_->page = page;
    return true;
}

std::string Engine::GetCurrentPage() {
    std::lock_guard lock(core_->mutex);
    // The result of enter isn't used, so a fault on this call is logged with it but doesn't change
    // the answer. GetDuration, GetLeftOffset and GetMediaId work the same way.
    core_->enter("Resolve", "", "GetCurrentPage", Json::array());
    return core_->page;
}

std::string Engine::GetVersionString() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Resolve", "", "GetVersionString", Json::array());
    if (fails(f)) return "";
    return core_->config.version;
}

std::string Engine::GetProductName() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Resolve", "", "GetProductName", Json::array());
    if (fails(f)) return "";
    return core_->config.product;
}

// Gives nothing both for a hidden name and for an unknown one, so a script can't tell an
// unsupported constant from a misspelt one. The entry "all" hides the entire table.
std::optional<std::int64_t> Engine::constant(const std::string& name) const {
    const auto& hidden = core_->config.hidden_constants;
    if (std::find(hidden.begin(), hidden.end(), "all") != hidden.end()) return std::nullopt;
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) return std::nullopt;
    for (const auto& [n, v] : constant_table())
        if (n == name) return v;
    return std::nullopt;
}

std::vector<std::string> Engine::constant_names() const {
    std::vector<std::string> out;
    // Asks constant() for each name instead of reading the values directly, so the hiding rules
    // are kept in one place.
    for (const auto& [n, v] : constant_table())
        if (constant(n)) out.push_back(n);
    return out;
}

std::vector<Json> Engine::calls() const {
    std::lock_guard lock(core_->mutex);
    // Returned by value while the lock is held, so the caller can walk through it while other
    // threads go on logging.
    return core_->calls;
}

std::vector<Json> Engine::calls_of(const std::string& call) const {
    std::lock_guard lock(core_->mutex);
    std::vector<Json> out;
    for (const auto& c : core_->calls)
        if (c["call"] == call) out.push_back(c);
    return out;
}

fs::path Engine::ffprobe() const {
    return core_->ffprobe;
}
fs::path Engine::ffmpeg() const {
    return core_->ffmpeg;
}

std::int64_t Engine::probe_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->probes;
}

void Engine::wait_renders() {
    // Waits without holding the Core's mutex, so other threads can still ask for job status or
    // stop the renders meanwhile.
    core_->renders->wait_idle();
}

void Engine::stop_renders() {
    // Stopping comes first; waiting alone would last until the renders had finished by themselves.
    // Afterwards the queue is idle.
    core_->renders->stop_all();
    core_->renders->wait_idle();
}

// ---------------------------------------------------------------------------------------------
// Project manager

ProjectManager::ProjectManager(std::shared_ptr<Core> core) : core_(std::move(core)), id_(core_->new_id("pm")) {}

std::string ProjectManager::id() const {
    return id_;
}

// Adds a project to the list without opening it. An empty name, invalid UTF-8 or a name already in
// use gives null. The caller holds the lock.
std::shared_ptr<Project> ProjectManager::make_project(const std::string& name) {
    if (name.empty() || !base::is_valid_utf8(name)) return nullptr;
    for (const auto& p : projects_)
        if (p->name_locked() == name) return nullptr;
    auto p = std::make_shared<Project>(core_, name);
    projects_.push_back(p);
    return p;
}

bool ProjectManager::ImportProject(const std::string& path, const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("ProjectManager", "", "ImportProject", Json::array({path, name})))) return false;
    Json doc;
    try {
        doc = base::read_json_file(path);
    } catch (const std::exception&) {
        return false;
    }
    // The marker member tells a project file of this program from other JSON, and its absence
    // counts as a failed import.
    if (!doc.is_object() || !doc.contains("qz_resolve_project")) return false;
    std::string wanted = name;
    // The name is taken from the argument, else from the file's "name", else from the file name:
    // /tmp/show.json gives "show". An explicit name makes it possible to import a file whose own
    // name is in use.
    if (wanted.empty()) {
        const Json* n = base::find_member(doc, "name");
        wanted = n && n->is_string() ? n->get<std::string>() : fs::path(path).stem().string();
    }
    for (const auto& p : projects_)
        if (p->name_locked() == wanted) return false;
    auto p = std::make_shared<Project>(core_, wanted);
    // The project is filled before it joins the list, so a file that breaks off half-way leaves
    // nothing behind. Importing doesn't open the project; LoadProject does that.
    try {
        p->from_template_locked(doc);
    } catch (const std::exception&) {
        return false;
    }
    projects_.push_back(p);
    return true;
}

api::ProjectPtr ProjectManager::LoadProject(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("ProjectManager", "", "LoadProject", Json::array({name})))) return nullptr;
    for (const auto& p : projects_) {
        if (p->name_locked() == name) {
            // Opening one project replaces the current one without closing it; the other remains
            // in the list. An unknown name leaves the current project open.
            current_ = p;
            return p;
        }
    }
    return nullptr;
}

api::ProjectPtr ProjectManager::CreateProject(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("ProjectManager", "", "CreateProject", Json::array({name})))) return nullptr;
    auto p = make_project(name);
    // A refused name returns null and keeps the project that was open.
    if (p) current_ = p;
    return p;
}

api::ProjectPtr ProjectManager::GetCurrentProject() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("ProjectManager", "", "GetCurrentProject", Json::array()))) return nullptr;
    return current_;
}

bool ProjectManager::SaveProject() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("ProjectManager", "", "SaveProject", Json::array()))) return false;
    // Projects live in memory, so nothing is written here; the answer says whether a project is
    // open. ExportProject is the call that makes a file.
    return current_ != nullptr;
}

bool ProjectManager::ExportProject(const std::string& name, const std::string& path) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("ProjectManager", "", "ExportProject", Json::array({name, path})))) return false;
    for (const auto& p : projects_) {
        if (p->name_locked() != name) continue;
        try {
            // Written atomically, so a failed export doesn't leave a half-written file under that
            // path. An I/O error is reported as false, not thrown.
            base::write_json_atomic(path, p->to_template_locked(), {.indent = 2});
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

bool ProjectManager::DeleteProject(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("ProjectManager", "", "DeleteProject", Json::array({name})))) return false;
    for (auto it = projects_.begin(); it != projects_.end(); ++it) {
        if ((*it)->name_locked() != name) continue;
        if (*it == current_) return false;  // Resolve refuses to delete the open project
        // Removes the manager's share. The loop is left at once because the iterator is no longer
        // valid, and a script that still holds the project keeps the object alive.
        projects_.erase(it);
        return true;
    }
    return false;
}

bool ProjectManager::CloseProject(const std::shared_ptr<Project>& project) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("ProjectManager", "", "CloseProject", Json::array({project ? project->name_locked() : ""}))))
        return false;
    // Just the open project can be closed. A null pointer or another project gives false.
    if (!project || project != current_) return false;
    // The project stays in the list and can be opened again with LoadProject.
    current_ = nullptr;
    return true;
}

std::vector<std::string> ProjectManager::GetProjectListInCurrentFolder() {
    std::lock_guard lock(core_->mutex);
    core_->enter("ProjectManager", "", "GetProjectListInCurrentFolder", Json::array());
    std::vector<std::string> out;
    for (const auto& p : projects_) out.push_back(p->name_locked());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Project

Project::Project(std::shared_ptr<Core> core, std::string name)
    : core_(std::move(core)),
      id_(core_->new_id("project")),
      name_(std::move(name)),
      settings_(default_settings()),
      presets_(builtin_presets()) {
    // The pool gets a plain pointer back to this project, which it uses for the frame rate, the
    // settings and the list of timelines.
    pool_ = std::make_shared<MediaPool>(core_, this);
}

std::string Project::id() const {
    return id_;
}

std::string Project::GetName() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Project", name_, "GetName", Json::array());
    if (fails(f)) return "";
    // An altered name differs from the stored one in the answer alone; name_ itself isn't touched.
    return altered(f, name_).get<std::string>();
}

bool Project::SetName(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "SetName", Json::array({name})))) return false;
    if (name.empty()) return false;
    name_ = name;
    return true;
}

double Project::frame_rate_locked() const {
    const auto fps = base::parse_real(settings_.value("timelineFrameRate", "24"));
    // The rate is stored as text. A value that doesn't parse or isn't positive, as an imported
    // file may carry, counts as 24, so callers can divide by the result.
    return fps && *fps > 0 ? *fps : 24.0;
}

bool Project::SetSetting(const std::string& key, const Json& value) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "SetSetting", Json::array({key, value})))) return false;
    // Settings can be changed but not added: a key outside the defaults is refused.
    if (!settings_.contains(key)) return false;
    if (!value.is_string() && !value.is_number() && !value.is_boolean()) return false;
    // From here on the text form is checked and stored, so 24, 24.0 and "24" passed by a script
    // are treated alike.
    const std::string text = json_text(value);
    if (key == "timelineFrameRate" || key == "timelinePlaybackFrameRate") {
        // Rates above 0 and up to 240 are accepted. Once a timeline exists, timelineFrameRate may
        // still be set to the rate it has, within 1e-9, so a script that repeats its setup gets
        // true, while a different rate gets false.
        const auto fps = base::parse_real(text);
        if (!fps || *fps <= 0 || *fps > 240) return false;
        // The project's rate is fixed once it has a timeline.
        if (key == "timelineFrameRate" && !timelines_.empty() && std::fabs(*fps - frame_rate_locked()) > 1e-9)
            return false;
        // Stored in the form fps_text gives, so a later read shows one spelling whatever form was
        // passed in.
        settings_[key] = fps_setting_text(*fps);
        return true;
    }
    // Matches by part of the key, which covers width and height of both the timeline and its
    // output. Whole numbers from 1 to 16384 are accepted.
    if (key.find("Resolution") != std::string::npos) {
        const auto n = base::parse_int(text);
        if (!n || *n <= 0 || *n > 16384) return false;
        settings_[key] = std::to_string(*n);
        return true;
    }
    // The one text setting whose value is checked against a list; the remaining keys take whatever
    // text they are given.
    if (key == "colorScienceMode" && !color_science_modes().count(text)) return false;
    settings_[key] = text;
    return true;
}

Json Project::GetSetting(const std::string& key) {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Project", name_, "GetSetting", Json::array({key}));
    if (fails(f)) return nullptr;
    // An unknown key gives null, which Python sees as None, and differs from a setting whose text
    // is empty.
    if (!settings_.contains(key)) return nullptr;
    return altered(f, settings_[key]);
}

Json Project::GetSetting() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Project", name_, "GetSetting", Json::array());
    if (fails(f)) return nullptr;
    // An Alter fault without its own value changes a single member of the returned copy, since the
    // settings are all texts.
    return altered(f, settings_);
}

api::MediaPoolPtr Project::GetMediaPool() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "GetMediaPool", Json::array()))) return nullptr;
    return pool_;
}

std::int64_t Project::GetTimelineCount() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Project", name_, "GetTimelineCount", Json::array());
    if (fails(f)) return 0;
    return altered(f, static_cast<std::int64_t>(timelines_.size())).get<std::int64_t>();
}

api::TimelinePtr Project::GetTimelineByIndex(std::int64_t index) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "GetTimelineByIndex", Json::array({index})))) return nullptr;
    // Indexes start at 1, so 1 is timelines_[0] and the count itself is the last valid index. 0,
    // negative and larger numbers give null.
    if (index < 1 || index > static_cast<std::int64_t>(timelines_.size())) return nullptr;
    return timelines_[index - 1];
}

bool Project::SetCurrentTimeline(const api::TimelinePtr& timeline) {
    std::lock_guard lock(core_->mutex);
    // A pointer that isn't one of this engine's timeline objects turns into null here, is logged
    // as null and then refused.
    auto t = std::dynamic_pointer_cast<Timeline>(timeline);
    if (fails(core_->enter("Project", name_, "SetCurrentTimeline", Json::array({t ? Json(t->name) : Json()}))))
        return false;
    // The timeline has to belong to this project; one from another project is refused even though
    // its type fits.
    if (!t || std::find(timelines_.begin(), timelines_.end(), t) == timelines_.end()) return false;
    current_timeline_ = t;
    return true;
}

api::TimelinePtr Project::GetCurrentTimeline() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "GetCurrentTimeline", Json::array()))) return nullptr;
    return current_timeline_;
}

bool Project::RefreshLUTList() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "RefreshLUTList", Json::array()))) return false;
    // Files put into the LUT folder after the engine started become usable through this call;
    // until then SetLUT doesn't know them.
    core_->scan_luts();
    return true;
}

bool Project::LoadRenderPreset(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "LoadRenderPreset", Json::array({name})))) return false;
    const Json* preset = base::find_member(presets_, name);
    if (!preset) return false;
    // Presets from an imported project file may lack these members, so each has a default.
    format_ = preset->value("format", "mov");
    codec_ = preset->value("codec", "ProRes422HQ");
    // The preset's settings are laid over the present ones. A target folder or mark set earlier
    // stays unless the preset names that same key.
    if (const Json* s = base::find_member(*preset, "settings"); s && s->is_object())
        for (const auto& [k, v] : s->items()) render_settings_[k] = v;
    return true;
}

bool Project::SaveAsNewRenderPreset(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "SaveAsNewRenderPreset", Json::array({name})))) return false;
    // An existing name, built-in presets included, isn't overwritten.
    if (name.empty() || presets_.contains(name)) return false;
    Json settings = Json::object();
    // Saves the settings that shape the output. Job-specific ones such as TargetDir, CustomName,
    // MarkIn and MarkOut are left out, so loading the preset later doesn't disturb them.
    for (const char* key : {"FormatWidth", "FormatHeight", "VideoQuality", "ExportAudio", "AudioCodec"})
        if (render_settings_.contains(key)) settings[key] = render_settings_[key];
    presets_[name] = {{"format", format_}, {"codec", codec_}, {"settings", settings}};
    return true;
}

bool Project::SetCurrentRenderFormatAndCodec(const std::string& format, const std::string& codec) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "SetCurrentRenderFormatAndCodec", Json::array({format, codec}))))
        return false;
    // The format may be given as description or as extension. "MXF OP1A" is replaced by "mxf_op1a"
    // in the loop, while "mxf_op1a" matches no description and is kept.
    std::string ext = format;
    for (const auto& [desc, e] : render_formats().items())
        if (desc == format) ext = e.get<std::string>();
    const Json codecs = render_codecs(ext);
    for (const auto& [desc, name] : codecs.items()) {
        // The codec too may be given by name or by description, and the name is what is stored.
        // Format and codec change together: if the codec doesn't exist for that format, both keep
        // their old values.
        if (name == codec || desc == codec) {
            format_ = ext;
            codec_ = name.get<std::string>();
            return true;
        }
    }
    return false;
}

Json Project::GetCurrentRenderFormatAndCodec() {
    std::lock_guard lock(core_->mutex);
    core_->enter("Project", name_, "GetCurrentRenderFormatAndCodec", Json::array());
    return {{"format", format_}, {"codec", codec_}};
}

std::vector<std::string> Project::GetRenderPresetList() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "GetRenderPresetList", Json::array()))) return {};
    std::vector<std::string> out;
    for (const auto& [k, v] : presets_.items()) out.push_back(k);
    return out;
}

Json Project::GetRenderFormats() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "GetRenderFormats", Json::array()))) return Json::object();
    return render_formats();
}

Json Project::GetRenderCodecs(const std::string& extension) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "GetRenderCodecs", Json::array({extension})))) return Json::object();
    return render_codecs(extension);
}

// Checks each key by its kind and stores it in one normal form, which lets AddRenderJob read the
// settings back without testing types again.
bool Project::SetRenderSettings(const Json& settings) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "SetRenderSettings", Json::array({settings})))) return false;
    if (!settings.is_object()) return false;
    static const std::set<std::string> flags = {"SelectAllFrames", "ExportVideo",     "ExportAudio",
                                                "ExportAlpha",     "MultiPassEncode", "NetworkOptimization"};
    static const std::set<std::string> numbers = {
        "MarkIn", "MarkOut", "FormatWidth", "FormatHeight", "AudioBitDepth", "AudioSampleRate", "UniqueFilenameStyle"};
    static const std::set<std::string> texts = {"TargetDir", "CustomName",      "AudioCodec",      "ColorSpaceTag",
                                                "GammaTag",  "EncodingProfile", "PixelAspectRatio"};
    // Changes go into a copy that replaces the settings after the loop. One bad key or value thus
    // refuses the whole call and leaves the earlier settings complete.
    Json accepted = render_settings_;
    for (const auto& [k, v] : settings.items()) {
        if (flags.count(k)) {
            // A flag may be a boolean or the number 0 or 1 and is stored as a boolean, which the
            // reads of SelectAllFrames and ExportAudio in AddRenderJob expect.
            if (!v.is_boolean() && !(v.is_number_integer() && (v == 0 || v == 1))) return false;
            accepted[k] = v.is_boolean() ? v.get<bool>() : v.get<int>() == 1;
        } else if (numbers.count(k)) {
            // whole would also parse a text, so texts are ruled out first: 1920 and 1920.0 pass,
            // "1920" doesn't.
            const auto n = v.is_string() ? std::nullopt : whole(v);
            if (!n || *n < 0) return false;
            // Zero is fine for marks but not for a picture size, which is also limited to 16384.
            if ((k == "FormatWidth" || k == "FormatHeight") && (*n == 0 || *n > 16384)) return false;
            accepted[k] = *n;
        } else if (texts.count(k)) {
            if (!v.is_string()) return false;
            accepted[k] = v;
        } else if (k == "VideoQuality") {
            // Takes a level or a word: 80 and "80" are stored as the number 80, "Best" stays a
            // text, and 2.5 is refused. AddRenderJob passes on just the numeric form.
            const auto n = whole(v);
            if (!n && !v.is_string()) return false;
            accepted[k] = n ? Json(*n) : v;
        } else if (k == "FrameRate") {
            // Accepted and stored, while the job itself runs at the timeline's own rate.
            if (!v.is_number() && !v.is_string()) return false;
            accepted[k] = v;
        } else {
            // An unknown key is an error, so a misspelt setting makes the call fail instead of
            // being dropped quietly.
            return false;
        }
    }
    render_settings_ = std::move(accepted);
    return true;
}

// Freezes the current timeline and render settings into a job: it settles the frame range, scales
// the blanking, cuts the first video track into segments, picks the sound and applies a "Render"
// fault. Nothing is rendered yet, and later edits of the timeline don't reach the job.
std::optional<std::string> Project::AddRenderJob() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "AddRenderJob", Json::array()))) return std::nullopt;
    const auto t = current_timeline_;
    if (!t) return std::nullopt;
    const Json& rs = render_settings_;
    const std::string target = rs.value("TargetDir", "");
    if (target.empty()) return std::nullopt;
    // Without a CustomName the timeline's name is used, and it has to pass the same test below as
    // a name the script chose.
    const std::string custom = rs.value("CustomName", t->name);
    // The name becomes one file name inside the target folder, never a path of its own.
    if (!base::is_safe_segment(custom)) return std::nullopt;
    const std::int64_t first = t->start_frame;
    const std::int64_t end = t->start_frame + t->end_offset_locked();  // exclusive
    std::int64_t in = first, out = end - 1;
    // Marks count when SelectAllFrames isn't true. They are timeline frame numbers that include
    // the start frame, and both ends are inclusive.
    if (!rs.value("SelectAllFrames", false)) {
        if (rs.contains("MarkIn")) in = rs["MarkIn"].get<std::int64_t>();
        if (rs.contains("MarkOut")) out = rs["MarkOut"].get<std::int64_t>();
    }
    in = std::max(in, first);
    // Marks are clipped to the timeline. With a start of 86400 and 100 frames the last frame is
    // 86499, so marks 86410 and 90000 give 86410 to 86499, which is 90 frames.
    out = std::min(out, end - 1);
    // Covers marks that lie outside the content and also an empty timeline, where the last frame
    // is one before the first.
    if (out < in) return std::nullopt;

    auto job = std::make_shared<RenderJob>();
    RenderSpec& spec = job->spec;
    spec.fps = t->fps;
    spec.frames = out - in + 1;
    // Width and height fall back to the timeline's size separately, so setting one of them changes
    // the picture's shape.
    spec.width = rs.contains("FormatWidth") ? rs["FormatWidth"].get<std::int64_t>() : t->width;
    spec.height = rs.contains("FormatHeight") ? rs["FormatHeight"].get<std::int64_t>() : t->height;
    spec.container = container_of(format_);
    spec.codec = codec_;
    // The output's timecode starts at the first rendered frame, so a marked range carries the
    // timecode it has on the timeline.
    spec.timecode = frames_to_tc(in, t->fps);
    spec.output = fs::path(target) / (custom + "." + extension_of(format_));
    if (rs.contains("VideoQuality") && rs["VideoQuality"].is_number_integer())
        spec.video_quality = rs["VideoQuality"].get<std::int64_t>();
    spec.audio_codec = rs.value("AudioCodec", "");
    // Blanking in timeline pixels, scaled to the output size.
    const auto sy = [&](std::int64_t v) {
        // Multiplies before dividing: on a 2160-line timeline rendered at 1080 lines, a top edge
        // of 280 becomes 140. The Timeline constructor makes sure the height isn't zero.
        return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(v) * spec.height / t->height));
    };
    const auto sx = [&](std::int64_t v) {
        return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(v) * spec.width / t->width));
    };
    spec.top = sy(t->blanking.top);
    // A stored 0 for bottom or right means that no blanking was set, so the full size is used in
    // its place.
    spec.bottom = sy(t->blanking.bottom ? t->blanking.bottom : t->height);
    spec.left = sx(t->blanking.left);
    spec.right = sx(t->blanking.right ? t->blanking.right : t->width);

    // The first video track is what gets rendered. It is copied, because the sort below must not
    // change the order kept in the timeline.
    std::vector<std::shared_ptr<TimelineItem>> items = t->video.empty() ? decltype(items){} : t->video[0];
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->offset < b->offset; });
    // The next output frame that has no segment yet. From here on the frames of the segments made
    // so far add up to at - in, and at the end to spec.frames.
    std::int64_t at = in;
    std::shared_ptr<MediaPoolItem> first_clip;
    std::int64_t first_clip_frame = 0;
    const auto black = [&](std::int64_t frames) {
        // A segment without a source stands for an empty stretch. Gaps of zero or negative length,
        // which occur when items touch or overlap, add nothing.
        if (frames > 0) spec.segments.push_back(RenderSegment{.frames = frames});
    };
    for (const auto& item : items) {
        // The end is exclusive: an item at 86400 with 100 frames covers 86400 to 86499 and has e
        // at 86500.
        const std::int64_t s = t->start_frame + item->offset, e = s + item->duration;
        // Skips items that lie before the range or are already covered by an earlier one, and
        // those that begin after the last frame.
        if (e <= at || s > out) continue;
        // Fills the hole before this item. If the item began earlier the difference is negative
        // and nothing is added, and the next line leaves at where it was.
        black(s - at);
        at = std::max(at, s);
        const std::int64_t stop = std::min(e - 1, out);
        RenderSegment seg;
        seg.frames = stop - at + 1;
        // Where to start in the source: the item's own trim plus the part cut off by the range. If
        // the range begins 10 frames into an item whose left_offset is 5, reading starts at source
        // frame 15.
        seg.first_frame = item->left_offset + (at - s);
        // An item whose clip is missing or has no probed video keeps its segment without a source,
        // so the following items stay at their time.
        if (item->item && item->item->media && item->item->media->has_video) {
            seg.source = item->item->media->path;
            seg.cdl = item->cdl;
            // Node 1 is the one that SetLUT accepts. The stored path is relative, so the LUT
            // folder is put in front here.
            if (auto l = item->luts.find(1); l != item->luts.end()) seg.lut = core_->config.lut_root / l->second;
            // The first clip with a picture decides two things below: where the sound comes from
            // and which object name a "Render" fault is compared with.
            if (!first_clip) {
                first_clip = item->item;
                first_clip_frame = seg.first_frame;
            }
        }
        spec.segments.push_back(seg);
        at = stop + 1;
        if (at > out) break;
    }
    // Fills the range after the last item; nothing is added when an item reached the end.
    black(out - at + 1);

    if (rs.value("ExportAudio", true) && first_clip) {
        // first_clip is set just for items with probed video, so the media is known to be there.
        const ProbedMedia& m = *first_clip->media;
        if (first_clip->synced) {
            const double clip_fps = m.fps > 0 ? m.fps : t->fps;
            // Timecode counts a whole number of frames per labelled second, which differs from the
            // true rate for values like 23.976. The steps below keep timecode seconds and real
            // seconds apart.
            const double base_rate = static_cast<double>(timecode_base(clip_fps));
            const auto start = tc_to_frames(first_clip->property_locked("Start TC"), clip_fps).value_or(0);
            // The timecode position of the first rendered source frame, in seconds as the timecode
            // counts them.
            const double tc_seconds = static_cast<double>(start + first_clip_frame) / base_rate;
            // Distance from the start of the sound, converted to real seconds. If the base is 24
            // and the rate 23.976, then 10 timecode seconds become 10 * 24 / 23.976, about 10.01
            // seconds of sound.
            const double offset = (tc_seconds - first_clip->synced->start_seconds) * base_rate / clip_fps;
            // The clip's Start TC can be edited after the sync, which may put it before the
            // sound's beginning; the offset is then held at 0.
            spec.audio = RenderAudio{first_clip->synced->path, std::max(0.0, offset)};
        } else if (m.audio_channels > 0) {
            // The clip's own sound shares its timeline, so frame number over frame rate is enough:
            // frame 48 at 24 gives 2 seconds.
            spec.audio = RenderAudio{m.path, static_cast<double>(first_clip_frame) / (m.fps > 0 ? m.fps : t->fps)};
        }
    }
    const std::string clip_name = first_clip ? first_clip->name_locked() : t->name;
    // Calls match directly and not enter: a render fault belongs to the job and isn't an API call
    // to log. The hit is used up when the job is added, not when it runs.
    if (auto f = core_->match("Render", clip_name, custom)) {
        if (f->kind == FaultKind::Fail) job->outcome = RenderJob::Outcome::Fail;
        if (f->kind == FaultKind::Short) job->outcome = RenderJob::Outcome::Short;
        job->fault_message = f->message;
    }
    job->id = uuid();
    // Counted from the jobs present now, so a number can come up again after a deletion. The JobId
    // is what identifies a job.
    job->name = fmt::format("Job {}", jobs_.size() + 1);
    // What GetRenderJobList returns, fixed at this moment. The marks shown are the clipped ones,
    // so a script can see the range that will really be rendered.
    job->info = {{"JobId", job->id},
                 {"RenderJobName", job->name},
                 {"TimelineName", t->name},
                 {"TargetDir", target},
                 {"OutputFilename", spec.output.filename().string()},
                 {"MarkIn", in},
                 {"MarkOut", out},
                 {"FormatWidth", spec.width},
                 {"FormatHeight", spec.height},
                 {"RenderMode", "Single clip"},
                 {"PresetName", "Custom"}};
    jobs_.push_back(job);
    return job->id;
}

bool Project::StartRendering(const std::vector<std::string>& job_ids) {
    std::lock_guard lock(core_->mutex);
    Json ids = Json::array();
    for (const auto& id : job_ids) ids.push_back(id);
    if (fails(core_->enter("Project", name_, "StartRendering", Json::array({ids})))) return false;
    std::vector<std::shared_ptr<RenderJob>> picked;
    // All ids are looked up before a job is queued. One unknown id gives false, and none of the
    // others start.
    for (const auto& id : job_ids) {
        auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j->id == id; });
        if (it == jobs_.end()) return false;
        picked.push_back(*it);
    }
    for (auto& job : picked) {
        {
            // The job's own mutex guards the fields that its render updates. It is taken inside
            // the Core's mutex here, and GetRenderJobStatus and DeleteRenderJob follow the same
            // order; taking them the other way round could deadlock.
            std::lock_guard jl(job->mutex);
            // Resets what an earlier run left, so a finished or failed job can be started again
            // under its old id.
            job->status = "Ready";
            job->percent = 0;
            job->error.clear();
        }
        // The inner block has ended by now, so the job's mutex is free when the queue receives the
        // job.
        core_->renders->enqueue(job);
    }
    // An empty list of ids starts nothing and reports false.
    return !picked.empty();
}

bool Project::StartRendering() {
    std::vector<std::string> ids;
    {
        // The lock is held just while the ids are collected. The overload with ids then locks,
        // logs and checks faults itself, so the log shows one call with the ids it expanded to.
        std::lock_guard lock(core_->mutex);
        for (const auto& j : jobs_) ids.push_back(j->id);
    }
    return StartRendering(ids);
}

bool Project::StopRendering() {
    std::lock_guard lock(core_->mutex);
    // A switched fault makes Resolve ignore the stop, as a hung render engine does.
    if (fails(core_->enter("Project", name_, "StopRendering", Json::array()))) return false;
    // Acts on the queue of the engine, which all its projects share, so jobs of another project
    // are stopped too.
    core_->renders->stop_all();
    return true;
}

bool Project::IsRenderingInProgress() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "IsRenderingInProgress", Json::array()))) return false;
    // Reports on the shared queue, so it is also true while a job of another project runs.
    return core_->renders->busy();
}

Json Project::GetRenderJobStatus(const std::string& job_id) {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Project", name_, "GetRenderJobStatus", Json::array({job_id}));
    if (fails(f)) return Json::object();
    for (const auto& j : jobs_) {
        if (j->id != job_id) continue;
        // Status, percentage, time and error are read under one lock, so they describe the same
        // moment of the render.
        std::lock_guard jl(j->mutex);
        Json s = {{"JobStatus", j->status}, {"CompletionPercentage", j->percent}};
        // The time appears once the job has ended as "Complete" or "Failed"; in other states the
        // member is missing.
        if (j->status == "Complete" || j->status == "Failed") s["TimeTakenToRenderInMs"] = j->time_ms;
        if (!j->error.empty()) s["Error"] = j->error;
        return altered(f, s);
    }
    // An unknown id gives an empty map, the same as a call that a fault made fail.
    return Json::object();
}

bool Project::DeleteRenderJob(const std::string& job_id) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "DeleteRenderJob", Json::array({job_id})))) return false;
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j->id == job_id; });
    if (it == jobs_.end()) return false;
    {
        std::lock_guard jl((*it)->mutex);
        // A running job has to be stopped first; jobs in other states can be removed.
        if ((*it)->status == "Rendering") return false;
    }
    jobs_.erase(it);
    return true;
}

bool Project::DeleteAllRenderJobs() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Project", name_, "DeleteAllRenderJobs", Json::array()))) return false;
    // All or nothing: if the queue is working, no job of the list is removed.
    if (core_->renders->busy()) return false;
    jobs_.clear();
    return true;
}

Json Project::GetRenderJobList() {
    std::lock_guard lock(core_->mutex);
    core_->enter("Project", name_, "GetRenderJobList", Json::array());
    Json out = Json::array();
    for (const auto& j : jobs_) out.push_back(j->info);
    return out;
}

// The stand-in's project file: settings, render setup and presets, the media pool's folders
// and clips (by their properties and metadata; files still present are probed again) and the
// timelines with their items.
Json Project::to_template_locked() const {
    Json doc = {{"qz_resolve_project", 1}, {"name", name_}, {"settings", settings_}};
    doc["render"] = {{"format", format_}, {"codec", codec_}, {"settings", render_settings_}};
    doc["render_presets"] = presets_;
    // A std::function because the lambda calls itself for the folders inside a folder. Clips are
    // written under the folder that holds them, so the tree comes back on import.
    std::function<Json(const Folder&)> folder = [&](const Folder& f) {
        Json clips = Json::array();
        for (const auto& c : f.clips) clips.push_back({{"properties", c->properties}, {"metadata", c->metadata}});
        Json subs = Json::array();
        for (const auto& s : f.folders) subs.push_back(folder(*s));
        return Json{{"name", f.name}, {"clips", clips}, {"folders", subs}};
    };
    doc["media_pool"] = folder(*pool_->root_locked());
    Json timelines = Json::array();
    for (const auto& t : timelines_) {
        const auto track = [](const std::vector<std::shared_ptr<TimelineItem>>& items) {
            Json out = Json::array();
            for (const auto& i : items) {
                // A timeline item refers to its clip by file path, or by clip name when there is
                // no path. from_template_locked builds its lookup table with the same rule, so the
                // two have to be changed together.
                Json e = {{"clip", i->item ? i->item->property_locked("File Path") : ""},
                          {"offset", i->offset},
                          {"duration", i->duration},
                          {"left_offset", i->left_offset}};
                if (i->item && e["clip"] == "") e["clip"] = i->item->name_locked();
                if (i->cdl) {
                    const Cdl& c = *i->cdl;
                    e["cdl"] = {{"Slope", {c.slope[0], c.slope[1], c.slope[2]}},
                                {"Offset", {c.offset[0], c.offset[1], c.offset[2]}},
                                {"Power", {c.power[0], c.power[1], c.power[2]}},
                                {"Saturation", c.saturation}};
                }
                // JSON keys are text, so the node number is written as "1" and parsed again on
                // import.
                for (const auto& [node, lut] : i->luts) e["luts"][std::to_string(node)] = lut;
                out.push_back(e);
            }
            return out;
        };
        Json video = Json::array(), audio = Json::array();
        for (const auto& tr : t->video) video.push_back(track(tr));
        for (const auto& tr : t->audio) audio.push_back(track(tr));
        // The start is saved as timecode together with the rate, because the frame number has no
        // meaning without the rate it was counted at.
        timelines.push_back({{"name", t->name},
                             {"fps", t->fps},
                             {"width", t->width},
                             {"height", t->height},
                             {"start_timecode", frames_to_tc(t->start_frame, t->fps)},
                             {"blanking",
                              {{"Top", t->blanking.top},
                               {"Bottom", t->blanking.bottom},
                               {"Left", t->blanking.left},
                               {"Right", t->blanking.right}}},
                             {"video", video},
                             {"audio", audio}});
    }
    doc["timelines"] = timelines;
    return doc;
}

// Fills a fresh project from its file. Missing or wrongly typed sections leave the defaults in
// place, while a wrongly typed member inside a section can throw, which ImportProject turns into a
// failed import.
void Project::from_template_locked(const Json& doc) {
    // Only keys the project already has are taken over, so a file can't introduce new settings.
    // The checks of SetSetting aren't repeated here.
    if (const Json* s = base::find_member(doc, "settings"); s && s->is_object())
        for (const auto& [k, v] : s->items())
            if (settings_.contains(k) && (v.is_string() || v.is_number())) settings_[k] = json_text(v);
    if (const Json* r = base::find_member(doc, "render"); r && r->is_object()) {
        format_ = r->value("format", format_);
        codec_ = r->value("codec", codec_);
        if (const Json* s = base::find_member(*r, "settings"); s && s->is_object()) render_settings_ = *s;
    }
    if (const Json* p = base::find_member(doc, "render_presets"); p && p->is_object())
        for (const auto& [k, v] : p->items())
            if (v.is_object()) presets_[k] = v;
    // Finds a clip again by file path or, without one, by clip name. If two clips share the
    // reference, the later one is used.
    std::map<std::string, std::shared_ptr<MediaPoolItem>> by_ref;
    std::function<void(const Json&, Folder&)> fill = [&](const Json& f, Folder& into) {
        if (const Json* clips = base::find_member(f, "clips"); clips && clips->is_array()) {
            for (const auto& c : *clips) {
                Json props = c.value("properties", Json::object());
                Json meta = c.value("metadata", Json::object());
                if (!props.is_object() || !meta.is_object()) continue;
                std::optional<ProbedMedia> media;
                const std::string path = props.value("File Path", "");
                // The file is read again to get its streams. If that gives no media, the clip is
                // still added with its saved properties and metadata.
                if (!path.empty()) media = probe_media(core_->ffprobe, path, &core_->probes);
                auto item = std::make_shared<MediaPoolItem>(core_, props, meta, media);
                into.clips.push_back(item);
                by_ref[path.empty() ? props.value("Clip Name", "") : path] = item;
            }
        }
        if (const Json* subs = base::find_member(f, "folders"); subs && subs->is_array()) {
            for (const auto& s : *subs) {
                if (!s.is_object()) continue;
                auto folder = std::make_shared<Folder>(core_, s.value("name", "Bin"));
                fill(s, *folder);
                into.folders.push_back(folder);
            }
        }
    };
    // The pool is filled before the timelines, because their items look up clips in by_ref.
    if (const Json* mp = base::find_member(doc, "media_pool"); mp && mp->is_object()) fill(*mp, *pool_->root_locked());
    if (const Json* tls = base::find_member(doc, "timelines"); tls && tls->is_array()) {
        for (const auto& tj : *tls) {
            if (!tj.is_object()) continue;
            auto t =
                std::make_shared<Timeline>(core_, tj.value("name", "Timeline 1"), tj.value("fps", frame_rate_locked()),
                                           tj.value("width", 1920), tj.value("height", 1080));
            t->project = this;
            // An unreadable timecode keeps the start that the constructor chose, one hour at the
            // timeline's rate.
            t->start_frame = tc_to_frames(tj.value("start_timecode", "01:00:00:00"), t->fps).value_or(t->start_frame);
            if (const Json* b = base::find_member(tj, "blanking"); b && b->is_object()) {
                t->blanking = {b->value("Top", 0), b->value("Bottom", 0), b->value("Left", 0), b->value("Right", 0)};
            }
            const auto load = [&](const char* kind, std::vector<std::vector<std::shared_ptr<TimelineItem>>>& tracks) {
                const Json* tr = base::find_member(tj, kind);
                if (!tr || !tr->is_array()) return;
                // Removes the tracks the timeline was constructed with, so the file's tracks
                // aren't added behind them. If the file has no such section, the function has
                // already returned and they stay.
                tracks.clear();
                for (const auto& items : *tr) {
                    // The track is added before its contents are checked, so a malformed track
                    // stays as an empty one and the later tracks keep their numbers.
                    tracks.emplace_back();
                    if (!items.is_array()) continue;
                    for (const auto& ij : items) {
                        // An unknown reference leaves the item without a clip. It keeps its place
                        // and length, is named "Solid Color" and renders as a segment without a
                        // source.
                        auto found = by_ref.find(ij.value("clip", ""));
                        auto ti = std::make_shared<TimelineItem>(core_, t.get(),
                                                                 found == by_ref.end() ? nullptr : found->second,
                                                                 ij.value("offset", 0), ij.value("duration", 0));
                        ti->left_offset = ij.value("left_offset", 0);
                        if (const Json* c = base::find_member(ij, "cdl")) ti->cdl = parse_cdl(*c);
                        if (const Json* l = base::find_member(ij, "luts"); l && l->is_object())
                            for (const auto& [node, lut] : l->items())
                                if (lut.is_string()) ti->luts[base::parse_int(node).value_or(1)] = lut;
                        tracks.back().push_back(ti);
                    }
                }
                // append_locked writes to video[0] and audio[0] without a check, so at least one
                // track of each kind has to exist.
                if (tracks.empty()) tracks.emplace_back();
            };
            load("video", t->video);
            load("audio", t->audio);
            timelines_.push_back(t);
        }
        // The file doesn't say which timeline was open, so the first one becomes current.
        if (!timelines_.empty()) current_timeline_ = timelines_.front();
    }
}

// ---------------------------------------------------------------------------------------------
// Media pool and folders

Folder::Folder(std::shared_ptr<Core> core, std::string n)
    : name(std::move(n)), core_(std::move(core)), id_(core_->new_id("folder")) {}

std::string Folder::id() const {
    return id_;
}

std::string Folder::GetName() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Folder", name, "GetName", Json::array()))) return "";
    return name;
}

std::vector<api::MediaPoolItemPtr> Folder::GetClipList() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Folder", name, "GetClipList", Json::array()))) return {};
    // Copied into a list of interface pointers: clips added later don't appear in a list the
    // caller already holds.
    return {clips.begin(), clips.end()};
}

std::vector<api::FolderPtr> Folder::GetSubFolderList() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Folder", name, "GetSubFolderList", Json::array()))) return {};
    return {folders.begin(), folders.end()};
}

MediaPool::MediaPool(std::shared_ptr<Core> core, Project* project)
    : core_(std::move(core)), project_(project), id_(core_->new_id("pool")) {
    // A new pool consists of the root folder "Master", which is also the current one, so imports
    // work before a script has chosen a folder.
    root_ = std::make_shared<Folder>(core_, "Master");
    current_ = root_;
}

std::string MediaPool::id() const {
    return id_;
}

api::FolderPtr MediaPool::GetRootFolder() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("MediaPool", "", "GetRootFolder", Json::array()))) return nullptr;
    return root_;
}

namespace {

// Compares pointers, not names: a folder of the same name from another project isn't found, and
// neither is one that isn't part of this tree.
bool folder_contains(const std::shared_ptr<Folder>& root, const std::shared_ptr<Folder>& f) {
    if (root == f) return true;
    for (const auto& s : root->folders)
        if (folder_contains(s, f)) return true;
    return false;
}

void collect_items(const Folder& f, std::vector<std::shared_ptr<MediaPoolItem>>& out) {
    // A folder's own clips come before those of its subfolders. This order shows in ExportMetadata
    // without a selection and decides which item a search finds first.
    out.insert(out.end(), f.clips.begin(), f.clips.end());
    for (const auto& s : f.folders) collect_items(*s, out);
}

}  // namespace

api::FolderPtr MediaPool::AddSubFolder(const api::FolderPtr& parent, const std::string& name) {
    std::lock_guard lock(core_->mutex);
    auto p = std::dynamic_pointer_cast<Folder>(parent);
    if (fails(core_->enter("MediaPool", "", "AddSubFolder", Json::array({p ? Json(p->name) : Json(), name}))))
        return nullptr;
    // The parent has to lie in this pool's tree and the name must not be empty. The new folder
    // doesn't become the current one.
    if (!p || !folder_contains(root_, p) || name.empty()) return nullptr;
    auto f = std::make_shared<Folder>(core_, name);
    p->folders.push_back(f);
    return f;
}

bool MediaPool::SetCurrentFolder(const api::FolderPtr& folder) {
    std::lock_guard lock(core_->mutex);
    auto f = std::dynamic_pointer_cast<Folder>(folder);
    if (fails(core_->enter("MediaPool", "", "SetCurrentFolder", Json::array({f ? Json(f->name) : Json()}))))
        return false;
    if (!f || !folder_contains(root_, f)) return false;
    // From now on imported clips are put into this folder; clips already in the pool stay where
    // they are.
    current_ = f;
    return true;
}

api::FolderPtr MediaPool::GetCurrentFolder() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("MediaPool", "", "GetCurrentFolder", Json::array()))) return nullptr;
    return current_;
}

std::vector<std::shared_ptr<MediaPoolItem>> MediaPool::all_items_locked() const {
    std::vector<std::shared_ptr<MediaPoolItem>> out;
    collect_items(*root_, out);
    return out;
}

std::shared_ptr<MediaPoolItem> MediaPool::find_by_path_locked(const std::string& path) const {
    // Searches the whole tree and not just the current folder. The comparison is by exact text, so
    // the caller has to pass the path in the normal form import_media uses.
    for (const auto& i : all_items_locked())
        if (i->property_locked("File Path") == path) return i;
    return nullptr;
}

std::vector<api::MediaPoolItemPtr> MediaPool::ImportMedia(const std::vector<std::string>& paths) {
    auto items = import_media(paths);
    // The interface has no way to say "nothing came back", so that case becomes an empty list. The
    // lock and the log entry belong to import_media.
    return items ? *items : std::vector<api::MediaPoolItemPtr>{};
}

namespace {

// Properties and metadata of a probed file as the media pool shows them.
std::pair<Json, Json> describe(const ProbedMedia& m, double project_fps) {
    const std::string file = m.path.filename().string();
    Json p = Json::object();
    p["Clip Name"] = file;
    p["File Name"] = file;
    p["File Path"] = m.path.string();
    p["Clip Directory"] = m.path.parent_path().string();
    // The type follows from the streams found: a picture with sound is "Video + Audio", a picture
    // alone "Video", and anything without a picture "Audio".
    p["Type"] = m.has_video ? (m.audio_channels > 0 ? "Video + Audio" : "Video") : "Audio";
    p["Format"] = m.format;
    p["Video Codec"] = m.video_codec;
    p["Audio Codec"] = m.audio_codec;
    Json meta = Json::object();
    if (m.has_video) {
        // A picture whose rate couldn't be determined is counted at the project's rate, which
        // keeps the calculations below defined.
        const double fps = m.fps > 0 ? m.fps : project_fps;
        // Media without a readable timecode starts at zero.
        const std::int64_t start = tc_to_frames(m.timecode, fps).value_or(0);
        p["Resolution"] = fmt::format("{}x{}", m.width, m.height);
        p["FPS"] = fps_text(fps);
        p["Frames"] = std::to_string(m.frames);
        p["Duration"] = frames_to_tc(m.frames, fps);
        p["Start TC"] = frames_to_tc(start, fps);
        // End TC names the frame after the last one, whereas "End" is the last index. With 240
        // frames from zero at 24, End TC is ten seconds and "End" is 239.
        p["End TC"] = frames_to_tc(start + m.frames, fps);
        p["Start"] = "0";
        p["End"] = std::to_string(std::max<std::int64_t>(0, m.frames - 1));
    } else {
        // Sound runs on the project's timecode: bext's time reference (samples since
        // midnight) becomes its start at the project rate.
        const std::int64_t base_rate = timecode_base(project_fps);
        // A length in seconds becomes frames at the project's rate, rounded to the nearest: 10
        // seconds at 24 give 240.
        const auto frames = static_cast<std::int64_t>(std::nearbyint(m.duration * project_fps));
        std::int64_t start = 0;
        // Multiplies before dividing so that the part within a second survives. With a base of 24,
        // 172800000 samples at 48000 give 172800000 * 24 / 48000 = 86400 frames, which is one
        // hour.
        if (m.time_reference && m.sample_rate > 0)
            start = static_cast<std::int64_t>(*m.time_reference * static_cast<std::uint64_t>(base_rate) /
                                              static_cast<std::uint64_t>(m.sample_rate));
        p["Resolution"] = "";
        p["FPS"] = fps_text(project_fps);
        p["Frames"] = std::to_string(frames);
        p["Duration"] = frames_to_tc(frames, project_fps);
        p["Start TC"] = frames_to_tc(start, project_fps);
        p["End TC"] = frames_to_tc(start + frames, project_fps);
        p["Start"] = "0";
        p["End"] = std::to_string(std::max<std::int64_t>(0, frames - 1));
        // Scene and take are read from sound files, from where AutoSyncAudio can pass them on to
        // the clips.
        if (!m.scene.empty()) meta["Scene"] = m.scene;
        if (!m.take.empty()) meta["Take"] = m.take;
    }
    p["Audio Ch"] = std::to_string(m.audio_channels);
    // An unknown rate or bit depth is left as an empty text, so it can't be mistaken for a
    // measured 0.
    p["Sample Rate"] = m.sample_rate > 0 ? std::to_string(m.sample_rate) : "";
    p["Audio Bit Depth"] = m.audio_bits > 0 ? std::to_string(m.audio_bits) : "";
    p["Reel Name"] = m.path.stem().string();
    p["Synced Audio"] = "";
    p["Drop frame"] = "0";
    p["PAR"] = "Square";
    p["Data Level"] = "Auto";
    p["Input Color Space"] = "Project";
    p["Comments"] = "";
    p["Description"] = "";
    return {p, meta};
}

const Json* override_for(const Json& overrides, const fs::path& path) {
    // Tries the full path, then the file name, then the stem, and the first entry found is used
    // alone. For /a/A001.mov that is "/a/A001.mov", "A001.mov", "A001", so a path entry beats a
    // general one.
    for (const std::string& key : {path.string(), path.filename().string(), path.stem().string()})
        if (const Json* o = base::find_member(overrides, key); o && o->is_object()) return o;
    return nullptr;
}

}  // namespace

std::shared_ptr<MediaPoolItem> MediaPool::add_item_locked(const Json& properties, const Json& metadata,
                                                          std::optional<ProbedMedia> media) {
    auto item = std::make_shared<MediaPoolItem>(core_, properties, metadata, std::move(media));
    // The item goes into the folder that is current at this moment. Duplicates aren't checked
    // here; import_media has done that.
    current_->clips.push_back(item);
    return item;
}

// Imports the files one by one into the current folder and returns the items that were added.
// Files that are already in the pool, can't be probed or are left out by a fault are skipped, so
// the result can be shorter than the list of paths.
std::optional<std::vector<api::MediaPoolItemPtr>> MediaPool::import_media(const std::vector<std::string>& paths) {
    std::lock_guard lock(core_->mutex);
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p);
    auto f = core_->enter("MediaPool", "", "ImportMedia", Json::array({list}));
    if (f && f->arg) f.reset();  // a fault naming a file leaves that file out (below)
    if (f && f->kind == FaultKind::Throw) throw api::CallError(f->message);
    // Handled here instead of through fails because the two quiet kinds differ: None gives no
    // result at all, False an empty list. The Python layer keeps them apart.
    if (f && f->kind == FaultKind::None) return std::nullopt;
    if (f && f->kind == FaultKind::False) return std::vector<api::MediaPoolItemPtr>{};
    std::vector<api::MediaPoolItemPtr> out;
    const double fps = project_->frame_rate_locked();
    for (const auto& raw : paths) {
        // Made absolute and normalised, so "x/../clip.mov" and "clip.mov" count as the same file
        // in the duplicate check and are stored alike.
        const fs::path path = fs::absolute(raw).lexically_normal();
        // Asks for faults that name an argument. One without "arg" was already dealt with for the
        // whole call and would otherwise drop each file as well. The file name is tried first,
        // then the full path.
        if (core_->match("ImportMedia", "", path.filename().string(), true) ||
            core_->match("ImportMedia", "", path.string(), true))
            continue;
        // Items are added as the loop runs, so a path given twice in one call is imported once.
        if (find_by_path_locked(path.string())) continue;  // already in the media pool
        auto media = probe_media(core_->ffprobe, path, &core_->probes);
        if (!media) continue;
        auto [props, meta] = describe(*media, fps);
        // Overrides are laid over what probing found, key by key, and their values become text
        // like the rest. Keys that aren't overridden keep the probed value.
        if (const Json* o = override_for(core_->config.overrides, path)) {
            if (const Json* p = base::find_member(*o, "properties"); p && p->is_object())
                for (const auto& [k, v] : p->items()) props[k] = json_text(v);
            if (const Json* m = base::find_member(*o, "metadata"); m && m->is_object())
                for (const auto& [k, v] : m->items()) meta[k] = json_text(v);
        }
        out.push_back(add_item_locked(props, meta, std::move(media)));
    }
    return out;
}

bool MediaPool::AutoSyncAudio(const std::vector<api::MediaPoolItemPtr>& items, const api::SyncSettings& settings) {
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<MediaPoolItem>> own;
    for (const auto& i : items) own.push_back(std::dynamic_pointer_cast<MediaPoolItem>(i));
    Json s = Json::array();
    for (const auto& [k, v] : settings) s.push_back(Json::array({k, v}));
    if (fails(core_->enter("MediaPool", "", "AutoSyncAudio", Json::array({names_of(own), s})))) return false;
    bool retain = false;
    for (const auto& [k, v] : settings) {
        // Settings are checked before a clip is touched, so an unknown key or a wrong type leaves
        // the pool unchanged. Both modes are accepted, and the matching below goes by timecode in
        // either case.
        if (k == SyncConstants::MODE) {
            if (!v.is_number_integer() || (v != SyncConstants::TIMECODE && v != SyncConstants::WAVEFORM)) return false;
        } else if (k == SyncConstants::RETAIN_EMBEDDED_AUDIO || k == SyncConstants::RETAIN_VIDEO_METADATA) {
            if (!v.is_boolean()) return false;
            if (k == SyncConstants::RETAIN_EMBEDDED_AUDIO) retain = v.get<bool>();
        } else if (k == SyncConstants::CHANNEL_NUMBER) {
            if (!v.is_number_integer()) return false;
        } else {
            return false;
        }
    }
    const auto all = all_items_locked();
    std::vector<std::shared_ptr<MediaPoolItem>> clips, sounds;
    for (const auto& i : own) {
        // Each item has to be in this pool right now; a deleted clip or one from another project
        // makes the whole call fail.
        if (!i || std::find(all.begin(), all.end(), i) == all.end()) return false;
        // Splits the selection into pictures and sounds. An item that is neither, such as a clip
        // whose file couldn't be probed, takes no part.
        if (i->media && i->media->has_video)
            clips.push_back(i);
        else if (i->is_audio_only_locked())
            sounds.push_back(i);
    }
    // At least one of each is needed for there to be something to match.
    if (clips.empty() || sounds.empty()) return false;
    const double project_fps = project_->frame_rate_locked();
    // A sound with the stretch of timecode it covers. Start is included, end is not.
    struct Sound {
        std::shared_ptr<MediaPoolItem> item;
        double start, end;  // timecode seconds
    };
    std::vector<Sound> spans;
    for (const auto& s : sounds) {
        const double base_rate = static_cast<double>(timecode_base(project_fps));
        const auto start = tc_to_frames(s->property_locked("Start TC"), project_fps);
        const auto frames = base::parse_int(s->property_locked("Frames"));
        if (!start || !frames) continue;
        // Sound is counted at the project's rate, as describe wrote it. Starting at 86400 with 240
        // frames and a base of 24, it covers 3600 to 3610 seconds.
        spans.push_back({s, *start / base_rate, (*start + *frames) / base_rate});
    }
    bool any = false;
    for (const auto& c : clips) {
        const double fps = c->media->fps > 0 ? c->media->fps : project_fps;
        const auto start = tc_to_frames(c->property_locked("Start TC"), fps);
        if (!start) continue;
        // The clip's start in the same unit, with its own rate as base, so clips and sounds of
        // different rates can be compared. A clip at 3610 isn't covered by a sound running from
        // 3600 to 3610, because the end is exclusive.
        const double at = *start / static_cast<double>(timecode_base(fps));
        // The first sound passed that covers the clip's first frame.
        auto cover =
            std::find_if(spans.begin(), spans.end(), [&](const Sound& s) { return s.start <= at && at < s.end; });
        // A clip without a matching sound stays as it is; the others are still synced.
        if (cover == spans.end()) continue;
        const auto& sound = cover->item;
        // The clip's own channels count just when they are kept: 2 in the clip and 4 in the sound
        // give 6 with the setting and 4 without.
        const int own_channels = retain ? c->media->audio_channels : 0;
        // Keeps what AddRenderJob needs to find the sound later: its path and the timecode second
        // at which it starts.
        c->synced = SyncedSound{sound->media->path, sound->name_locked(), cover->start, sound->media->audio_channels};
        c->properties["Synced Audio"] = sound->name_locked();
        c->properties["Audio Ch"] = std::to_string(own_channels + sound->media->audio_channels);
        for (const char* key : {"Scene", "Take"}) {
            const std::string mine = c->metadata.value(key, "");
            const std::string theirs = sound->metadata.value(key, "");
            // Scene and take are filled in from the sound where the clip has none or just blanks,
            // so a value someone entered isn't overwritten.
            if (base::trim(mine).empty() && !theirs.empty()) c->metadata[key] = theirs;
        }
        any = true;
    }
    // True as soon as one clip was matched, so the caller has to look at "Synced Audio" to learn
    // which.
    return any;
}

std::shared_ptr<Timeline> MediaPool::new_timeline_locked(const std::string& name) {
    // Rate and size are copied from the project's settings at this moment; changing the resolution
    // later affects just new timelines. The new timeline also becomes the current one.
    const Json& s = project_->settings_;
    auto t = std::make_shared<Timeline>(core_, name, project_->frame_rate_locked(),
                                        base::parse_int(s.value("timelineResolutionWidth", "1920")).value_or(1920),
                                        base::parse_int(s.value("timelineResolutionHeight", "1080")).value_or(1080));
    t->project = project_;
    project_->timelines_.push_back(t);
    project_->current_timeline_ = t;
    return t;
}

namespace {

bool name_taken(const std::vector<std::shared_ptr<Timeline>>& timelines, const std::string& name,
                const Timeline* except = nullptr) {
    for (const auto& t : timelines)
        if (t.get() != except && t->name == name) return true;
    return false;
}

}  // namespace

std::vector<api::TimelineItemPtr> MediaPool::AppendToTimeline(const std::vector<api::MediaPoolItemPtr>& items) {
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<MediaPoolItem>> own;
    for (const auto& i : items) own.push_back(std::dynamic_pointer_cast<MediaPoolItem>(i));
    if (fails(core_->enter("MediaPool", "", "AppendToTimeline", Json::array({names_of(own)})))) return {};
    auto t = project_->current_timeline_;
    if (!t) return {};
    const auto all = all_items_locked();
    // All items are checked before the first is placed, so a foreign or deleted clip leaves the
    // timeline unchanged.
    for (const auto& i : own)
        if (!i || std::find(all.begin(), all.end(), i) == all.end()) return {};
    std::vector<api::TimelineItemPtr> made;
    // Items are placed one after another in the order given. One without frames adds nothing, and
    // a picture clip yields one entry even when its sound is placed too, so the result needn't be
    // as long as the input.
    for (const auto& i : own) t->append_locked(i, made);
    return made;
}

api::TimelinePtr MediaPool::CreateTimelineFromClips(const std::string& name,
                                                    const std::vector<api::MediaPoolItemPtr>& items) {
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<MediaPoolItem>> own;
    for (const auto& i : items) own.push_back(std::dynamic_pointer_cast<MediaPoolItem>(i));
    if (fails(core_->enter("MediaPool", "", "CreateTimelineFromClips", Json::array({name, names_of(own)}))))
        return nullptr;
    // A name already used in this project is refused, and so is an empty selection, for which
    // CreateEmptyTimeline exists.
    if (name.empty() || name_taken(project_->timelines_, name) || own.empty()) return nullptr;
    const auto all = all_items_locked();
    for (const auto& i : own)
        if (!i || std::find(all.begin(), all.end(), i) == all.end()) return nullptr;
    // Created after all checks have passed, since this step registers the timeline and makes it
    // current.
    auto t = new_timeline_locked(name);
    std::vector<api::TimelineItemPtr> made;
    for (const auto& i : own) t->append_locked(i, made);
    return t;
}

api::TimelinePtr MediaPool::CreateEmptyTimeline(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("MediaPool", "", "CreateEmptyTimeline", Json::array({name})))) return nullptr;
    if (name.empty() || name_taken(project_->timelines_, name)) return nullptr;
    return new_timeline_locked(name);
}

bool MediaPool::ExportMetadata(const std::string& path, const std::vector<api::MediaPoolItemPtr>& items) {
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<MediaPoolItem>> own;
    for (const auto& i : items) own.push_back(std::dynamic_pointer_cast<MediaPoolItem>(i));
    if (fails(core_->enter("MediaPool", "", "ExportMetadata", Json::array({path, names_of(own)})))) return false;
    // Without a selection the whole pool is written, in the order of the folder tree.
    if (own.empty()) own = all_items_locked();
    static const std::vector<std::string> columns = {"File Name",  "Clip Name",   "Clip Directory", "Start TC",
                                                     "End TC",     "Duration",    "Frames",         "FPS",
                                                     "Resolution", "Video Codec", "Audio Ch",       "Reel Name"};
    std::string csv;
    const auto row = [&](const std::vector<std::string>& cells) {
        // Fields are separated by commas and rows end with CR LF, the last row included.
        for (std::size_t i = 0; i < cells.size(); ++i) csv += (i ? "," : "") + csv_field(cells[i]);
        csv += "\r\n";
    };
    std::vector<std::string> header = columns;
    // The metadata fields follow the file columns. The rows below are built in the same two steps,
    // so header and cells stay aligned.
    header.insert(header.end(), metadata_keys().begin(), metadata_keys().end());
    row(header);
    for (const auto& i : own) {
        // A null entry ends the export before the file is written, so an older file at that path
        // is left as it is.
        if (!i) return false;
        std::vector<std::string> cells;
        for (const auto& c : columns) cells.push_back(i->property_locked(c));
        for (const auto& k : metadata_keys()) cells.push_back(i->metadata.value(k, ""));
        row(cells);
    }
    try {
        // Written as UTF-16 with a byte order mark, and atomically, so a reader doesn't see half a
        // table.
        base::write_file_atomic(path, utf16le_with_bom(csv));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool MediaPool::DeleteClips(const std::vector<api::MediaPoolItemPtr>& items) {
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<MediaPoolItem>> own;
    for (const auto& i : items) own.push_back(std::dynamic_pointer_cast<MediaPoolItem>(i));
    if (fails(core_->enter("MediaPool", "", "DeleteClips", Json::array({names_of(own)})))) return false;
    std::function<bool(Folder&, const std::shared_ptr<MediaPoolItem>&)> drop = [&](Folder& f, const auto& item) {
        // Looks for the very object, not for an equal name or path, and removes it from the first
        // folder that holds it, searching depth first.
        auto it = std::find(f.clips.begin(), f.clips.end(), item);
        if (it != f.clips.end()) {
            f.clips.erase(it);
            return true;
        }
        for (const auto& s : f.folders)
            if (drop(*s, item)) return true;
        return false;
    };
    bool all = true;
    // drop stands before all in the condition on purpose: with the two swapped, one failure would
    // keep the remaining clips from being deleted. Timeline items hold their own share of a clip
    // and go on working.
    for (const auto& i : own) all = i && drop(*root_, i) && all;
    return all;
}

// ---------------------------------------------------------------------------------------------
// Media-pool items

MediaPoolItem::MediaPoolItem(std::shared_ptr<Core> core, Json p, Json m, std::optional<ProbedMedia> probed)
    : properties(std::move(p)),
      metadata(std::move(m)),
      media(std::move(probed)),
      core_(std::move(core)),
      id_(core_->new_id("item")) {}

std::string MediaPoolItem::id() const {
    return id_;
}
std::string MediaPoolItem::name_locked() const {
    // The name is the "Clip Name" property itself, so SetName and SetClipProperty on that key
    // change the same value.
    return properties.value("Clip Name", "");
}

std::string MediaPoolItem::property_locked(const std::string& key) const {
    const Json* v = base::find_member(properties, key);
    // A missing property and one that isn't a text both read as "", so callers that need a number
    // parse the result and choose their own default.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool MediaPoolItem::is_audio_only_locked() const {
    // Needs probed media with at least one sound channel; a clip whose file couldn't be read
    // doesn't count as sound.
    return media && !media->has_video && media->audio_channels > 0;
}

std::string MediaPoolItem::GetName() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("MediaPoolItem", name_locked(), "GetName", Json::array());
    if (fails(f)) return "";
    return altered(f, name_locked()).get<std::string>();
}

bool MediaPoolItem::SetName(const std::string& name) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("MediaPoolItem", name_locked(), "SetName", Json::array({name})))) return false;
    if (base::trim(name).empty() || !base::is_valid_utf8(name)) return false;
    // Changes the name shown in the pool and on timelines. "File Name" and "File Path" keep
    // pointing to the original file.
    properties["Clip Name"] = name;
    return true;
}

std::string MediaPoolItem::GetClipProperty(const std::string& key) {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("MediaPoolItem", name_locked(), "GetClipProperty", Json::array({key}));
    if (fails(f)) return "";
    return altered(f, property_locked(key)).get<std::string>();
}

Json MediaPoolItem::GetClipProperty() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("MediaPoolItem", name_locked(), "GetClipProperty", Json::array());
    if (fails(f)) return nullptr;
    // Works on a copy, so an Alter fault shows in the answer while the stored properties stay
    // true.
    return altered(f, properties);
}

bool MediaPoolItem::SetClipProperty(const std::string& key, const std::string& value) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("MediaPoolItem", name_locked(), "SetClipProperty", Json::array({key, value})))) return false;
    static const std::set<std::string> editable = {"Start TC",    "Reel Name", "Clip Name", "Comments",
                                                   "Description", "Good Take", "Keyword",   "Clip Color"};
    // Measured properties such as "Frames" or "FPS" can't be edited; the set above lists what can.
    if (!editable.count(key)) return false;
    if (key == "Start TC") {
        // The rate comes from the probed media, else from the "FPS" property, else it is 24. The
        // timecode has to be counted at the clip's own rate to be right.
        const double fps =
            media && media->fps > 0 ? media->fps : base::parse_real(property_locked("FPS")).value_or(24.0);
        const auto start = tc_to_frames(value, fps);
        if (!start) return false;
        // Stored after conversion to frames and back, so the text has the form frames_to_tc gives,
        // whatever the script typed.
        properties["Start TC"] = frames_to_tc(*start, fps);
        const auto frames = base::parse_int(property_locked("Frames")).value_or(0);
        // End TC has to move with the start, as AutoSyncAudio and exports read these texts. A
        // 240-frame clip at 24 that is set to 02:00:00:00 ends at 02:00:10:00.
        properties["End TC"] = frames_to_tc(*start + frames, fps);
        return true;
    }
    // The same rule as in SetName, since this key is the clip's name.
    if (key == "Clip Name" && base::trim(value).empty()) return false;
    properties[key] = value;
    return true;
}

std::string MediaPoolItem::GetMetadata(const std::string& key) {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("MediaPoolItem", name_locked(), "GetMetadata", Json::array({key}));
    if (fails(f)) return "";
    // Reads a field by whatever key it is stored under; "" stands for a field that was never
    // filled.
    return altered(f, metadata.value(key, "")).get<std::string>();
}

Json MediaPoolItem::GetMetadata() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("MediaPoolItem", name_locked(), "GetMetadata", Json::array());
    if (fails(f)) return nullptr;
    Json out = Json::object();
    // Lists the known fields in use. Overrides may have stored other keys on import; those can be
    // read by name but don't appear in this map.
    for (const auto& k : metadata_keys())
        if (const Json* v = base::find_member(metadata, k)) out[k] = *v;
    return altered(f, out);
}

bool MediaPoolItem::SetMetadata(const std::string& key, const std::string& value) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("MediaPoolItem", name_locked(), "SetMetadata", Json::array({key, value})))) return false;
    const auto& keys = metadata_keys();
    // The key has to match the list exactly, case included; unlike an override, a script can't add
    // fields of its own.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
    if (!base::is_valid_utf8(value)) return false;
    metadata[key] = value;
    return true;
}

bool MediaPoolItem::SetMetadata(const Json& fields) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("MediaPoolItem", name_locked(), "SetMetadata", Json::array({fields})))) return false;
    if (!fields.is_object()) return false;
    const auto& keys = metadata_keys();
    bool all = true;
    for (const auto& [k, v] : fields.items()) {
        // A bad field is skipped and the rest are still stored. {"Scene": "5", "Foo": "x"} saves
        // Scene and returns false, so false doesn't mean that nothing changed.
        if (std::find(keys.begin(), keys.end(), k) == keys.end() || !v.is_string()) {
            all = false;
            continue;
        }
        metadata[k] = v;
    }
    return all;
}

std::string MediaPoolItem::GetMediaId() {
    std::lock_guard lock(core_->mutex);
    core_->enter("MediaPoolItem", name_locked(), "GetMediaId", Json::array());
    return id_;
}

// ---------------------------------------------------------------------------------------------
// Timelines

Timeline::Timeline(std::shared_ptr<Core> core, std::string n, double rate, std::int64_t w, std::int64_t h)
    : name(std::move(n)),
      fps(rate > 0 ? rate : 24.0),
      width(w > 0 ? w : 1920),
      height(h > 0 ? h : 1080),
      start_frame(3600 * timecode_base(fps)),
      core_(std::move(core)),
      id_(core_->new_id("timeline")) {}

std::string Timeline::id() const {
    return id_;
}

// The exclusive end of the content, counted from the timeline's start: the furthest end over all
// video and audio tracks, or 0 when the timeline is empty.
std::int64_t Timeline::end_offset_locked() const {
    std::int64_t end = 0;
    for (const auto* tracks : {&video, &audio})
        for (const auto& track : *tracks)
            for (const auto& i : track) end = std::max(end, i->offset + i->duration);
    return end;
}

// Places one clip at the end of the first track of its kind and adds what it made to the caller's
// list. The timeline keeps the items as well, so both share them.
void Timeline::append_locked(const std::shared_ptr<MediaPoolItem>& item, std::vector<api::TimelineItemPtr>& made) {
    const std::int64_t frames = base::parse_int(item->property_locked("Frames")).value_or(0);
    // A clip whose "Frames" is missing, unreadable or zero is passed over without an error.
    if (frames <= 0) return;
    if (item->media && item->media->has_video) {
        std::int64_t at = 0;
        // The next free place is the furthest end on the track, not that of the last entry,
        // because entries needn't be in time order. After a clip of 240 frames the next one starts
        // at 240.
        for (const auto& i : video[0]) at = std::max(at, i->offset + i->duration);
        auto v = std::make_shared<TimelineItem>(core_, this, item, at, frames);
        video[0].push_back(v);
        made.push_back(v);
        // The sound part gets the picture's offset and length so that they run together. It isn't
        // added to made, which reports one entry per clip. "Audio Ch" already includes a synced
        // sound.
        if (base::parse_int(item->property_locked("Audio Ch")).value_or(0) > 0)
            audio[0].push_back(std::make_shared<TimelineItem>(core_, this, item, at, frames));
    } else {
        std::int64_t at = 0;
        // A sound file goes behind what is on the first audio track, whatever the video track
        // holds.
        for (const auto& i : audio[0]) at = std::max(at, i->offset + i->duration);
        auto a = std::make_shared<TimelineItem>(core_, this, item, at, frames);
        audio[0].push_back(a);
        made.push_back(a);
    }
}

std::string Timeline::GetName() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Timeline", name, "GetName", Json::array());
    if (fails(f)) return "";
    return altered(f, name).get<std::string>();
}

bool Timeline::SetName(const std::string& n) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Timeline", name, "SetName", Json::array({n})))) return false;
    if (base::trim(n).empty()) return false;
    // The name has to be unique within the project; the timeline itself is left out of the
    // comparison.
    if (project && name_taken(project->timelines_locked(), n, this)) return false;
    name = n;
    return true;
}

std::int64_t Timeline::GetTrackCount(const std::string& track_type) {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Timeline", name, "GetTrackCount", Json::array({track_type}));
    if (fails(f)) return 0;
    if (track_type == "video") return static_cast<std::int64_t>(video.size());
    if (track_type == "audio") return static_cast<std::int64_t>(audio.size());
    // Other track types, and "video" in another case, count as having no tracks.
    return 0;
}

std::vector<api::TimelineItemPtr> Timeline::GetItemListInTrack(const std::string& track_type, std::int64_t index) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Timeline", name, "GetItemListInTrack", Json::array({track_type, index})))) return {};
    const auto* tracks = track_type == "video" ? &video : track_type == "audio" ? &audio : nullptr;
    if (!tracks || index < 1 || index > static_cast<std::int64_t>(tracks->size())) return {};
    // A copy, so sorting it by time doesn't reorder the track. Index 1 is the first track.
    auto items = (*tracks)[index - 1];
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->offset < b->offset; });
    return {items.begin(), items.end()};
}

// Removes each given item from the track that holds it. Items that aren't on this timeline are
// skipped and make the result false, while the others are still removed.
bool Timeline::DeleteClips(const std::vector<api::TimelineItemPtr>& items, bool ripple) {
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<TimelineItem>> own;
    for (const auto& i : items) own.push_back(std::dynamic_pointer_cast<TimelineItem>(i));
    if (fails(core_->enter("Timeline", name, "DeleteClips", Json::array({names_of(own), ripple})))) return false;
    bool all = true;
    for (const auto& i : own) {
        bool found = false;
        for (auto* tracks : {&video, &audio}) {
            for (auto& track : *tracks) {
                auto it = std::find(track.begin(), track.end(), i);
                if (it == track.end()) continue;
                found = true;
                track.erase(it);
                // Closes the gap on that same track: later items move back by the removed length,
                // and other tracks don't move. Removing a 150-frame item at 100 brings the one at
                // 250 to 100.
                if (ripple)
                    for (auto& other : track)
                        if (other->offset > i->offset) other->offset -= i->duration;
            }
        }
        // The item may live on in a script's hands, so its link to the timeline is cut; GetStart
        // and GetEnd test for that.
        if (found) i->timeline = nullptr;
        all = all && found;
    }
    return all;
}

std::int64_t Timeline::GetStartFrame() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Timeline", name, "GetStartFrame", Json::array());
    if (fails(f)) return 0;
    return altered(f, start_frame).get<std::int64_t>();
}

std::int64_t Timeline::GetEndFrame() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Timeline", name, "GetEndFrame", Json::array()))) return 0;
    // One past the last frame: a start of 86400 with 240 frames of content gives 86640. On an
    // empty timeline it equals the start.
    return start_frame + end_offset_locked();
}

std::string Timeline::GetStartTimecode() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Timeline", name, "GetStartTimecode", Json::array());
    if (fails(f)) return "";
    // The frame number is what is stored; the timecode is worked out from it on each call at the
    // timeline's rate.
    return altered(f, frames_to_tc(start_frame, fps)).get<std::string>();
}

bool Timeline::SetStartTimecode(const std::string& timecode) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Timeline", name, "SetStartTimecode", Json::array({timecode})))) return false;
    const auto frames = tc_to_frames(timecode, fps);
    if (!frames) return false;
    start_frame = *frames;  // items keep their place on the timeline, so their frames move with it
    return true;
}

bool Timeline::SetOutputBlanking(const Json& b) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("Timeline", name, "SetOutputBlanking", Json::array({b})))) return false;
    if (!b.is_object()) return false;
    // Begins with the full picture, so a side that isn't named means no blanking there, not the
    // value of an earlier call.
    Blanking out{0, height, 0, width};
    for (const auto& [k, v] : b.items()) {
        // Fractions are rounded to the nearest pixel, so 139.6 becomes 140. Infinite values and
        // booleans give nothing and refuse the call.
        const auto n = whole(v.is_number_float() ? Json(std::nearbyint(v.get<double>())) : v);
        if (!n) return false;
        if (k == "Top")
            out.top = *n;
        else if (k == "Bottom")
            out.bottom = *n;
        else if (k == "Left")
            out.left = *n;
        else if (k == "Right")
            out.right = *n;
        else
            return false;
    }
    // The edges have to lie within the picture and leave at least one line between them. At a
    // height of 1080, top 140 with bottom 940 passes, and top 540 with bottom 540 doesn't.
    if (out.top < 0 || out.bottom > height || out.top >= out.bottom) return false;
    if (out.left < 0 || out.right > width || out.left >= out.right) return false;
    // Assigned after all checks, so a refused call keeps the previous blanking.
    blanking = out;
    return true;
}

Json Timeline::GetOutputBlanking() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("Timeline", name, "GetOutputBlanking", Json::array());
    if (fails(f)) return nullptr;
    // A bottom or right of 0 means unset and is reported as the full height or width, so a script
    // reads usable edges before blanking was ever set.
    return altered(f, Json{{"Top", blanking.top},
                           {"Bottom", blanking.bottom ? blanking.bottom : height},
                           {"Left", blanking.left},
                           {"Right", blanking.right ? blanking.right : width}});
}

// ---------------------------------------------------------------------------------------------
// Timeline items

TimelineItem::TimelineItem(std::shared_ptr<Core> core, Timeline* t, std::shared_ptr<MediaPoolItem> i, std::int64_t off,
                           std::int64_t dur)
    : timeline(t),
      item(std::move(i)),
      offset(off),
      duration(dur),
      core_(std::move(core)),
      id_(core_->new_id("timeline-item")) {}

std::string TimelineItem::id() const {
    return id_;
}
std::string TimelineItem::name_locked() const {
    // An item without a clip, as an import with an unknown reference makes, needs some name for
    // the log and for fault matching.
    return item ? item->name_locked() : std::string("Solid Color");
}

std::string TimelineItem::GetName() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("TimelineItem", name_locked(), "GetName", Json::array());
    if (fails(f)) return "";
    return altered(f, name_locked()).get<std::string>();
}

api::MediaPoolItemPtr TimelineItem::GetMediaPoolItem() {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("TimelineItem", name_locked(), "GetMediaPoolItem", Json::array()))) return nullptr;
    return item;
}

std::int64_t TimelineItem::GetStart() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("TimelineItem", name_locked(), "GetStart", Json::array());
    if (fails(f)) return 0;
    // Offsets are kept relative to the timeline, so its start is added here, and changing the
    // start timecode moves all items at once. An item that was removed has no timeline and counts
    // from 0.
    return altered(f, (timeline ? timeline->start_frame : 0) + offset).get<std::int64_t>();
}

std::int64_t TimelineItem::GetEnd() {
    std::lock_guard lock(core_->mutex);
    auto f = core_->enter("TimelineItem", name_locked(), "GetEnd", Json::array());
    if (fails(f)) return 0;
    // Exclusive, so the end of one item equals the start of the next when they touch.
    return altered(f, (timeline ? timeline->start_frame : 0) + offset + duration).get<std::int64_t>();
}

std::int64_t TimelineItem::GetDuration() {
    std::lock_guard lock(core_->mutex);
    core_->enter("TimelineItem", name_locked(), "GetDuration", Json::array());
    return duration;
}

std::int64_t TimelineItem::GetLeftOffset() {
    std::lock_guard lock(core_->mutex);
    core_->enter("TimelineItem", name_locked(), "GetLeftOffset", Json::array());
    return left_offset;
}

bool TimelineItem::SetCDL(const Json& map) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("TimelineItem", name_locked(), "SetCDL", Json::array({map})))) return false;
    if (!map.is_object()) return false;
    const Json* node = base::find_member(map, "NodeIndex");
    // A map without "NodeIndex" is refused as well. The index may be 1, 1.0 or "1", as whole reads
    // all three.
    if (!node || whole(*node).value_or(0) != 1) return false;  // the stand-in grades on one node
    auto cdl = parse_cdl(map);
    if (!cdl) return false;
    // The local name hides the member, hence this->. A new grade replaces the earlier one
    // completely.
    this->cdl = cdl;
    return true;
}

bool TimelineItem::SetLUT(std::int64_t node_index, const std::string& path) {
    std::lock_guard lock(core_->mutex);
    if (fails(core_->enter("TimelineItem", name_locked(), "SetLUT", Json::array({node_index, path})))) return false;
    // Only a path relative to the LUT folder, as Resolve's list shows it after a refresh.
    if (node_index != 1 || !base::is_safe_relative(path) || !core_->luts.count(path)) return false;
    // Being in the list isn't enough: the path is also checked against the LUT folder itself. A
    // refusal here or above leaves the earlier LUT in place.
    if (!base::contained_path(core_->config.lut_root, path)) return false;
    // Kept relative, as the script gave it, so GetLUT returns the same text; AddRenderJob adds the
    // folder.
    luts[node_index] = path;
    return true;
}

std::string TimelineItem::GetLUT(std::int64_t node_index) {
    std::lock_guard lock(core_->mutex);
    core_->enter("TimelineItem", name_locked(), "GetLUT", Json::array({node_index}));
    auto it = luts.find(node_index);
    // A node without a LUT, or one that doesn't exist, gives an empty text.
    return it == luts.end() ? std::string() : it->second;
}

}  // namespace qz::standin::resolve
