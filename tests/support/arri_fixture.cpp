/*
 * Builds a clip's ARRI metadata export as JSON and keeps the files that belong to a clip beside
 * it, each named by adding a suffix to the clip's full name. A test writes the export and, if
 * wanted, a behaviour file before the tool runs, then reads back the logged calls and their start
 * frames. A separate guard changes an environment variable for the length of a scope.
 */
#include "tests/support/arri_fixture.hpp"

#include "base/text_decode.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

namespace qz::test {
namespace {

using base::Json;

// Wraps a payload in the name and payload pair that both the clip-based and the descriptive sets
// use.
Json set(const char* name, Json payload) {
    return Json{{"metadataSetName", name}, {"metadataSetPayload", std::move(payload)}};
}

// Counts from 10:00:00:00 at 24 frames a second, whatever the fixture's rate says: frame 49 gives
// 49 / 24 = 2 seconds and 49 % 24 = 1 frame, so "10:00:02:01".
std::string timecode(int frame) {
    return fmt::format("10:00:{:02d}:{:02d}", frame / 24 % 60, frame % 24);
}

}  // namespace

Json arri_export(const ArriFixture& f) {
    Json slate = {{"clipName", f.clip_name},
                  {"reelName", f.reel},
                  {"cameraIndex", f.camera_index},
                  {"scene", f.scene},
                  {"take", f.take},
                  {"circleTake", f.circle},
                  {"shootingDay", 5},
                  {"production", f.production},
                  {"director", f.director},
                  {"cinematographer", f.cinematographer}};
    Json clip_sets = Json::array();
    clip_sets.push_back(set("Slate Info", slate));
    // The second set of the same name has another clip name, scene and take, so values taken from
    // it are easy to tell from the fixture's own, which come first.
    clip_sets.push_back(set("Slate Info", {{"clipName", "B001C001_250314_R2CD"}, {"scene", "99"}, {"take", 1}}));
    clip_sets.push_back(set("Clip Info", {{"clipDuration", f.frames},
                                          {"clipCreationTime", "2025-03-14T10:00:00Z"},
                                          {"videoCodec", "ARRIRAW"},
                                          {"arriRawPictureEssenceCoding", "ARRIRAW HDE"}}));
    clip_sets.push_back(set("Camera Device", {{"cameraModel", f.camera_model},
                                              {"cameraSerialNumber", f.camera_serial},
                                              {"cameraSoftwarePackageName", "1.2.3"},
                                              {"sensorActive", true}}));
    clip_sets.push_back(set("Lens Device", {{"lensModel", f.lens}, {"lensSerialNumber", 7301}}));
    clip_sets.push_back(set("Color", {{"lookInfo", {{"lookFilename", f.look}}},
                                      {"lookApplied", f.look_applied},
                                      {"lut3DData", "AAAA…"},
                                      {"exposureIndexAsa", 800}}));
    clip_sets.push_back(
        set("Recording Medium", {{"mediumType", "Codex Compact Drive 1TB"}, {"mediumSerialNumber", "CX1234"}}));
    clip_sets.push_back(set("Image Size", {{"storedSize", {{"width", 4608}, {"height", 3164}}}}));
    clip_sets.push_back(set("Project Rate", {{"timebase", f.rate}}));
    // One frame line has a name and the other an empty one, so a reader meets both cases.
    clip_sets.push_back(set(
        "Frame Line", {{"framelineRect", Json::array({{{"framelineRectName", "2.39:1"}}, {{"framelineRectName", ""}}})},
                       {"framelineFilename", "yellow_239.xml"}}));
    clip_sets.push_back(set("MXF Generic Data", {{"blob", "0011"}}));
    clip_sets.push_back(set("Checksum Static", {{"checksumValue", "ffee"}}));
    Json descriptive = Json::array();
    Json user = {{"notes", "Tomando plano general"}};
    // Numbers start at 1 and are padded to three digits: with extra_fields = 2 the set gains
    // "field001" = "value 1" and "field002" = "value 2". With 0 only the notes remain.
    for (int i = 1; i <= f.extra_fields; ++i) user[fmt::format("field{:03d}", i)] = fmt::format("value {}", i);
    descriptive.push_back(set("User Info", user));

    Json frames = Json::array();
    // The number of frames here equals the clipDuration written above, as both come from f.frames.
    for (int i = 0; i < f.frames; ++i) {
        // focus, iris and focal are called with the zero-based frame index, so a test can vary a
        // value by frame. The other camera values repeat, while the timecode and the checksum
        // ("c0", "c1", …) change with each frame.
        frames.push_back(
            {{"timecode", timecode(i)},
             {"frameBasedMetadataSets",
              {{"Sensor State", {{"exposureIndex", f.ei}, {"exposureTime", f.exposure_time}}},
               {"Lens State",
                {{"lensFocusDistanceMetric", f.focus(i)}, {"lensIris", f.iris(i)}, {"lensFocalLength", f.focal(i)}}},
               {"Filter", {{"ndFilterDensity", 0.6}}},
               {"White Balance", {{"colorTemperature", 5600}, {"whiteBalanceTint", 0.0}}},
               {"Positional", {{"orientation", {{"tilt", -2.4}, {"roll", 0.25}}}}},
               {"Checksum Dynamic", {{"checksumValue", fmt::format("c{}", i)}}}}}});
    }
    return Json{{"arriJsonHeader", {{"mxfFileName", f.clip_name + ".mxf"}, {"version", "1.0"}}},
                {"clipBasedMetadataSets", clip_sets},
                {"descriptiveMetadataSets", descriptive},
                {"frameBasedMetadata", {{"frames", frames}}}};
}

std::filesystem::path write_arri_fixture(const std::filesystem::path& clip, const ArriFixture& fixture) {
    std::filesystem::path path = clip;
    // Appends to the whole name instead of replacing the extension: "A001.mov" becomes
    // "A001.mov.art.json".
    path += ".art.json";
    base::write_file_atomic(path, base::dump_json(arri_export(fixture), {.indent = 2}));
    return path;
}

void write_art_behaviour(const std::filesystem::path& clip, const Json& behaviour) {
    std::filesystem::path path = clip;
    path += ".art-behaviour.json";
    base::write_file_atomic(path, base::dump_json(behaviour));
}

std::vector<Json> art_calls(const std::filesystem::path& clip) {
    std::filesystem::path path = clip;
    path += ".art-calls.log";
    std::vector<Json> out;
    std::error_code ec;
    // No log means that no call was recorded, so the result is empty and not an error. With ec
    // passed in, a failed check also counts as no log.
    if (!std::filesystem::exists(path, ec)) return out;
    // Each line of the log is one JSON value of its own, an argument list.
    for (const auto& line : base::split_lines(base::read_file(path))) out.push_back(base::parse_json(line));
    return out;
}

std::vector<long long> art_call_starts(const std::filesystem::path& clip) {
    std::vector<long long> out;
    for (const auto& call : art_calls(clip)) {
        long long start = 0;
        // The bound i + 1 < size keeps call[i + 1] in range and also holds for an empty list. The
        // arguments {"--start", "48"} give 48; if the option is repeated, the last one wins.
        for (std::size_t i = 0; i + 1 < call.size(); ++i)
            if (call[i] == "--start") start = std::stoll(call[i + 1].get<std::string>());
        out.push_back(start);
    }
    return out;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is copied at once, because the pointer from getenv may not survive the setenv
    // or unsetenv that follows. old_ stays empty if the variable was not set, which differs from
    // set to an empty text.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // Guards on the same name must end in the reverse order of their creation, as nested scopes
    // do, or an outer value would be put back too early.
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace qz::test
