// The recipe from the Varnex stand-in on loopback, its downloads, and the day's
// order built from it for a generated day folder, read back the way the render
// job reads it.

#include "qz_dailies_node/analysis/recipe.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/mxf.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qz::node::recipe {
namespace {

namespace fs = std::filesystem;
using standin::varnex::Reply;

using test::error_of;

// GoogleTest builds a new fixture object for each test, so recipes, added files, the request log
// and the temporary folder start afresh. A test can therefore count requests from zero and expect
// file ids to begin at f0001.
class RecipeFromVarnex : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    // The slash added to the base address is deliberate: the source check in the first test
    // expects the address without a doubled slash, so from_varnex has to cope with a base that
    // ends in one. Leaving out the name lets the project name fall back to what the recipe holds.
    Recipe fetch(std::string_view project = "p1", std::optional<std::string> name = std::nullopt) {
        return Recipe::from_varnex(server.url() + "/", "tok", project, templates, name);
    }

    // Holds for project p1 alone; tests that read another project must spell out their own path.
    const std::string recipe_route = "/projects/p1/nimbara/recipe";
    // The token must match the one fetch sends, or the server answers 401 before any recipe is
    // read.
    standin::varnex::Server server{{.token = "tok"}};
    test::TempDir dir;
    // Built from dir, so it must stay declared after it, since members are initialised in
    // declaration order. The folder is not created here: tests that write nothing into it first
    // rely on the download to make it, along with its luts subfolder.
    fs::path templates = dir / "templates";
};

// The full recipe, where several values are chosen to trigger a rule: folders in the file names, a
// color_output on two levels, a height written as 1080.0, a null quality and an empty audio.
TEST_F(RecipeFromVarnex, RecipeWithItsTemplateAndLut) {
    const std::string drp_url = server.add_file("QZ_Plantilla_2.39_v2.drp", "DRP bytes");
    const std::string lut_url = server.add_file("show.cube", "LUT_3D_SIZE 2");
    server.set_recipe("p1", Json{
                                {"template",
                                 {{"drp_file", "plantillas/2025/QZ_Plantilla_2.39_v2.drp"},
                                  {"download_url", drp_url},
                                  {"key", "QZ239"},
                                  {"color_input", "ARRI LogC4"},
                                  {"color_output", "Rec.709"}}},
                                {"look_lut_url", lut_url},
                                {"look_lut_name", "looks/show.cube"},
                                {"project_code", "PEL"},
                                {"audio_sync_mode", "timecode+waveform"},
                                {"audio_accuracy_frames", 4},
                                {"color_output", "Rec.709 Gamma 2.4"},
                                {"outputs",
                                 {{{"label", "EDITORIAL"},
                                   {"container", "mxf"},
                                   {"codec", "dnxhd"},
                                   {"width", 1920},
                                   {"height", 1080.0},
                                   {"enabled", true}},
                                  {{"label", "OFF"}, {"container", "mov"}, {"codec", "prores"}, {"enabled", false}},
                                  {{"enabled", nullptr}},  // skipped before its keys are asked for
                                  {{"label", "REVIEW"},
                                   {"purpose", "review"},
                                   {"container", "mp4"},
                                   {"codec", "h264"},
                                   {"quality", nullptr},
                                   {"audio_codec", "aac"},
                                   {"audio", ""}}}},
                            });
    // An older copy of the template is replaced.
    test::write_file(templates / "QZ_Plantilla_2.39_v2.drp", "old");

    // The name passed here competes with the recipe's project_code, PEL, and must win as the
    // project name, while the code is still kept in its own field.
    const Recipe recipe = fetch("p1", "Película");

    const auto asked = server.requests_to("GET", recipe_route);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer tok");
    // The downloads carry their permission in the signed query, so the bearer token must stay out
    // of them: sending it would hand the session to whatever host the recipe's address names.
    for (const auto& r : server.requests()) {
        if (!r.path.starts_with("/files/")) continue;
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        EXPECT_TRUE(r.query_value("X-Signature").has_value());
    }
    // One request for the recipe, one for the template and one for the LUT.
    EXPECT_EQ(server.requests().size(), 3u);

    EXPECT_EQ(recipe.project_name, "Película");
    EXPECT_EQ(recipe.project_code, "PEL");
    EXPECT_EQ(recipe.template_drp,
              templates / "QZ_Plantilla_2.39_v2.drp");  // the folders are dropped
    EXPECT_EQ(base::read_file(templates / "QZ_Plantilla_2.39_v2.drp"), "DRP bytes");
    EXPECT_FALSE(fs::exists(templates / "plantillas"));
    // The look loses its folder too, looks/show.cube becoming show.cube, and goes into luts below
    // the templates folder.
    EXPECT_EQ(recipe.lut, templates / "luts/show.cube");
    EXPECT_EQ(base::read_file(templates / "luts/show.cube"), "LUT_3D_SIZE 2");
    EXPECT_EQ(recipe.template_key, "QZ239");
    EXPECT_EQ(recipe.audio_sync, (Json{{"mode", "timecode+waveform"}, {"accuracy_frames", 4}}));
    EXPECT_EQ(recipe.color_input, "ARRI LogC4");          // from the template
    EXPECT_EQ(recipe.color_output, "Rec.709 Gamma 2.4");  // the recipe's own wins
    EXPECT_EQ(recipe.look_mode, "dit_cdl");
    // The recipe has no field for the ratio. It is read from the template's file name, where 2.39
    // stands between underscores and the v2 after it must not disturb the match.
    EXPECT_EQ(recipe.mask_ratio, 2.39);
    EXPECT_EQ(recipe.metadata_map, order::default_metadata_map());
    EXPECT_EQ(recipe.project_settings, Json::object());
    EXPECT_EQ(recipe.source, server.url() + recipe_route);
    // Four outputs go in and two come out: OFF has enabled false and the third has it null. REVIEW
    // has no enabled key at all, and a missing key counts as on.
    ASSERT_EQ(recipe.outputs.size(), 2u);
    // Comparing the dumped text pins key order and number types as well as values. The container
    // arrives as format, 1080.0 becomes the integer 1080, the missing quality becomes 0 and the
    // missing audio becomes synced.
    EXPECT_EQ(
        base::dump_json(recipe.outputs[0]),
        R"({"label": "EDITORIAL", "purpose": "", "naming": "", "format": "mxf", "codec": "dnxhd", "width": 1920, )"
        R"("height": 1080, "quality": 0, "audio_codec": "", "audio": "synced"})");
    EXPECT_EQ(recipe.outputs[1]["format"], "mp4");
    EXPECT_EQ(recipe.outputs[1]["purpose"], "review");
    EXPECT_EQ(recipe.outputs[1]["audio_codec"], "aac");
    EXPECT_EQ(recipe.validate(), std::vector<std::string>{});

    // Both files come again on every call.
    fetch("p1");
    // Three more requests on top of the first three, so nothing is reused from the files already
    // on disk.
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(RecipeFromVarnex, DefaultsOfASparseRecipe) {
    // An explicit null template must read like a missing one, and an accuracy of 0 counts as not
    // set, which is why 10 frames is expected below.
    server.set_recipe("p1", Json{{"template", nullptr}, {"outputs", Json::array()}, {"audio_accuracy_frames", 0}});
    const Recipe recipe = fetch();
    EXPECT_EQ(recipe.project_name, "");
    EXPECT_EQ(recipe.template_drp, std::nullopt);
    EXPECT_EQ(recipe.lut, std::nullopt);
    EXPECT_EQ(recipe.audio_sync, (Json{{"mode", "timecode"}, {"accuracy_frames", 10}}));
    EXPECT_EQ(recipe.mask_ratio, std::nullopt);

    // A name without a download address is still the template the recipe refers
    // to.
    server.set_recipe("p1", Json{{"template", {{"drp_file", "T_1.85.drp"}}}, {"project_code", "PEL"}});
    // With no name argument the project code becomes the project name. The template path and the
    // 1.85 ratio come from the file name alone, as there is nothing to download.
    const Recipe named = fetch();
    EXPECT_EQ(named.project_name, "PEL");
    EXPECT_EQ(named.template_drp, templates / "T_1.85.drp");
    EXPECT_EQ(named.mask_ratio, 1.85);
    // Reading a recipe does not fail over a template absent from disk or an empty output list;
    // validate reports both, in this order, and callers have to ask it.
    EXPECT_EQ(named.validate(),
              (std::vector<std::string>{"template_drp no existe: " + (templates / "T_1.85.drp").string(),
                                        "la receta no tiene outputs"}));
}

TEST_F(RecipeFromVarnex, RefusalsKeepTheirOwnText) {
    struct Row {
        const char* name;
        Reply reply;
        std::string error;
    };
    // Six characters of tag plus 294 make 300, longer than the 200 the error keeps, so the
    // expected text is the tag followed by 194 x's.
    const std::string html = "<html>" + std::string(294, 'x');
    // The text in brackets is the status, a space and the answer's detail. A text detail is used
    // as it is, other JSON is dumped, a body that is not JSON is cut short, and with no detail the
    // space remains, as in (404 ). A 200 whose body is not an object gets a different message
    // without a status.
    const std::vector<Row> rows = {
        {"expired session with detail", Reply::detail(401, "session_expired"),
         "Varnex no entregó la receta (401 session_expired)"},
        {"not found without detail", Reply::json(404, Json::object()), "Varnex no entregó la receta (404 )"},
        {"detail that is not text", Reply::json(403, Json{{"detail", {{"code", 7}}}}),
         "Varnex no entregó la receta (403 {\"code\": 7})"},
        {"an HTML page", Reply{.status = 500, .body = html, .content_type = "text/html"},
         "Varnex no entregó la receta (500 " + html.substr(0, 200) + ")"},
        {"a redirect is not followed", Reply::redirect(302, "/elsewhere"), "Varnex no entregó la receta (302 )"},
        {"an answer that is a list", Reply::json(200, Json::array({1})), "la receta de Varnex no es un objeto JSON"},
        {"an answer that is not JSON", Reply{.status = 200, .body = "ok", .content_type = "text/plain"},
         "la receta de Varnex no es un objeto JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A scripted reply has to be used up by the one fetch that follows. Were it to stay, the
        // token check after the loop would meet the last row's 200 instead of the server's own
        // 401.
        server.script("GET", recipe_route, row.reply);
        EXPECT_EQ(error_of([&] { fetch(); }), row.error);
    }
    EXPECT_EQ(html.size(), 300u);

    // The stand-in's own token check, and the status kept for callers.
    server.set_recipe("p1", Json::object());
    // Caught by hand because the status has to be read from the exception. ADD_FAILURE covers the
    // case where nothing is thrown, which would otherwise pass unnoticed.
    try {
        Recipe::from_varnex(server.url(), "old-token", "p1", templates);
        ADD_FAILURE() << "no refusal";
    } catch (const RecipeRefusal& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_NE(std::string(e.what()).find("(401"), std::string::npos);
    }
    // Here the token is right but p2 was never given a recipe, so the detail comes from the server
    // itself.
    EXPECT_EQ(error_of([&] { fetch("p2"); }), "Varnex no entregó la receta (404 recipe not configured)");
}

// The id is placed inside a path, so it must remain a single segment: a space has to arrive
// intact, while a slash, a dot-dot or an empty id would change which route is reached.
TEST_F(RecipeFromVarnex, ProjectIdIsOneSegmentOfTheRoute) {
    server.set_recipe("p 1", Json{{"project_code", "SP"}});
    EXPECT_EQ(fetch("p 1").project_code, "SP");
    EXPECT_EQ(server.requests().back().path, "/projects/p 1/nimbara/recipe");
    // Clearing the log drops the successful p 1 request, so the final check sees just the refused
    // ids and proves they fail before anything is sent.
    server.clear_requests();
    for (const char* id : {"../admin", "a/b", "..", ""}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(fetch(id), base::Error);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RecipeFromVarnex, FailedDownloadsAndBadNames) {
    // This file has the same name as the template in the failing rows, so it shows whether a
    // failed fetch overwrites or removes an earlier copy.
    const fs::path kept = test::write_file(templates / "T.drp", "earlier copy");
    const std::string good_lut = server.add_file("show.cube", "lut");
    // A query taken from a properly signed address, question mark included, so the missing file's
    // address differs from a good one in its path.
    const std::string signed_query = good_lut.substr(good_lut.find('?'));
    struct Row {
        const char* name;
        Json recipe;
        std::string error;
    };
    const std::string missing_url = server.url() + "/files/f9999/T.drp" + signed_query;
    const std::string fresh = server.add_file("T.drp", "new");
    // The path is that of an existing file and just the query is swapped, so the 403 can come from
    // nothing but the signature.
    const std::string wrong_signature = fresh.substr(0, fresh.find('?')) + "?X-Signature=0";
    // The first three rows fail during a download, the others on a name or an output. Folders are
    // dropped before a name is judged, so a/b/.. is refused as .. and x/T.drp is reported as
    // T.drp. A null label counts as missing, and enabled given as 1 counts as on, since that
    // output is still asked for its codec.
    const std::vector<Row> rows = {
        {"download not found", Json{{"template", {{"drp_file", "T.drp"}, {"download_url", missing_url}}}},
         "no se pudo bajar T.drp (404)"},
        {"signature refused", Json{{"template", {{"drp_file", "x/T.drp"}, {"download_url", wrong_signature}}}},
         "no se pudo bajar T.drp (403)"},
        {"LUT not found",
         Json{{"look_lut_url", server.url() + "/files/f9998/L.cube?X-Signature=s3cr3t"}, {"look_lut_name", "L.cube"}},
         "no se pudo bajar L.cube (404)"},
        {"template name dot-dot", Json{{"template", {{"drp_file", ".."}, {"download_url", good_lut}}}},
         "nombre de archivo inválido en la receta: '..'"},
        {"template name ending in dot-dot", Json{{"template", {{"drp_file", "a/b/.."}}}},
         "nombre de archivo inválido en la receta: '..'"},
        {"template name with a backslash", Json{{"template", {{"drp_file", "..\\T.drp"}}}},
         "nombre de archivo inválido en la receta: '..\\\\T.drp'"},
        {"LUT name dot", Json{{"look_lut_url", good_lut}, {"look_lut_name", "luts/."}},
         "nombre de archivo inválido en la receta: '.'"},
        {"output without container",
         Json{{"template", {{"drp_file", "T.drp"}, {"download_url", good_lut}}},
              {"outputs", {{{"label", "E"}, {"codec", "dnxhd"}}}}},
         "output de la receta sin `container`"},
        {"output with a null label", Json{{"outputs", {{{"label", nullptr}, {"container", "mov"}, {"codec", "x"}}}}},
         "output de la receta sin `label`"},
        {"output without codec", Json{{"outputs", {{{"label", "E"}, {"container", "mov"}, {"enabled", 1}}}}},
         "output de la receta sin `codec`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.set_recipe("p1", row.recipe);
        const std::string error = error_of([&] { fetch(); });
        EXPECT_EQ(error, row.error);
        // The signature in an address grants access to the file, so it must not reach an error
        // text that may end up in a log.
        EXPECT_EQ(error.find("X-Signature"), std::string::npos);
        EXPECT_EQ(base::read_file(kept), "earlier copy");
        // A failed download must leave no partial file beside the earlier copy.
        EXPECT_FALSE(fs::exists(templates / "T.drp.tmp"));
    }
    // Bad names and outputs are found before anything is downloaded.
    EXPECT_TRUE(server.requests_to("GET", "/files/f0001/show.cube").empty());

    // An unreachable file server: the transport's error, without the signed
    // query.
    server.set_recipe(
        "p1",
        Json{{"template", {{"drp_file", "T.drp"}, {"download_url", "http://127.0.0.1:1/f/T.drp?X-Signature=s3cr3t"}}}});
    const std::string unreachable = error_of([&] { fetch(); });
    EXPECT_EQ(unreachable.find("s3cr3t"), std::string::npos) << unreachable;
    // Without this line the check above would also pass if the fetch had not failed at all.
    EXPECT_NE(unreachable, "(no error)");
    EXPECT_EQ(base::read_file(kept), "earlier copy");
}

TEST_F(RecipeFromVarnex, StandInFileRoutes) {
    const std::string url = server.add_file("A.cube", "bytes");
    // Cuts out the part between the server's base address and the question mark, giving a path
    // such as /files/f0001/A.cube.
    const std::string path = url.substr(server.url().size(), url.find('?') - server.url().size());
    const auto get = [&](const std::string& target) {
        return http::default_transport()->send(http::Request{.url = server.url() + target});
    };
    // The whole signed address works with no Authorization header, which is what the downloads
    // depend on.
    EXPECT_EQ(http::default_transport()->send(http::Request{.url = url}).body, "bytes");
    EXPECT_EQ(get(path).status, 403);                     // no signature
    EXPECT_EQ(get(path + "?X-Signature=0").status, 403);  // a wrong one
    // The id exists but under another name, and the answer is 404 although the signature is wrong
    // too, so the file is looked up before its signature is checked.
    EXPECT_EQ(get("/files/f0001/B.cube?X-Signature=0").status, 404);
}

// The demo's fixture holds the one recipe the demo's node road and App's local run both take
// from the server: this reader makes a usable recipe of it, its template and look downloaded
// from the addresses the stand-in signs for the fixture's files.
TEST_F(RecipeFromVarnex, TheDemoFixturesRecipeIsUsable) {
    const Json fixture = base::read_json_file(test::source_dir() / "standins/varnex/demo_fixture.json");
    server.load_fixture(fixture);
    const Recipe recipe = Recipe::from_varnex(server.url(), "tok", "demo", templates, "QZ Demo");
    EXPECT_EQ(recipe.validate(), std::vector<std::string>{});
    EXPECT_EQ(recipe.project_name, "QZ Demo");
    EXPECT_EQ(recipe.project_code, "QZD");
    ASSERT_EQ(recipe.outputs.size(), 2u);
    EXPECT_EQ(recipe.outputs[0]["label"], "EDITORIAL");
    EXPECT_EQ(recipe.outputs[0]["format"], "mov");
    EXPECT_EQ(recipe.outputs[1]["format"], "mp4");
    EXPECT_EQ(recipe.outputs[1]["purpose"], "review");
    // An assertion that stops the test, because the next line dereferences the optional.
    ASSERT_TRUE(recipe.template_drp);
    EXPECT_EQ(base::read_file(*recipe.template_drp), fixture["files"]["QZ_Plantilla.drp"].get<std::string>());
    ASSERT_TRUE(recipe.lut);
    EXPECT_EQ(base::read_file(*recipe.lut), fixture["files"]["show_rec709.cube"].get<std::string>());
    // A recipe that carries its own address keeps it.
    Json own = fixture["recipes"]["demo"];
    // Added under the same file name as the fixture's template but with other bytes, so the
    // content read back tells which address was followed.
    own["template"]["download_url"] = server.add_file("QZ_Plantilla.drp", "its own");
    server.set_recipe("demo", own);
    const Recipe kept = Recipe::from_varnex(server.url(), "tok", "demo", templates, "QZ Demo");
    EXPECT_EQ(base::read_file(*kept.template_drp), "its own");
}

// ---- end to end
// ---------------------------------------------------------------------------------

TEST_F(RecipeFromVarnex, FromTheServerToTheRenderJobsView) {
    // The server's recipe, with its template and look.
    server.set_recipe("a1b2-c3d4",
                      Json{
                          {"template",
                           {{"drp_file", "QZ_Plantilla_1.85.drp"},
                            {"download_url", server.add_file("QZ_Plantilla_1.85.drp", "DRP")},
                            {"key", "QZ185"}}},
                          {"look_lut_url", server.add_file("show.cube", "LUT")},
                          {"look_lut_name", "show.cube"},
                          {"color_input", "ARRI LogC4"},
                          {"outputs",
                           {{{"label", "EDITORIAL"}, {"container", "mxf"}, {"codec", "dnxhd"}},
                            {{"label", "REVIEW"}, {"purpose", "review"}, {"container", "mp4"}, {"codec", "h264"}},
                            {{"label", "OLD"}, {"enabled", false}}}},
                      });

    // A generated day: a card linked in from a shuttle disk, the set's materials
    // beside it.
    const fs::path day = dir / "work/Película/DAY05-U2";
    const fs::path ocf = day / "OCF";
    // Both clips written from this header carry scene 21-3 and take 2. The third file is plain
    // text, so whatever is known about it must come from elsewhere.
    test::MxfFixture arri;
    arri.stored_width = 4608;
    arri.arri_json = R"({"scene": "21-3", "take": "2", "cameraModel": "ALEXA 35"})";
    test::write_file(dir / "disk/A001/A_0001C001_250101XY.mxf", test::mxf_bytes(arri));
    test::write_file(dir / "disk/A001/A_0001C002_250101XY.mxf", test::mxf_bytes(arri));
    test::write_file(dir / "disk/A001/A_0001C003_250101XY.mxf", "not an ARRI header");
    fs::create_directories(ocf);
    // The card is a link to a folder outside the day, so the search for videos has to follow it
    // and still return paths below OCF.
    fs::create_directory_symlink(dir / "disk/A001", ocf / "A001");
    // The row uses the short clip name and gives scene 30, which disagrees with the camera
    // header's 21-3; the LUT checks at the end depend on that conflict.
    test::write_file(ocf / "_materiales/day.ale",
                     "Heading\nFIELD_DELIM\tTABS\tFPS\t23.976\nColumn\n"
                     "Name\tScene\tASC_SOP\tASC_SAT\nData\n"
                     "A_0001C001\t30\t(1.1 1 1)(0 0 0)(1 1 1)\t0.9\n");
    // Names the clip with its extension and gives take 7 against the header's 2. It has no Scene
    // column, so the scene must still come from the header.
    test::write_file(ocf / "_materiales/notes.csv", "Name,Take,Notes\nA_0001C002_250101XY.mxf,7,buena\n");
    test::write_file(ocf / "_materiales/PEL_escena_toma_Varnex.csv", "Scene,Roll,Take,Clip,Verified,Notes\n");
    // Named after the scene in the camera header, which is how a clip is matched to its scene LUT.
    test::write_file(ocf / "_materiales/21-3.cube", "LUT");

    const Recipe recipe = Recipe::from_varnex(server.url(), "tok", "a1b2-c3d4", templates);
    ASSERT_EQ(recipe.validate(), std::vector<std::string>{});
    const fs::path path =
        write_order(build_order(recipe, "a1b2-c3d4", "DAY05-U2", day, dir / "kit"), day / "orden.json");

    // Loading the written file instead of using the built order directly means the checks cover
    // what survives the trip through JSON.
    order::DailyOrder order = order::DailyOrder::load(path);
    EXPECT_EQ(order.validate(), std::vector<std::string>{});
    // Neither a name nor a project code was given, so the project is named from the start of its
    // id, a1b2-c3d4.
    EXPECT_EQ(order.project, "a1b2");
    EXPECT_EQ(order.shoot_day, "DAY 05 - U2");
    EXPECT_EQ(order.timeline_name, "a1b2 · DAY 05 - U2");
    EXPECT_EQ(order.mask_ratio, 1.85);
    // The recipe sets no color_output, so no setting for it appears, not even an empty one.
    EXPECT_EQ(order.project_settings, (Json{{"colorSpaceInput", "ARRI LogC4"}}));
    ASSERT_EQ(order.outputs.size(), 2u);
    // The recipe gives no naming for either output. The one without a purpose ends up with clip,
    // and the review one with scene_take.
    EXPECT_EQ(order.outputs[0].naming, "clip");
    EXPECT_EQ(order.outputs[1].naming, "scene_take");
    EXPECT_EQ(order.outputs[1].target_dir, day / "out");
    // Two CSV files lie in the folder; the one with the Varnex name must not be taken as the DIT's
    // notes.
    EXPECT_EQ(order.metadata_csv, ocf / "_materiales/notes.csv");

    const auto videos = order.video_files();
    // The file without a readable header still counts as a video, while the materials folder adds
    // none.
    ASSERT_EQ(videos.size(), 3u);
    EXPECT_EQ(videos[0], ocf / "A001/A_0001C001_250101XY.mxf");

    const order::CdlMap cdls = order.cdls();
    ASSERT_TRUE(cdls.contains("A_0001C001_250101XY"));  // the ALE's short name reaches the camera file
    EXPECT_EQ(cdls.at("A_0001C001_250101XY").saturation, 0.9);

    const order::MetadataRows meta = order.metadata();
    EXPECT_EQ(meta.at("A_0001C002_250101XY").get("Scene"),
              "21-3");  // camera header
    EXPECT_EQ(meta.at("A_0001C002_250101XY").get("Take"),
              "7");  // the DIT's CSV wins
    // This clip has neither a header nor a row in the notes, yet it still gets an entry carrying
    // the day's own value.
    EXPECT_EQ(meta.at("A_0001C003_250101XY").get("Shoot Day"), "DAY 05 - U2");

    const order::LutMap luts = order.luts();
    EXPECT_EQ(luts.at("A_0001C002_250101XY"),
              ocf / "_materiales/21-3.cube");  // scene LUT
    // Were the ALE's scene 30 used here, no 30.cube would be found and the clip would not get this
    // LUT.
    EXPECT_EQ(luts.at("A_0001C001_250101XY"),
              ocf / "_materiales/21-3.cube");  // header scene (no ALE row by key)
    // No scene is known for this clip, so it falls back to the look downloaded with the recipe.
    EXPECT_EQ(luts.at("A_0001C003_250101XY"),
              templates / "luts/show.cube");  // project LUT
}

}  // namespace
}  // namespace qz::node::recipe
