#pragma once
// The project's recipe: what is fixed for a film's dailies (template project,
// look, renditions, sound sync, colour spaces), from the Varnex server or from
// a local file, and the day's order built from it for one shoot day.
//
//   Recipe recipe = Recipe::from_varnex(server, token, "a1b2-c3d4", work / "templates");
//   if (auto problems = recipe.validate(); !problems.empty()) return stop(problems);
//   const Json order = build_order(recipe, "a1b2-c3d4", "DAY05-U2", day_folder, kit_dir);
//   write_order(order, day_folder / "orden.json");
//   // the render job and the pipeline read the day's order from there
//
// Unlike `order`, this module reaches the network (the recipe and its files);
// the render job never loads it.

#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/ordered_map.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "varnex/varnex.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::recipe {

using base::Json;

//! Sidecar extensions (lower case) that make the OCF folder a CDL or LUT
//! folder.
inline const std::vector<std::string> CDL_EXTENSIONS = {".cc", ".ccc", ".cdl"};
inline const std::vector<std::string> LUT_EXTENSIONS = {".3dl", ".dat", ".cube", ".ilut", ".olut"};

//! Time limits of the recipe request and of each file download.
inline constexpr std::chrono::seconds RECIPE_TIMEOUT{30};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{120};

//! The server would not give the recipe: "Varnex no entregó la receta (<status> <detail>)".
class RecipeRefusal : public varnex::RefusalError {
public:
    RecipeRefusal(long status, std::string detail);
};

struct Recipe {
    std::string project_name;
    std::string project_code;
    std::optional<std::filesystem::path> template_drp;
    //! The template's key in the server's catalogue.
    std::string template_key;
    //! Output objects with the order's output keys (and `enabled`).
    std::vector<Json> outputs;
    //! Object with `mode` and `accuracy_frames`.
    Json audio_sync = Json{{"mode", "timecode"}, {"accuracy_frames", 10}};
    //! Editing-application project setting to value.
    Json project_settings = Json::object();
    base::OrderedMap<std::string> metadata_map = order::default_metadata_map();
    std::optional<std::filesystem::path> lut;
    std::optional<std::string> color_input;
    std::optional<std::string> color_output;
    //! Text as given ("dit_cdl" when none); the order's validate judges it.
    Json look_mode = "dit_cdl";
    std::optional<double> mask_ratio;
    //! The recipe file's absolute path, or the address the recipe came from.
    std::string source;

    //! The recipe of a local JSON file ("~" expanded; template_drp and lut
    //! relative to the file's folder). Throws base::Error "receta inválida
    //! (<path>): <reason>" for an unreadable file, invalid JSON or a value of the
    //! wrong kind.
    static Recipe load(const std::filesystem::path& path);

    //! The project's recipe from the server (GET /projects/{id}/nimbara/recipe
    //! with the bearer token, 30 s), its template project and LUT downloaded into
    //! `templates_dir` (the LUT under luts/) on every call, each replacing an
    //! older copy only once it has fully arrived. Throws: RecipeRefusal for a
    //! status other than 200; base::Error "la receta de Varnex no es un objeto
    //! JSON", "nombre de archivo inválido en la receta: '<name>'", "output de la
    //! receta sin `<key>`", "no se pudo bajar <name> (<status>)"; base::Error for
    //! a project id that is not one path segment; http::HttpError for network
    //! failures. No text holds a signed address's query. `transport` null takes
    //! the process's shared one.
    static Recipe from_varnex(std::string_view server, std::string_view token, std::string_view project_id,
                              const std::filesystem::path& templates_dir,
                              const std::optional<std::string>& project_name = std::nullopt,
                              std::shared_ptr<http::Transport> transport = nullptr);

    //! The problems that make the recipe unusable, as Spanish texts; empty when
    //! usable. Never throws.
    std::vector<std::string> validate() const;
};

//! The template's `mask_ratio` when set and not zero; else the first ratio
//! written as d.dd in the base name of `template_file` (or of the template's
//! `drp_file`) that is not part of a longer number (Plantilla_2.39_v2.drp
//! gives 2.39; 12.39 and 1.855 give nothing); else nullopt.
std::optional<double> mask_ratio_of(const Json& template_info, std::string_view template_file);

//! The display form of a day id: DAY01 gives "DAY 01", DAY12-U2 "DAY 12 - U2",
//! day7 "DAY 07", DAY012 "DAY 12"; any other id is returned unchanged.
std::string day_label(std::string_view day_id);

//! The set's sidecar files found in a day's OCF folder.
struct Sidecars {
    std::optional<std::filesystem::path> ale;
    std::optional<std::filesystem::path> metadata_csv;
    std::optional<std::filesystem::path> cdl_dir;
    std::optional<std::filesystem::path> lut_dir;
};

//! Walks the OCF folder without entering linked cards, hidden folders or
//! `ascmhl` folders (sorted, a folder's files first): the first .ale, the first
//! .csv that is not the node's own verified scene and take CSV, and the OCF
//! folder as cdl_dir / lut_dir when it holds any CDL / LUT file.
Sidecars discover_sidecars(const std::filesystem::path& ocf_dir);

//! The day's order (orden.json keys, in order; absent values as null) for the
//! day folder: OCF/ and out/ inside it, sidecars discovered, enabled outputs
//! rendering into out/. Throws base::Error "día inválido: '<id>'" or
//! "project_code inválido: '<code>'" when the day id or the project code would
//! not make one folder name.
Json build_order(const Recipe& recipe, std::string_view project_id, std::string_view day_id,
                 const std::filesystem::path& day_dir, const std::filesystem::path& kit_dir,
                 const std::optional<std::string>& project_name = std::nullopt);

//! Writes the order as UTF-8 JSON indented by two (creating the folder,
//! replacing the file in one step) and returns the path. Throws base::Error on
//! a file system error.
std::filesystem::path write_order(const Json& order, const std::filesystem::path& path);

}  // namespace qz::node::recipe
