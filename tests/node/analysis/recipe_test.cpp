/*
 * Checks how a JSON recipe becomes the order for a day. Recipe::load resolves paths and defaults,
 * validate lists what is wrong as Spanish texts, discover_sidecars looks through the OCF folder,
 * and build_order joins the recipe with those finds before write_order puts the result on disk.
 * Most cases are table rows traced by name, and exact texts are compared, so rewording a message
 * or reordering keys breaks them. Files live in a temporary directory per test, and the load test
 * that uses "~" also redirects HOME, which is state shared by the whole process.
 */
#include "qz_dailies_node/analysis/recipe.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace qz::node::recipe {
namespace {

namespace fs = std::filesystem;

using test::error_of;

// Points $HOME elsewhere for one test.
class HomeGuard {
public:
    // Copies the old value into a string before setenv, because the pointer from getenv may stop
    // being valid once the environment changes.
    explicit HomeGuard(const fs::path& home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    // Puts HOME back even when an ASSERT leaves the test early. A variable that was not set is
    // removed again, since setting it to "" would be a different state.
    ~HomeGuard() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty means HOME was not set at all, which is not the same as set to an empty string.
    std::optional<std::string> old_;
};

// The defaults give an output that validate() accepts. Passing "" for format and codec keeps both
// keys but with empty text, which validate() treats like missing ones.
Json output(std::string label, std::string format = "mov", std::string codec = "dnxhd") {
    return Json{{"label", std::move(label)}, {"format", std::move(format)}, {"codec", std::move(codec)}};
}

// ---- day labels and mask ratios
// -----------------------------------------------------------------

TEST(RecipeDayLabel, DisplayFormOfDayIds) {
    struct Row {
        const char* name;
        const char* id;
        const char* label;
    };
    // A day id is read as letters, a number and an optional unit after a hyphen. The number loses
    // its leading zeros and is padded to two digits: "DAY012" gives 12, "day7" gives 07, and
    // "DAY100" keeps its three. The letters go to upper case, but the unit stays as typed, so
    // "D1-u2" becomes "D 01 - u2". An id that does not fit the pattern comes back unchanged.
    const std::vector<Row> rows = {
        {"plain", "DAY01", "DAY 01"},
        {"with unit", "DAY12-U2", "DAY 12 - U2"},
        {"lower case, one digit", "day7", "DAY 07"},
        {"leading zeros", "DAY012", "DAY 12"},
        {"unit as written", "D1-u2", "D 01 - u2"},
        {"three digits", "DAY100", "DAY 100"},
        {"only zeros", "DAY00", "DAY 00"},
        {"already a label", "DAY 01", "DAY 01"},
        {"no number", "DAY", "DAY"},
        {"empty unit", "DAY01-", "DAY01-"},
        {"unit with a space", "DAY01-U 2", "DAY01-U 2"},
        {"number first", "01DAY", "01DAY"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(day_label(row.id), row.label);
    }
}

// A usable mask_ratio in the template's data is taken first; the file name is the fallback. Zero
// and null fall through to the name, while numeric text such as "1.78" is accepted.
TEST(RecipeMaskRatio, TemplateValueThenTheFileName) {
    struct Row {
        const char* name;
        Json info;
        std::string file;
        std::optional<double> ratio;
    };
    // A ratio in the name must stand alone, with two decimals. "12.39" must not yield 2.39, nor
    // "1.855" yield 1.85, and "1.2.39" and "2.39.1" look like versions. The point in "1.85.drp" is
    // followed by a letter, so 1.85 still counts. When the file argument is empty, drp_file from
    // the data is searched instead.
    const std::vector<Row> rows = {
        {"ratio in the name", Json::object(), "Plantilla_2.39_v2.drp", 2.39},
        {"part of a longer number", Json::object(), "Plantilla_12.39.drp", std::nullopt},
        {"three decimals", Json::object(), "Plantilla_1.855.drp", std::nullopt},
        {"the extension's point is no decimal", Json::object(), "Plantilla_1.85.drp", 1.85},
        {"after a version point", Json::object(), "v1.2.39.drp", std::nullopt},
        {"before a point and a digit", Json::object(), "T_2.39.1.drp", std::nullopt},
        {"first ratio of two", Json::object(), "T_1.78_2.39.drp", 1.78},
        {"no ratio", Json::object(), "Plantilla.drp", std::nullopt},
        {"folders are not read", Json::object(), "x_1.85/T.drp", std::nullopt},
        {"the template's value wins", Json{{"mask_ratio", 1.85}}, "Plantilla_2.39_v2.drp", 1.85},
        {"a value of zero does not count", Json{{"mask_ratio", 0}}, "Plantilla_2.39_v2.drp", 2.39},
        {"a null value does not count", Json{{"mask_ratio", nullptr}}, "Plantilla_2.39_v2.drp", 2.39},
        {"a value as text", Json{{"mask_ratio", "1.78"}}, "", 1.78},
        {"the template's drp_file without a name", Json{{"drp_file", "plantillas/T_2.00.drp"}}, "", 2.0},
        {"not an object", Json("x"), "T_2.39.drp", 2.39},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares doubles exactly, without a tolerance, so text has to be parsed to the same
        // double as the literal in the row.
        EXPECT_EQ(mask_ratio_of(row.info, row.file), row.ratio);
    }
}

// ---- the local recipe file
// ------------------------------------------------------------------------

TEST(RecipeLoad, PathsAndDefaults) {
    test::TempDir dir;
    // Declared after dir, so it is destroyed first and HOME is restored before the temporary
    // directory object goes away.
    const HomeGuard home(dir / "home");
    // The relative template path is taken from the recipe's own folder and then normalised:
    // recipes/plantillas/../T.drp must come out as recipes/T.drp. Path equality compares the
    // spelling, so a leftover ".." would fail the check.
    const auto path = test::write_file(dir / "recipes/film.json",
                                       base::dump_json(Json{
                                           {"project_name", "Película"},
                                           {"project_code", "PEL"},
                                           {"template_drp", "plantillas/../T.drp"},
                                           {"template_key", "QZ239"},
                                           {"outputs", {output("EDITORIAL"), {{"label", "X"}, {"enabled", false}}}},
                                           {"audio_sync", {{"mode", "waveform"}}},
                                           {"project_settings", {{"timelineFrameRate", "24"}}},
                                           {"metadata_map", {{"Scene", "Escena"}}},
                                           {"lut", "~/luts/show.cube"},
                                           {"color_input", "ARRI LogC4"},
                                           {"look_mode", "none"},
                                           {"mask_ratio", 1.85},
                                       }));
    const Recipe recipe = Recipe::load(path);
    EXPECT_EQ(recipe.project_name, "Película");
    EXPECT_EQ(recipe.project_code, "PEL");
    EXPECT_EQ(recipe.template_drp, dir / "recipes/T.drp");
    EXPECT_EQ(recipe.template_key, "QZ239");
    // ASSERT stops the test here if the count is wrong, because the next check indexes outputs[1].
    ASSERT_EQ(recipe.outputs.size(),
              2u);  // taken as they are, the disabled one too
    EXPECT_EQ(recipe.outputs[1], (Json{{"label", "X"}, {"enabled", false}}));
    // A given audio_sync replaces the default as a whole. No accuracy_frames is merged in from the
    // default, which has mode and accuracy_frames. The one-entry metadata_map below likewise
    // replaces the default map.
    EXPECT_EQ(recipe.audio_sync, (Json{{"mode", "waveform"}}));
    EXPECT_EQ(recipe.project_settings, (Json{{"timelineFrameRate", "24"}}));
    EXPECT_EQ(recipe.metadata_map.size(), 1u);
    // "~" expands through the HOME set by the guard, so this path is not joined to the recipe's
    // folder.
    EXPECT_EQ(recipe.lut, dir / "home/luts/show.cube");
    EXPECT_EQ(recipe.color_input, "ARRI LogC4");
    EXPECT_EQ(recipe.color_output, std::nullopt);
    EXPECT_EQ(recipe.look_mode, "none");
    EXPECT_EQ(recipe.mask_ratio, 1.85);
    EXPECT_EQ(recipe.source, path.string());

    // "~" in the recipe's own path, and null, empty or absent values.
    test::write_file(dir / "home/r.json", base::dump_json(Json{{"template_drp", ""},
                                                               {"lut", nullptr},
                                                               {"audio_sync", Json::object()},
                                                               {"metadata_map", nullptr},
                                                               {"look_mode", ""},
                                                               {"mask_ratio", 0},
                                                               {"color_output", ""}}));
    // The path is passed with its "~" unexpanded, as a shell would not leave it; source must then
    // hold the expanded path.
    const Recipe empty = Recipe::load("~/r.json");
    EXPECT_EQ(empty.source, (dir / "home/r.json").string());
    EXPECT_EQ(empty.template_drp, std::nullopt);
    EXPECT_EQ(empty.lut, std::nullopt);
    // An empty object counts as not given, so the full default appears. The same holds for the
    // null metadata_map and the empty look_mode checked below.
    EXPECT_EQ(empty.audio_sync, (Json{{"mode", "timecode"}, {"accuracy_frames", 10}}));
    EXPECT_EQ(empty.metadata_map, order::default_metadata_map());
    EXPECT_EQ(empty.look_mode, "dit_cdl");
    // Zero is read as "no ratio", so code that uses the recipe has one empty state to test instead
    // of two.
    EXPECT_EQ(empty.mask_ratio, std::nullopt);
    EXPECT_EQ(empty.color_output, std::nullopt);
    EXPECT_TRUE(empty.outputs.empty());
}

TEST(RecipeLoad, BadFilesFailNamingTheFile) {
    test::TempDir dir;
    const auto missing = dir / "missing.json";
    // Compares the start alone, because the rest of the text comes from opening or parsing the
    // file. The rows below check full messages, since those reasons are the recipe's own.
    EXPECT_TRUE(error_of([&] { Recipe::load(missing); }).starts_with("receta inválida (" + missing.string() + "): "));
    const auto broken = test::write_file(dir / "broken.json", "{");
    EXPECT_TRUE(error_of([&] { Recipe::load(broken); }).starts_with("receta inválida (" + broken.string() + "): "));
    struct Row {
        const char* name;
        std::string content;
        std::string reason;
    };
    // The reason names the key and quotes the offending value as JSON, so text keeps its quotes.
    // List positions count from zero: a bad first output is `outputs[0]`. Each row has one fault,
    // so the table fixes no order between checks.
    const std::vector<Row> rows = {
        {"not an object", "[]", "no es un objeto JSON"},
        {"outputs not a list", R"({"outputs": {"label": "X"}})", "`outputs` no es una lista: {\"label\": \"X\"}"},
        {"output not an object", R"({"outputs": ["X"]})", "`outputs[0]` no es un objeto: \"X\""},
        {"name not text", R"({"project_code": 7})", "`project_code` no es un texto: 7"},
        {"ratio not a number", R"({"mask_ratio": "ancho"})", "`mask_ratio` no es un número: \"ancho\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = test::write_file(dir / "r.json", row.content);
        EXPECT_EQ(error_of([&] { Recipe::load(path); }), "receta inválida (" + path.string() + "): " + row.reason);
    }
    // Special files in a recipe's place are refused by name, without waiting on them.
    const fs::path fifo = dir / "fifo.json";
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never
    // reaches an end. The file type therefore has to be checked before the content is read, or
    // this test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    for (const fs::path& special : {fifo, dir / "zero.json"}) {
        SCOPED_TRACE(special.string());
        // The path appears twice: once in the prefix that load() gives its errors and once in the
        // reason itself.
        EXPECT_EQ(error_of([&] { Recipe::load(special); }),
                  "receta inválida (" + special.string() + "): " + special.string() + ": no es un archivo regular");
    }
}

// ---- validate
// ---------------------------------------------------------------------------------------

TEST(RecipeValidate, EveryTextInOrder) {
    test::TempDir dir;
    // The content is no real template. validate() asks whether the file is there, not whether
    // Resolve could import it.
    const auto good_drp = test::write_file(dir / "T.drp", "x");
    struct Row {
        const char* name;
        std::optional<fs::path> drp;
        std::string key;
        std::optional<fs::path> lut;
        std::vector<Json> outputs;
        std::vector<std::string> problems;
    };
    const std::string missing = (dir / "missing.drp").string();
    // Problems come in a fixed order: template, LUT, then the outputs one by one. Within an output
    // the label comes before the format, so a second "REVIEW" with empty format and codec gives
    // the repeat first and the missing preset next. An output without a label is shown as "?". In
    // 'a\\b' the quoted name has its backslash doubled, while the following text prints it plain.
    // Three labels equal to EDITORIAL apart from case give three messages, and REVIEW adds none.
    const std::vector<Row> rows = {
        {"usable", good_drp, "", std::nullopt, {output("EDITORIAL"), {{"label", "REVIEW"}, {"preset", "Web"}}}, {}},
        {"template missing, no key",
         dir / "missing.drp",
         "",
         std::nullopt,
         {output("E")},
         {"template_drp no existe: " + missing}},
        {"template missing with its catalogue key",
         dir / "missing.drp",
         "QZ239",
         std::nullopt,
         {output("E")},
         {"template_drp no existe: " + missing +
          " (plantilla «QZ239» del catálogo: expórtala desde Resolve con "
          "QZ_exportar_plantilla y déjala en la carpeta "
          "de plantillas del nodo)"}},
        {"lut missing and no outputs",
         std::nullopt,
         "",
         dir / "l.cube",
         {},
         {"lut no existe: " + (dir / "l.cube").string(), "la receta no tiene outputs"}},
        {"repeated label, then its own text",
         std::nullopt,
         "",
         std::nullopt,
         {output("REVIEW"), output("REVIEW", "", ""), output("REVIEW")},
         {"output repetido: REVIEW", "output REVIEW: necesita `preset` o `format` + `codec`",
          "output repetido: REVIEW"}},
        {"no label",
         std::nullopt,
         "",
         std::nullopt,
         {{{"format", "mov"}}, output("")},
         {"cada output necesita un `label` (nombre de la carpeta de salida)",
          "output ?: necesita `preset` o `format` + `codec`",
          "cada output necesita un `label` (nombre de la carpeta de salida)"}},
        {"labels that leave their folder",
         std::nullopt,
         "",
         std::nullopt,
         {output("a/b"), output(".."), output("."), output("a\\b", "", "")},
         {"output con nombre inválido: 'a/b'", "output con nombre inválido: '..'", "output con nombre inválido: '.'",
          "output con nombre inválido: 'a\\\\b'", "output a\\b: necesita `preset` o `format` + `codec`"}},
        {"labels that differ only in case",
         std::nullopt,
         "",
         std::nullopt,
         {output("EDITORIAL"), output("editorial"), output("REVIEW"), output("Editorial")},
         {"dos outputs comparten la carpeta EDITORIAL", "dos outputs comparten la carpeta EDITORIAL",
          "dos outputs comparten la carpeta EDITORIAL"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh recipe for each row keeps one row's fields from reaching the next.
        Recipe recipe;
        recipe.template_drp = row.drp;
        recipe.template_key = row.key;
        recipe.lut = row.lut;
        recipe.outputs = row.outputs;
        // Compares whole vectors, so an extra, missing or reordered text fails the row.
        EXPECT_EQ(recipe.validate(), row.problems);
    }
}

// ---- sidecars and the order
// ------------------------------------------------------------------------

TEST(RecipeSidecars, MaterialsFolderAndWhatIsNotEntered) {
    test::TempDir dir;
    const fs::path ocf = dir / "OCF";
    // This CSV must be passed over in favour of notes.csv. Its name sorts before "notes.csv" in
    // byte order, so picking the first CSV by name would choose the wrong one.
    test::write_file(ocf / "_materiales/PEL_escena_toma_Varnex.csv", "Scene,Roll,Take,Clip,Verified,Notes\n");
    test::write_file(ocf / "_materiales/day.ale", "Column\nName\nData\n");
    test::write_file(ocf / "_materiales/notes.csv", "Name,Scene\n");
    test::write_file(ocf / "_materiales/look.cube", "x");
    // A hidden "._" companion also ends in .csv and would sort ahead of the real file, so it has
    // to be skipped by its leading dot.
    test::write_file(ocf / "_materiales/._notes.csv", "x");
    // A linked card is not searched; nor are hidden folders or the ASC MHL
    // history.
    test::write_file(dir / "disk/A001/A.ale", "x");
    test::write_file(dir / "disk/A001/A.csv", "x");
    test::write_file(dir / "disk/A001/A.cdl", "x");
    fs::create_directories(ocf);
    // The linked card holds an ALE, a CSV and a CDL. Following the link would set cdl_dir, which
    // the check below expects to be empty.
    fs::create_directory_symlink(dir / "disk/A001", ocf / "A001");
    test::write_file(ocf / ".hidden/H.ale", "x");
    test::write_file(ocf / "ascmhl/0001_x.csv", "x");
    test::write_file(ocf / "ascmhl/x.cdl", "x");

    Sidecars found = discover_sidecars(ocf);
    EXPECT_EQ(found.ale, ocf / "_materiales/day.ale");
    EXPECT_EQ(found.metadata_csv, ocf / "_materiales/notes.csv");
    // The LUT folder is reported as the OCF root although look.cube lies one level down in
    // _materiales; cdl_dir follows the same rule further on.
    EXPECT_EQ(found.lut_dir, ocf);
    EXPECT_EQ(found.cdl_dir, std::nullopt);

    // A downloaded card is searched: its CDL makes the OCF folder the CDL folder.
    test::write_file(ocf / "B002/B002C001.CDL", "x");
    // The extension is in upper case here, so the match must ignore case. The search runs again
    // from scratch, and earlier results are not kept.
    found = discover_sidecars(ocf);
    EXPECT_EQ(found.cdl_dir, ocf);

    // A folder that does not exist gives four empty fields and no exception.
    const Sidecars none = discover_sidecars(dir / "disk/none");
    EXPECT_FALSE(none.ale || none.metadata_csv || none.cdl_dir || none.lut_dir);
}

TEST(RecipeBuildOrder, GoldenOrderFile) {
    test::TempDir dir;
    const fs::path day = dir / "work/a1b2-c3d4/DAY05-U2";
    fs::create_directories(day / "OCF/A001");
    Recipe recipe;
    recipe.template_drp = "/srv/plantillas/T.drp";
    recipe.template_key = "QZ239";
    // Just the first output reaches the order: false and 0 both count as disabled. Its old
    // target_dir is replaced with the day's out folder instead of being kept.
    recipe.outputs = {
        {{"label", "EDITORIAL"}, {"format", "mxf"}, {"codec", "dnxhd"}, {"enabled", true}, {"target_dir", "/old"}},
        {{"label", "REVIEW"}, {"format", "mp4"}, {"codec", "h264"}, {"enabled", false}},
        {{"label", "PROXY"}, {"preset", "Proxy"}, {"enabled", 0}},
    };
    // An explicit project setting wins over the recipe's colour field, so colorSpaceInput stays
    // "ARRI LogC4" and "Rec.709" is dropped. colorSpaceOutput is not set here, so color_output
    // fills it.
    recipe.project_settings = Json{{"colorSpaceInput", "ARRI LogC4"}};
    recipe.color_input = "Rec.709";
    recipe.color_output = "Rec.709 Gamma 2.4";

    // The day folder is passed with a trailing slash to show that the order's paths get no double
    // slash. With neither name nor code in the recipe, both become "a1b2", the part of the project
    // id before the hyphen.
    const Json order = build_order(recipe, "a1b2-c3d4", "DAY05-U2", day.string() + "/", dir / "kit");
    const fs::path written = write_order(order, day / "orden.json");
    EXPECT_EQ(written, day / "orden.json");
    // Fixes the key order, the two-space indent, explicit nulls for what was not found, and the
    // absence of a final newline. The @DAY@ and @KIT@ marks stand for temporary paths that are
    // known at run time.
    std::string expected = R"({
  "project": "a1b2",
  "project_code": "a1b2",
  "project_id": "a1b2-c3d4",
  "shoot_day": "DAY 05 - U2",
  "shoot_day_id": "DAY05-U2",
  "ocf_dir": "@DAY@/OCF",
  "audio_dir": "@DAY@/OCF",
  "template_drp": "/srv/plantillas/T.drp",
  "template_key": "QZ239",
  "ale": null,
  "metadata_csv": null,
  "cdl_dir": null,
  "lut": null,
  "lut_dir": null,
  "look_mode": "dit_cdl",
  "mask_ratio": null,
  "audio_sync": {
    "mode": "timecode",
    "accuracy_frames": 10
  },
  "project_settings": {
    "colorSpaceInput": "ARRI LogC4",
    "colorSpaceOutput": "Rec.709 Gamma 2.4"
  },
  "metadata_map": {
    "Scene": "Scene",
    "Take": "Take",
    "Shot": "Shot",
    "Shoot Day": "Shoot Day",
    "Comments": "Notes",
    "Camera Type": "Camera",
    "Lens Type": "Lens"
  },
  "outputs": [
    {
      "label": "EDITORIAL",
      "format": "mxf",
      "codec": "dnxhd",
      "enabled": true,
      "target_dir": "@DAY@/out"
    }
  ],
  "manifest_path": "@DAY@/out/manifest.json",
  "kit_dir": "@KIT@"
})";
    const auto replace_all = [](std::string& text, const std::string& from, const std::string& to) {
        // The search resumes after the inserted text, so a replacement that happened to contain
        // the mark could not cause an endless loop.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace_all(expected, "@DAY@", day.string());
    replace_all(expected, "@KIT@", (dir / "kit").string());
    EXPECT_EQ(base::read_file(written), expected);
}

TEST(RecipeBuildOrder, NamesSidecarsAndRatio) {
    test::TempDir dir;
    const fs::path day = dir / "DAY03";
    test::write_file(day / "OCF/_materiales/day.ale", "Column\nName\nData\n");
    test::write_file(day / "OCF/_materiales/notes.csv", "Name\n");
    // A .cc file is enough to make the OCF folder the CDL folder, just as a .cdl file is.
    test::write_file(day / "OCF/_materiales/A.cc", "x");
    Recipe recipe;
    recipe.project_name = "Película";
    recipe.project_code = "PEL";
    recipe.lut = dir / "templates/luts/show.cube";
    recipe.mask_ratio = 2.39;
    recipe.look_mode = "arri_embedded";
    recipe.color_input = "ARRI LogC4";
    const Json order = build_order(recipe, "a1b2-c3d4", "DAY03", day, dir / "kit");
    EXPECT_EQ(order["project"], "Película");
    EXPECT_EQ(order["project_code"], "PEL");
    EXPECT_EQ(order["ale"], (day / "OCF/_materiales/day.ale").string());
    EXPECT_EQ(order["metadata_csv"], (day / "OCF/_materiales/notes.csv").string());
    EXPECT_EQ(order["cdl_dir"], (day / "OCF").string());
    // No .cube lies under OCF, so lut_dir is null. The recipe's own lut is a separate field and is
    // still passed on.
    EXPECT_EQ(order["lut_dir"], nullptr);
    EXPECT_EQ(order["lut"], (dir / "templates/luts/show.cube").string());
    EXPECT_EQ(order["mask_ratio"], 2.39);
    EXPECT_EQ(order["look_mode"], "arri_embedded");
    // An unset color_output adds no key at all, rather than one with a null value.
    EXPECT_EQ(order["project_settings"], (Json{{"colorSpaceInput", "ARRI LogC4"}}));
    EXPECT_EQ(order["outputs"], Json::array());

    // The given name wins over the recipe's; without code, the name is the code.
    recipe.project_code.clear();
    const Json named = build_order(recipe, "a1b2-c3d4", "DAY03", day, dir / "kit", "Otra");
    EXPECT_EQ(named["project"], "Otra");
    EXPECT_EQ(named["project_code"], "Otra");
    recipe.project_name.clear();
    // An id without a hyphen is used whole as the project name.
    EXPECT_EQ(build_order(recipe, "nohyphen", "DAY03", day, dir / "kit")["project"], "nohyphen");
}

// build_order refuses these names by throwing, before an order exists. The day id and the code
// must each be a single path component, so separators, ".." and, for the day, empty text are
// rejected.
TEST(RecipeBuildOrder, NamesThatWouldLeaveTheirFolder) {
    test::TempDir dir;
    Recipe recipe;
    recipe.project_code = "PEL";
    struct Row {
        const char* name;
        std::string code;
        std::string project_name;
        std::string day;
        std::string error;
    };
    // The last row leaves the code empty, so the project name takes its place and must pass the
    // same check. The error then says project_code although the text came from project_name.
    const std::vector<Row> rows = {
        {"day id up and out", "PEL", "", "../DAY01", "día inválido: '../DAY01'"},
        {"day id of two parts", "PEL", "", "DAY01/x", "día inválido: 'DAY01/x'"},
        {"day id dot-dot", "PEL", "", "..", "día inválido: '..'"},
        {"empty day id", "PEL", "", "", "día inválido: ''"},
        {"code of two parts", "a/b", "", "DAY01", "project_code inválido: 'a/b'"},
        {"code dot-dot", "..", "", "DAY01", "project_code inválido: '..'"},
        {"name becomes the code", "", "Serie 1/2", "DAY01", "project_code inválido: 'Serie 1/2'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        recipe.project_code = row.code;
        recipe.project_name = row.project_name;
        EXPECT_EQ(error_of([&] { build_order(recipe, "p1", row.day, dir / "d", dir / "kit"); }), row.error);
    }
}

TEST(RecipeWriteOrder, CreatesTheFolderAndKeepsNonAscii) {
    test::TempDir dir;
    const fs::path path =
        write_order(Json{{"project", "Película"}, {"b", 1}, {"a", nullptr}}, dir / "new/day/orden.json");
    EXPECT_EQ(base::read_file(path), "{\n  \"project\": \"Película\",\n  \"b\": 1,\n  \"a\": null\n}");
    // No temporary file may remain next to the order after a successful write.
    EXPECT_FALSE(fs::exists(dir / "new/day/orden.json.tmp"));
    // A regular file where the parent folder should be makes creating the folder impossible, and
    // that must surface as base::Error.
    test::write_file(dir / "file", "x");
    EXPECT_THROW(write_order(Json::object(), dir / "file/orden.json"), base::Error);
}

}  // namespace
}  // namespace qz::node::recipe
