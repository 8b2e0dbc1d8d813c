#pragma once
// Fixtures for the ARRI metadata tests: the export the art-cmd stand-in reads beside a clip
// ("<clip>.art.json"), the behaviour file that scripts it, its call log, and a scoped
// environment variable.

#include "base/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz::test {

//! One clip's metadata as art-cmd exports it: every set the metadata module reads, two
//! "Slate Info" sets, and `frames` frames of the five frame sets.
struct ArriFixture {
    std::string clip_name = "A001C003_250314_R1AB";
    std::string camera_index = "A_";
    std::string camera_model = "ALEXA 35";
    base::Json camera_serial = 51234;
    std::string reel = "A001";
    base::Json scene = "12A";
    base::Json take = 3;
    bool circle = true;
    std::string rate = "24/1";
    int frames = 3;
    std::string lens = "Signature Prime 50";
    std::string look = "Nimbara_Day.aml";
    bool look_applied = false;
    base::Json ei = 800;
    base::Json exposure_time = "1/48";
    std::string production = "Yellow";
    std::string director = "Ana Ruiz";
    std::string cinematographer = "Luis Gómez";
    //! Lens State values of a frame (micrometres, millimetres, iris × 1000).
    std::function<base::Json(int frame)> focus = [](int) { return base::Json(940); };
    std::function<base::Json(int frame)> iris = [](int) { return base::Json(2800); };
    std::function<base::Json(int frame)> focal = [](int) { return base::Json(50000); };
    //! Extra header fields in a set "User Info" ("field001" …), for days of large headers.
    int extra_fields = 0;
};

//! The fixture as the tool's export JSON.
base::Json arri_export(const ArriFixture& fixture);

//! Writes the export beside the clip as "<clip>.art.json"; returns its path.
std::filesystem::path write_arri_fixture(const std::filesystem::path& clip, const ArriFixture& fixture = {});

//! Writes "<clip>.art-behaviour.json" (keys: exit, stderr, stdout, sleep_s, no_output,
//! fail_frames, raw_output, slow_frames, partial_output, fork; see the stand-in's main.cpp).
void write_art_behaviour(const std::filesystem::path& clip, const base::Json& behaviour);

//! The argument vectors the stand-in logged for the clip, in call order.
std::vector<base::Json> art_calls(const std::filesystem::path& clip);

//! The values given after "--start" in the logged calls (0 for calls without one).
std::vector<long long> art_call_starts(const std::filesystem::path& clip);

//! Sets (or, with nullopt, removes) an environment variable and restores it when destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace qz::test
