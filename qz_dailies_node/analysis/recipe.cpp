/*
 * Turns a delivery recipe, read from a local JSON file or fetched from Varnex, into the order JSON
 * of one shoot day. Both loaders fill the same Recipe through a Reader, which refuses values of
 * the wrong type with a message that begins with the source. validate then lists problems as text
 * instead of throwing, and build_order joins the recipe with the day's folders and the sidecars
 * found under OCF; write_order saves the result. build_order does not call validate, so a caller
 * that wants those checks runs them first.
 */
#include "qz_dailies_node/analysis/recipe.hpp"

#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "varnex/day_calls.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>

namespace qz::node::recipe {
namespace {

namespace fs = std::filesystem;

// Compares with the ASCII digits directly: the result does not depend on the locale, and a
// negative char is fine, which std::isdigit does not allow.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An exact, case-sensitive match, so callers with file extensions lower-case them first.
bool one_of(const std::vector<std::string>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// An output is switched off by `enabled` false, null, 0 or an empty value.
bool falsy(const Json& value) {
    // Only emptiness counts for text: "" is falsy, while "0" and "false" are not. The loaders use
    // the same test to decide whether look_mode and audio_accuracy_frames were given.
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value.get<double>() == 0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        default: return false;
    }
}

// A missing key means switched on, which is why `contains` is asked before the value: `enabled`
// null turns an output off, no `enabled` at all leaves it on.
bool enabled(const Json& output) {
    return !(output.is_object() && output.contains("enabled") && falsy(output.at("enabled")));
}

// The text of an output's key for the checks: anything but text counts as empty.
using base::member_string;

// Reads values of a recipe (a file or a server answer); failures begin with
// `where`.
class Reader {
public:
    // `where` is put before each message this reader produces, so an error tells a bad file from a
    // bad server answer.
    explicit Reader(std::string where) : where_(std::move(where)) {}

    // Being noreturn lets the readers below call it as their last statement without a return value
    // after it.
    [[noreturn]] void fail(std::string_view reason) const { throw base::Error(fmt::format("{}: {}", where_, reason)); }

    // Null and absent give empty.
    std::string text(const Json& object, std::string_view key, std::string_view name) const {
        const Json* value = base::find_member(object, key);
        if (!value) return {};
        // `key` is what is looked up and `name` what the message shows; they differ for nested
        // values, as in key "label" with name "outputs[2].label".
        if (!value->is_string()) fail(fmt::format("`{}` no es un texto: {}", name, base::dump_json(*value)));
        return value->get<std::string>();
    }

    // Empty text becomes nullopt, so from_varnex can go on to the template's own colour value when
    // the recipe leaves the field blank.
    std::optional<std::string> optional_text(const Json& object, std::string_view key) const {
        std::string value = text(object, key, key);
        if (value.empty()) return std::nullopt;
        return value;
    }

    // Integers, reals cut toward zero, decimal-integer texts; null and absent
    // give 0.
    std::int64_t integer(const Json& object, std::string_view key, std::string_view name) const {
        const Json* value = base::find_member(object, key);
        if (!value) return 0;
        // A text that is no whole number is refused here, not read as 0, so a typing error in a
        // size cannot pass for an absent one.
        if (const auto v = base::whole_number(*value)) return *v;
        fail(fmt::format("`{}` no es un número entero: {}", name, base::dump_json(*value)));
    }

    // A ratio: 0 counts as absent.
    std::optional<double> ratio(const Json& object, std::string_view key) const {
        const Json* value = base::find_member(object, key);
        if (!value) return std::nullopt;
        std::optional<double> v;
        if (value->is_number())
            v = value->get<double>();
        else if (value->is_string())
            v = value->get<std::string>().empty() ? 0.0 : base::parse_real(value->get<std::string>());
        // One test covers text that does not parse, values that are neither number nor text (`v`
        // is still unset), and infinities or NaN.
        if (!v || !std::isfinite(*v)) fail(fmt::format("`{}` no es un número: {}", key, base::dump_json(*value)));
        // Empty text was turned into 0.0 above instead of being parsed, so a blank field ends here
        // as absent and is not refused.
        if (*v == 0) return std::nullopt;
        return v;
    }

    // Null, absent and empty objects give nullopt; anything but an object is
    // refused.
    std::optional<Json> object(const Json& from, std::string_view key) const {
        const Json* value = base::find_member(from, key);
        if (!value) return std::nullopt;
        if (!value->is_object()) fail(fmt::format("`{}` no es un objeto: {}", key, base::dump_json(*value)));
        if (value->empty()) return std::nullopt;
        return *value;
    }

    base::OrderedMap<std::string> metadata_map(const Json& from) const {
        const auto map = object(from, "metadata_map");
        // The defaults apply only when the map is absent or empty. A map with even one entry
        // replaces them whole; the two are not merged.
        if (!map) return order::default_metadata_map();
        base::OrderedMap<std::string> out;
        for (const auto& [field, column] : map->items()) {
            if (!column.is_string())
                fail(fmt::format("`metadata_map.{}` no es un texto: {}", field, base::dump_json(column)));
            out.set(field, column.get<std::string>());
        }
        return out;
    }

private:
    std::string where_;
};

// A server-given file name: its base name (folders dropped), refused when that
// is no safe name.
std::string file_base_name(std::string_view value) {
    const auto slash = value.rfind('/');
    const std::string name(slash == std::string_view::npos ? value : value.substr(slash + 1));
    // An empty name passes: it comes from an absent value or one ending in "/", and the caller
    // takes it as no file. "x/show.drp" gives "show.drp"; a name such as ".." must not get
    // through, since the result is joined to the templates folder.
    if (!name.empty() && !base::is_safe_segment(name))
        throw base::Error("nombre de archivo inválido en la receta: " + base::quote_literal(name));
    return name;
}

// A signed address: no bearer token goes with it, and its query never reaches
// an error text.
// The file goes to disk as it arrives ("name.part", renamed into place when whole): a template
// may be large, and memory is no place for it. The body of any other answer than a 200 is
// dropped as it comes.
void download(http::Transport& transport, const std::string& url, const fs::path& dest, const std::string& name) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec)
        throw base::Error(fmt::format("no se pudo bajar {}: {}: {}", name, dest.parent_path().string(), ec.message()));
    // Refused before anything is fetched: the rename would replace a device or a FIFO.
    struct stat existing {};
    // lstat looks at the entry itself, so a symbolic link at `dest` is refused too, even one that
    // leads to a regular file. When nothing is there the call fails and the download goes on.
    if (::lstat(dest.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        throw base::NotRegularFileError(dest, base::NotRegularFileError::Refused::write);
    // The partial file lies in the same folder as `dest`, which keeps the final rename within one
    // file system, where it replaces the target in a single step.
    fs::path part = dest;
    part += ".part";
    base::UniqueFd fd = base::open_part_file(part);
    // Carries the status from sink_accepts to the sink. While it is still 0 the sink drops every
    // byte, so the status has to be seen before the body.
    long answered = 0;
    int write_error = 0;
    // Cleans up and returns the error for the caller to throw. The reason is already formatted
    // when the body runs, so closing and unlinking cannot change the errno it was made from.
    const auto fail = [&](std::string_view why) {
        fd.reset();
        ::unlink(part.c_str());
        return base::Error(fmt::format("no se pudo bajar {}: {}", name, why));
    };
    http::Response response;
    try {
        response = transport.send(http::Request{.method = "GET",
                                                .url = url,
                                                .timeout = DOWNLOAD_TIMEOUT,
                                                .sink_accepts =
                                                    [&](long status, const http::Headers&) {
                                                        answered = status;
                                                        return true;
                                                    },
                                                .sink =
                                                    [&](std::string_view bytes) {
                                                        // After a failed write the remaining bytes are
                                                        // dropped and the errno is kept; it is reported once
                                                        // send has returned, not thrown through the
                                                        // transport.
                                                        if (answered != 200 || write_error) return;
                                                        if (!base::write_all(fd.get(), bytes.data(), bytes.size()))
                                                            write_error = errno;
                                                    }});
    } catch (...) {
        // Whatever send throws leaves unchanged, after the partial file has been removed.
        fd.reset();
        ::unlink(part.c_str());
        throw;
    }
    // Checked before write_error so that a refusal by the server is reported as its status. The
    // partial file is empty in that case, as the sink wrote nothing.
    if (response.status != 200) {
        fd.reset();
        ::unlink(part.c_str());
        throw base::Error(fmt::format("no se pudo bajar {} ({})", name, response.status));
    }
    // The write, the flush and the close can each be the first to report a full disk. The rename
    // comes after all three, so a short file never takes the name `dest`.
    if (write_error) throw fail(fmt::format("{}: {}", part.string(), std::strerror(write_error)));
    // The content must reach the disk before the rename; otherwise a power cut could leave the
    // final name on an incomplete file.
    if (::fsync(fd.get()) != 0) throw fail(fmt::format("{}: {}", part.string(), std::strerror(errno)));
    // close hands back the error number itself, so the message uses `err` and not errno. On
    // network file systems a delayed write error may appear only here.
    if (const int err = fd.close(); err != 0) throw fail(fmt::format("{}: {}", part.string(), std::strerror(err)));
    if (::rename(part.c_str(), dest.c_str()) != 0)
        throw fail(fmt::format("{}: {}", dest.string(), std::strerror(errno)));
}

// Keeps the key in the order with a null value, so an absent file is stated and not left out.
Json path_or_null(const std::optional<fs::path>& path) {
    return path ? Json(path->string()) : Json(nullptr);
}

fs::path absolute_folder(const fs::path& folder) {
    fs::path out = fs::absolute(folder).lexically_normal();
    // Normalising keeps a trailing slash: "/days/D05/" has no file name, and its parent path is
    // "/days/D05". The root is left alone because it has nothing to cut.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

}  // namespace

RecipeRefusal::RecipeRefusal(long status, std::string detail)
    // The detail is copied, not moved: the message is formatted from it in the same call.
    : varnex::RefusalError(Worded{fmt::format("Varnex no entregó la receta ({} {})", status, detail)}, status, detail) {
}

// Outputs are taken as they stand in the file, switched-off ones included; build_order drops those
// later. Paths are resolved but not checked for existence, which is left to validate.
Recipe Recipe::load(const fs::path& path) {
    // Made absolute at the start because relative paths inside the recipe are resolved against
    // this file's folder, and because messages and `source` show the full path.
    const fs::path file = fs::absolute(base::expand_user(path)).lexically_normal();
    const Reader reader(fmt::format("receta inválida ({})", file.string()));
    Json data;
    try {
        data = base::read_json_file(file);
    } catch (const base::Error& e) {
        // A file that cannot be read or parsed is reported with the same prefix as a wrong value
        // in it.
        reader.fail(e.what());
    }
    if (!data.is_object()) reader.fail("no es un objeto JSON");

    const auto local_path = [&](std::string_view key) -> std::optional<fs::path> {
        const std::string value = reader.text(data, key, key);
        if (value.empty()) return std::nullopt;
        const fs::path p = base::expand_user(value);
        // Relative to the recipe, not to the working directory: in /rec/show.json,
        // "../luts/a.cube" becomes /luts/a.cube. An absolute path is returned without normalising.
        return p.is_absolute() ? p : (file.parent_path() / p).lexically_normal();
    };

    Recipe recipe;
    recipe.project_name = reader.text(data, "project_name", "project_name");
    recipe.project_code = reader.text(data, "project_code", "project_code");
    recipe.template_drp = local_path("template_drp");
    recipe.template_key = reader.text(data, "template_key", "template_key");
    // Without `outputs` the list stays empty and loading succeeds; validate is what reports it.
    if (const Json* outputs = base::find_member(data, "outputs")) {
        if (!outputs->is_array()) reader.fail(fmt::format("`outputs` no es una lista: {}", base::dump_json(*outputs)));
        for (std::size_t i = 0; i < outputs->size(); ++i) {
            const Json& output = (*outputs)[i];
            if (!output.is_object())
                reader.fail(fmt::format("`outputs[{}]` no es un objeto: {}", i, base::dump_json(output)));
            recipe.outputs.push_back(output);
        }
    }
    // An absent or empty object leaves the value the Recipe was built with.
    if (auto sync = reader.object(data, "audio_sync")) recipe.audio_sync = std::move(*sync);
    if (const Json* settings = base::find_member(data, "project_settings")) {
        if (!settings->is_object())
            reader.fail(fmt::format("`project_settings` no es un objeto: {}", base::dump_json(*settings)));
        recipe.project_settings = *settings;
    }
    recipe.metadata_map = reader.metadata_map(data);
    recipe.lut = local_path("lut");
    recipe.color_input = reader.optional_text(data, "color_input");
    recipe.color_output = reader.optional_text(data, "color_output");
    // Any JSON type is accepted and kept; only a falsy value counts as not given.
    if (const Json* look = base::find_member(data, "look_mode"); look && !falsy(*look)) recipe.look_mode = *look;
    recipe.mask_ratio = reader.ratio(data, "mask_ratio");
    recipe.source = file.string();
    return recipe;
}

Recipe Recipe::from_varnex(std::string_view server, std::string_view token, std::string_view project_id,
                           const fs::path& templates_dir, const std::optional<std::string>& project_name,
                           std::shared_ptr<http::Transport> transport) {
    const std::string route = varnex::recipe_route(project_id);
    const varnex::Client client(server, std::move(transport), std::string(token));
    const http::Response response = client.get(route, {.timeout = RECIPE_TIMEOUT});
    // Checked before the body is parsed, so a refusal carries the server's status and detail
    // instead of a complaint about JSON.
    if (response.status != 200) throw RecipeRefusal(response.status, varnex::refusal_detail(response));
    Json data;
    try {
        data = base::parse_json(response.body);
    } catch (const base::Error&) {
    }
    // A body that does not parse leaves `data` null, so it ends in this same message as valid JSON
    // that is no object.
    if (!data.is_object()) throw base::Error("la receta de Varnex no es un objeto JSON");

    const Reader reader("la receta de Varnex no es válida");
    const fs::path templates = base::expand_user(templates_dir);
    const Json* template_member = base::find_member(data, "template");
    // A template that is absent or no object becomes an empty one, so the reads below give empty
    // values and need no test of their own.
    const Json info = template_member && template_member->is_object() ? *template_member : Json::object();

    // Everything is read and checked before the first download, so a bad answer
    // leaves the templates folder as it was.
    const std::string drp_name = file_base_name(reader.text(info, "drp_file", "template.drp_file"));
    const std::string drp_url = reader.text(info, "download_url", "template.download_url");
    const std::string lut_name = file_base_name(reader.text(data, "look_lut_name", "look_lut_name"));
    const std::string lut_url = reader.text(data, "look_lut_url", "look_lut_url");

    std::vector<Json> outputs;
    if (const Json* list = base::find_member(data, "outputs")) {
        if (!list->is_array()) reader.fail(fmt::format("`outputs` no es una lista: {}", base::dump_json(*list)));
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Json& entry = (*list)[i];
            if (!entry.is_object())
                reader.fail(fmt::format("`outputs[{}]` no es un objeto: {}", i, base::dump_json(entry)));
            // Skipped before the checks, so an incomplete output that is switched off does not
            // refuse the recipe. `i` still counts it, and messages give the position in the
            // server's list.
            if (!enabled(entry)) continue;
            // Only presence is asked here. A label, container or codec that is there but empty
            // passes and is reported later by validate.
            for (const char* key : {"label", "container", "codec"})
                if (!base::find_member(entry, key)) throw base::Error(fmt::format("output de la receta sin `{}`", key));
            const auto name = [&](std::string_view key) { return fmt::format("outputs[{}].{}", i, key); };
            const std::string audio = reader.text(entry, "audio", name("audio"));
            // The server's `container` becomes `format`, the key validate looks at. Keys not
            // listed here are dropped, `enabled` among them, so build_order takes each of these
            // outputs as switched on; an absent size or quality becomes 0.
            outputs.push_back(Json{
                {"label", reader.text(entry, "label", name("label"))},
                {"purpose", reader.text(entry, "purpose", name("purpose"))},
                {"naming", reader.text(entry, "naming", name("naming"))},
                {"format", reader.text(entry, "container", name("container"))},
                {"codec", reader.text(entry, "codec", name("codec"))},
                {"width", reader.integer(entry, "width", name("width"))},
                {"height", reader.integer(entry, "height", name("height"))},
                {"quality", reader.integer(entry, "quality", name("quality"))},
                {"audio_codec", reader.text(entry, "audio_codec", name("audio_codec"))},
                {"audio", audio.empty() ? "synced" : audio},
            });
        }
    }

    Recipe recipe;
    recipe.project_code = reader.text(data, "project_code", "project_code");
    // The caller's name wins when it is not empty; otherwise the project code serves as the name.
    recipe.project_name = project_name && !project_name->empty() ? *project_name : recipe.project_code;
    // Set even when no address came with it: the file is then expected to be in the templates
    // folder already, and validate reports it if it is not.
    if (!drp_name.empty()) recipe.template_drp = templates / drp_name;
    recipe.template_key = reader.text(data, "template_key", "template_key");
    if (recipe.template_key.empty()) recipe.template_key = reader.text(info, "key", "template.key");
    const std::string mode = reader.text(data, "audio_sync_mode", "audio_sync_mode");
    const Json* accuracy = base::find_member(data, "audio_accuracy_frames");
    // A number 0 or an empty text counts as not given and yields 10, not an accuracy of zero
    // frames.
    const std::int64_t frames =
        accuracy && !falsy(*accuracy) ? reader.integer(data, "audio_accuracy_frames", "audio_accuracy_frames") : 10;
    recipe.audio_sync = Json{{"mode", mode.empty() ? "timecode" : mode}, {"accuracy_frames", frames}};
    recipe.color_input = reader.optional_text(data, "color_input");
    // The recipe's own colour space comes first, the template's second, decided separately for
    // input and output.
    if (!recipe.color_input) recipe.color_input = reader.optional_text(info, "color_input");
    recipe.color_output = reader.optional_text(data, "color_output");
    if (!recipe.color_output) recipe.color_output = reader.optional_text(info, "color_output");
    if (const Json* look = base::find_member(data, "look_mode"); look && !falsy(*look)) recipe.look_mode = *look;
    recipe.mask_ratio = mask_ratio_of(info, drp_name);
    recipe.outputs = std::move(outputs);
    recipe.source = client.url(route);

    // Both name and address are needed. A file of that name already present is fetched again and
    // replaced, and a failure here throws, so the caller gets no recipe.
    if (!drp_url.empty() && !drp_name.empty()) download(*client.transport(), drp_url, templates / drp_name, drp_name);
    if (!lut_url.empty() && !lut_name.empty()) {
        // The subfolder keeps a LUT from colliding with a template of the same name. Unlike
        // template_drp, `lut` is set only when there is an address to fetch it from.
        recipe.lut = templates / "luts" / lut_name;
        download(*client.transport(), lut_url, *recipe.lut, lut_name);
    }
    return recipe;
}

// Collects every problem instead of stopping at the first. Switched-off outputs loaded from a file
// are checked like the others.
std::vector<std::string> Recipe::validate() const {
    std::vector<std::string> problems;
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as missing and does not throw.
    if (template_drp && !fs::is_regular_file(*template_drp, ec)) {
        std::string text = "template_drp no existe: " + template_drp->string();
        if (!template_key.empty())
            text += " (plantilla «" + template_key +
                    "» del catálogo: expórtala desde Resolve con "
                    "QZ_exportar_plantilla y déjala en la carpeta de "
                    "plantillas del nodo)";
        problems.push_back(std::move(text));
    }
    if (lut && !fs::is_regular_file(*lut, ec)) problems.push_back("lut no existe: " + lut->string());
    if (outputs.empty()) problems.push_back("la receta no tiene outputs");
    std::vector<std::string> seen;
    for (const auto& output : outputs) {
        const std::string label = member_string(output, "label");
        if (label.empty()) {
            problems.push_back("cada output necesita un `label` (nombre de la carpeta de salida)");
        } else if (!base::is_safe_segment(label)) {
            // The label names a delivery folder.
            problems.push_back("output con nombre inválido: " + base::quote_literal(label));
        } else if (one_of(seen, label)) {
            problems.push_back("output repetido: " + label);
        }
        // Labels with an invalid name are remembered too, but a second one is reported as invalid
        // again, not as repeated, since that branch comes first.
        if (!label.empty()) seen.push_back(label);
        // A preset is enough by itself. Outputs from Varnex are built without a `preset` key, so
        // they need both format and codec.
        if (member_string(output, "preset").empty() &&
            (member_string(output, "format").empty() || member_string(output, "codec").empty()))
            problems.push_back(
                fmt::format("output {}: necesita `preset` o `format` + `codec`", label.empty() ? "?" : label));
    }
    // Delivery folders are the labels upper-cased: outputs whose labels differ
    // only in case would render into one folder and delete each other's files as
    // orphans.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string label = member_string(outputs[i], "label");
        const std::string folder = base::ascii_upper(label);
        if (folder.empty()) continue;
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            const std::string other = member_string(outputs[j], "label");
            // Equal labels were reported above as repeated, so only differing ones count here:
            // "Dailies" and "DAILIES" share the folder DAILIES. Each pair is seen once, as `j`
            // starts after `i`.
            if (other != label && base::ascii_upper(other) == folder)
                problems.push_back("dos outputs comparten la carpeta " + folder);
        }
    }
    return problems;
}

// An explicit mask_ratio wins; a value that is zero or unreadable is passed over in favour of the
// file name, where Reader::ratio would refuse the unreadable one.
std::optional<double> mask_ratio_of(const Json& template_info, std::string_view template_file) {
    if (template_info.is_object()) {
        if (const Json* value = base::find_member(template_info, "mask_ratio")) {
            std::optional<double> v;
            if (value->is_number())
                v = value->get<double>();
            else if (value->is_string())
                v = base::parse_real(value->get<std::string>());
            if (v && std::isfinite(*v) && *v != 0) return v;
        }
    }
    std::string name(template_file);
    if (name.empty() && template_info.is_object())
        if (const Json* drp = base::find_member(template_info, "drp_file"); drp && drp->is_string())
            name = drp->get<std::string>();
    // Folders are cut off so that digits in a folder name cannot be taken for the ratio.
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // d.dd, not preceded by a digit or a point, not followed by a digit or by a
    // point and a digit: a ratio, not a piece of a version number or a longer
    // decimal.
    const std::size_t n = name.size();
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        // In "show_2.39_v1.drp" the first start that fits is the "2", which gives 2.39. The loop
        // bound keeps all four characters inside the name.
        if (!is_digit(name[i]) || name[i + 1] != '.' || !is_digit(name[i + 2]) || !is_digit(name[i + 3])) continue;
        // "12.39" gives nothing: the match at "2" follows a digit, and no other start fits.
        if (i > 0 && (is_digit(name[i - 1]) || name[i - 1] == '.')) continue;
        if (i + 4 < n && is_digit(name[i + 4])) continue;
        // "2.39.1" is passed over as a version number, while in "2.39.drp" a letter follows the
        // point and the ratio stands.
        if (i + 5 < n && name[i + 4] == '.' && is_digit(name[i + 5])) continue;
        return base::parse_real(std::string_view(name).substr(i, 4));
    }
    return std::nullopt;
}

// "day005-b2" becomes "DAY 05 - b2": the leading zeros are dropped, the number is padded to two
// digits again, the letters are upper-cased and the suffix keeps its case.
std::string day_label(std::string_view day_id) {
    static const std::regex form(R"(([A-Za-z]+)0*([0-9]+)(?:-([A-Za-z0-9]+))?)");
    const std::string id(day_id);
    std::smatch m;
    // An id of another shape, such as "DAY05_b", is returned unchanged instead of being refused.
    if (!std::regex_match(id, m, form)) return id;
    // The pattern leaves at least one digit to this group, so "DAY00" gives "0", padded to "00".
    // Numbers of three digits or more stay as they are.
    std::string number = m[2].str();
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    std::string out = base::ascii_upper(m[1].str()) + " " + number;
    if (m[3].matched) out += " - " + m[3].str();
    return out;
}

// The first ALE and the first CSV in walk order win. For CDLs and LUTs one matching file anywhere
// in the walk is enough, and the result is the whole `ocf_dir`, not the folder that holds the
// file.
Sidecars discover_sidecars(const fs::path& ocf_dir) {
    Sidecars out;
    bool cdl = false;
    bool lut = false;
    // Lower-cased like the file names it is compared with, so the node's own CSV is recognised in
    // any case.
    const std::string verified = base::ascii_lower(order::VERIFIED_CSV_SUFFIX);
    order::walk_sidecar_files(ocf_dir, [&](const fs::path& file) {
        const std::string name = file.filename().string();
        const std::string lower = base::ascii_lower(name);
        const std::string ext = base::ascii_lower(base::split_ext(name).second);
        if (ext == ".ale" && !out.ale) out.ale = file;
        // The node's own verified scene and take CSV is a camera report, not the
        // DIT's CSV.
        if (ext == ".csv" && !out.metadata_csv && !lower.ends_with(verified)) out.metadata_csv = file;
        cdl = cdl || one_of(CDL_EXTENSIONS, ext);
        lut = lut || one_of(LUT_EXTENSIONS, ext);
    });
    if (cdl) out.cdl_dir = ocf_dir;
    if (lut) out.lut_dir = ocf_dir;
    return out;
}

Json build_order(const Recipe& recipe, std::string_view project_id, std::string_view day_id, const fs::path& day_dir,
                 const fs::path& kit_dir, const std::optional<std::string>& project_name) {
    // The day id and the project code become folder and file names of the
    // delivery tree.
    if (!base::is_safe_segment(day_id)) throw base::Error("día inválido: " + base::quote_literal(day_id));
    std::string name = project_name.value_or("");
    if (name.empty()) name = recipe.project_name;
    // Last resort, the id up to its first "-": "abc-123" gives "abc", and an id without one is
    // used whole.
    if (name.empty()) name = std::string(project_id.substr(0, project_id.find('-')));
    const std::string code = recipe.project_code.empty() ? name : recipe.project_code;
    // Checked after the fallback because the code may be the project name or part of the id, and
    // those have to serve as a folder name too.
    if (!base::is_safe_segment(code)) throw base::Error("project_code inválido: " + base::quote_literal(code));

    const fs::path day = absolute_folder(day_dir);
    // Serves as both ocf_dir and audio_dir in the order, and the sidecars are searched here as
    // well.
    const fs::path ocf = day / "OCF";
    const fs::path out = day / "out";
    const Sidecars sidecars = discover_sidecars(ocf);

    Json outputs = Json::array();
    for (const auto& output : recipe.outputs) {
        if (!enabled(output)) continue;
        Json copy = output;
        // Set on a copy, so the recipe can be used for another day; a target_dir already in the
        // output is overwritten.
        copy["target_dir"] = out.string();
        outputs.push_back(std::move(copy));
    }
    Json settings = recipe.project_settings.is_object() ? recipe.project_settings : Json::object();
    // A colour space written out in project_settings takes precedence over color_input, and
    // likewise for the output below.
    if (recipe.color_input && !settings.contains("colorSpaceInput")) settings["colorSpaceInput"] = *recipe.color_input;
    if (recipe.color_output && !settings.contains("colorSpaceOutput"))
        settings["colorSpaceOutput"] = *recipe.color_output;

    return Json{
        {"project", name},
        {"project_code", code},
        {"project_id", std::string(project_id)},
        {"shoot_day", day_label(day_id)},
        {"shoot_day_id", std::string(day_id)},
        {"ocf_dir", ocf.string()},
        {"audio_dir", ocf.string()},
        {"template_drp", path_or_null(recipe.template_drp)},
        {"template_key", recipe.template_key},
        {"ale", path_or_null(sidecars.ale)},
        {"metadata_csv", path_or_null(sidecars.metadata_csv)},
        {"cdl_dir", path_or_null(sidecars.cdl_dir)},
        {"lut", path_or_null(recipe.lut)},
        {"lut_dir", path_or_null(sidecars.lut_dir)},
        {"look_mode", recipe.look_mode},
        {"mask_ratio", recipe.mask_ratio ? Json(*recipe.mask_ratio) : Json(nullptr)},
        {"audio_sync", recipe.audio_sync},
        {"project_settings", settings},
        {"metadata_map", recipe.metadata_map},
        {"outputs", outputs},
        {"manifest_path", (out / "manifest.json").string()},
        {"kit_dir", absolute_folder(kit_dir).string()},
    };
}

fs::path write_order(const Json& order, const fs::path& path) {
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw base::Error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    }
    base::write_json_atomic(path, order, {.indent = 2});
    return path;
}

}  // namespace qz::node::recipe
