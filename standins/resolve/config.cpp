/*
 * Turns the JSON configuration into a Config and supplies the text by which a caller notices that
 * the configuration changed. load_config_from_env reads the file that the environment variable
 * names and hands it to parse_config with the file's folder, against which relative paths are
 * resolved. Most values fall back to the defaults of Config when they are absent, and malformed
 * faults or overrides throw instead of being skipped.
 */
#include "standins/resolve/config.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace qz::standin::resolve {
namespace fs = std::filesystem;
using base::Error;

namespace {

// Matches the exact lower-case words. An unknown word throws, so a misspelt kind stops the whole
// configuration from loading.
FaultKind fault_kind(const std::string& text) {
    if (text == "false") return FaultKind::False;
    if (text == "none") return FaultKind::None;
    if (text == "throw") return FaultKind::Throw;
    if (text == "alter") return FaultKind::Alter;
    if (text == "fail") return FaultKind::Fail;
    if (text == "short") return FaultKind::Short;
    throw Error(fmt::format("resolve stand-in: unknown fault kind \"{}\"", text));
}

// Absence gives the fallback, while a present member of another type throws; a number is not
// turned into text.
std::string text_of(const Json& object, const char* key, const std::string& fallback) {
    const Json* v = base::find_member(object, key);
    if (!v) return fallback;
    if (!v->is_string()) throw Error(fmt::format("resolve stand-in: \"{}\" must be a text", key));
    return v->get<std::string>();
}

// With the folder /tmp/cfg, "luts" becomes /tmp/cfg/luts and "/opt/luts" stays as it is. With no
// folder given, relative paths are left to the working directory.
fs::path path_of(const std::string& text, const fs::path& base_dir) {
    fs::path p(text);
    return p.is_relative() && !base_dir.empty() ? base_dir / p : p;
}

}  // namespace

Config parse_config(const Json& document, const fs::path& base_dir) {
    if (!document.is_object()) throw Error("resolve stand-in: the configuration must be a JSON object");
    Config c;
    if (const Json* v = base::find_member(document, "running"); v && v->is_boolean()) c.running = v->get<bool>();
    // Evaluated after "running", so it wins when both are given: {"running": true, "not_running":
    // true} ends up as not running.
    if (const Json* v = base::find_member(document, "not_running"); v && v->is_boolean() && v->get<bool>())
        c.running = false;
    if (base::find_member(document, "lut_root")) c.lut_root = path_of(text_of(document, "lut_root", ""), base_dir);
    if (base::find_member(document, "ffmpeg")) c.ffmpeg = path_of(text_of(document, "ffmpeg", ""), base_dir);
    if (base::find_member(document, "ffprobe")) c.ffprobe = path_of(text_of(document, "ffprobe", ""), base_dir);
    if (base::find_member(document, "log")) c.log = path_of(text_of(document, "log", ""), base_dir);
    // Passing the member's own value as the fallback keeps the struct's default when the document
    // doesn't name it.
    c.product = text_of(document, "product", c.product);
    c.version = text_of(document, "version", c.version);
    if (const Json* v = base::find_member(document, "render_timeout_seconds")) {
        const auto n = base::whole_number(*v);
        if (!n || *n <= 0) throw Error("resolve stand-in: \"render_timeout_seconds\" must be a positive number");
        c.render_timeout_seconds = static_cast<int>(*n);
    }
    if (const Json* v = base::find_member(document, "overrides")) {
        // A text names a JSON file to read, relative to the configuration's folder; otherwise the
        // value itself is the table.
        if (v->is_string()) {
            c.overrides = base::read_json_file(path_of(v->get<std::string>(), base_dir));
        } else {
            c.overrides = *v;
        }
        // The table may be wrapped as {"clips": {...}}. The clips are copied first because the
        // pointer leads into c.overrides, the object being overwritten.
        if (const Json* clips = base::find_member(c.overrides, "clips"); clips && clips->is_object())
            c.overrides = Json(*clips);
        // Checked after unwrapping, so it covers the inline form and the file alike.
        if (!c.overrides.is_object()) throw Error("resolve stand-in: \"overrides\" must be an object");
    }
    if (const Json* v = base::find_member(document, "hide_constants")) {
        if (v->is_boolean()) {
            // true is stored as the single name "all", which Engine::constant tests for; false
            // hides nothing.
            if (v->get<bool>()) c.hidden_constants = {"all"};
        } else if (v->is_array()) {
            for (const auto& name : *v)
                if (name.is_string()) c.hidden_constants.push_back(name.get<std::string>());
        } else {
            throw Error("resolve stand-in: \"hide_constants\" must be true or a list of names");
        }
    }
    if (const Json* v = base::find_member(document, "faults")) {
        if (!v->is_array()) throw Error("resolve stand-in: \"faults\" must be a list");
        for (const auto& f : *v) {
            if (!f.is_object()) throw Error("resolve stand-in: every fault must be an object");
            Fault fault;
            fault.call = text_of(f, "call", "");
            if (fault.call.empty()) throw Error("resolve stand-in: a fault needs its \"call\"");
            // Set just when the member exists, because "" and absent differ: "" matches a call
            // whose first argument is empty or missing, absent matches a call with whatever
            // argument.
            if (base::find_member(f, "arg")) fault.arg = text_of(f, "arg", "");
            fault.object = text_of(f, "object", "");
            fault.kind = fault_kind(text_of(f, "kind", "false"));
            fault.message = text_of(f, "message", fmt::format("{} failed", fault.call));
            if (const Json* value = base::find_member(f, "value")) fault.value = *value;
            // A "times" that isn't a whole number becomes -1, the value for no limit.
            if (const Json* times = base::find_member(f, "times"))
                fault.times = static_cast<int>(base::whole_number(*times).value_or(-1));
            c.faults.push_back(std::move(fault));
        }
    }
    return c;
}

std::string config_identity() {
    const char* env = std::getenv(CONFIG_ENV);
    if (!env || !*env) return {};
    try {
        // The path is part of the text, so pointing the variable at another file with equal
        // contents still counts as a change.
        return std::string(env) + "\n" + base::read_file(env);
    } catch (const std::exception&) {
        // An unreadable file is identified by its path alone. When it becomes readable later the
        // text differs, and the configuration is loaded again.
        return std::string(env);
    }
}

Config load_config_from_env() {
    const char* env = std::getenv(CONFIG_ENV);
    if (!env || !*env) return Config{};
    const fs::path path(env);
    // For a bare file name the parent path is empty, and path_of then leaves relative entries to
    // the working directory.
    return parse_config(base::read_json_file(path), path.parent_path());
}

}  // namespace qz::standin::resolve
