/*
 * Exercises how scene and take are settled for a clip, on in-memory data without files. In the
 * code under test, gather_sources collects what the WAV, camera report and script say, resolve
 * turns those sources into one Resolution, apply_pick lays an operator's choice over it, and
 * describe prints the outcome. Scenes and takes are normalised before they are compared, so the
 * normalisers and the rule for unfinished scenes are tested first. The tests build their own
 * inputs; the one that switches the process-wide language restores it through its fixture.
 */
#include "qz_dailies_node/analysis/scene_take.hpp"

#include "qz_dailies_node/analysis/i18n.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qz::node::scene_take {

namespace {

using Strings = std::vector<std::string>;

// The scene is passed on raw, so resolve has to normalise it, but the take is normalised here. A
// take of FALSO has no digits and becomes empty, which is why a false start must be given through
// its own flag.
SceneTake src(std::string source, std::string scene, std::string take, bool mos = false, bool false_start = false) {
    return SceneTake{.scene = std::move(scene),
                     .take = norm_take(take),
                     .mos = mos,
                     .false_start = false_start,
                     .source = std::move(source)};
}

TEST(SceneTakeNormalisers, Table) {
    struct Row {
        std::string name, input, norm, clean, take;
    };
    // norm is the form for comparing: upper case, separators turned into dashes, a trailing dash
    // dropped and leading zeros removed, so 01/1 and 1-1 match. clean is the form to show: parts
    // before the last are padded to two digits and the last stays as it is, so 6,7/2 becomes
    // 06-07-2. A take is the first run of digits, at least two wide: 100b gives 100 and 007 gives
    // 07.
    const std::vector<Row> rows = {
        {"slash with zeros", "01/1", "1-1", "01-1", "01"},
        {"dash", "1-1", "1-1", "01-1", "01"},
        {"trailing blank", "01-1 ", "1-1", "01-1", "01"},
        {"comma and slash", "6,7/2", "6-7-2", "06-07-2", "06"},
        {"padded", "06-07-2", "6-7-2", "06-07-2", "06"},
        {"unfinished", "13-14-", "13-14", "13-14", "13"},
        {"single part", "5", "5", "5", "05"},
        {"letters kept", "12a/3", "12A-3", "12A-3", "12"},
        {"zeros only part", "00-3", "0-3", "00-3", "00"},
        {"other separators", " 4+5&6_1 ", "4-5-6-1", "04-05-06-1", "04"},
        {"empty", "", "", "", ""},
        {"no digits", "FALSO", "FALSO", "FALSO", ""},
        {"long take", "take 100b", "TAKE-100B", "TAKE-100B", "100"},
        {"leading zeros take", "007", "7", "007", "07"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(norm_scene(row.input), row.norm);
        EXPECT_EQ(clean_scene(row.input), row.clean);
        EXPECT_EQ(norm_take(row.input), row.take);
    }
}

TEST(SceneTakeCompatible, Table) {
    struct Row {
        std::string name;
        Key a, b;
        bool compatible;
    };
    // Two keys are compatible when the takes are equal and one scene continues the other at a
    // dash: 13-14 fits 13-14-1, but 13-1 does not fit 13-14. Equal keys give false, so a caller
    // has to test equality separately. An empty scene would be a prefix of anything and is
    // refused.
    const std::vector<Row> rows = {
        {"unfinished scene", {"13-14", "01"}, {"13-14-1", "01"}, true},
        {"either order", {"13-14-1", "01"}, {"13-14", "01"}, true},
        {"prefix not at a dash", {"13-1", "01"}, {"13-14", "01"}, false},
        {"other take", {"13-14", "01"}, {"13-14-1", "02"}, false},
        {"empty scene", {"", "01"}, {"13-14-1", "01"}, false},
        {"equal keys", {"13", "01"}, {"13", "01"}, false},
        {"unrelated", {"12", "01"}, {"13-1", "01"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(detail::compatible(row.a, row.b), row.compatible);
    }
}

// Two agreeing sources among WAV, camera and script confirm a value and overrule the third. If
// they contradict each other without a majority, the slate can settle it; otherwise the clip stays
// undecided, with empty scene and take. A lone source gives single, or slate when it is the slate.
TEST(SceneTakeResolve, Scenarios) {
    struct Row {
        std::string name;
        ClipSources sources;
        std::string status, scene, take;
        bool mos = false, false_start = false;
        Strings agree, overruled;
        // Filled for the undecided clips, where a person needs to see what the sources said.
        // Settled rows leave it empty.
        Strings candidates = {};
    };
    // Two rows are easy to misread. When an unfinished scene merges, 13-14- joins 13-14-1, the
    // fuller scene is kept and its source comes first in agree. A false start has no take to
    // compare, so it agrees with the WAV on the scene alone and the WAV's take 3 is dropped. A
    // slate that loses to two sources, or a source that loses to the slate, is not entered in
    // overruled.
    const std::vector<Row> rows = {
        {"majority overrules the WAV",
         {.clip = "A001C001",
          .ixml = src("ixml", "84-4", "4"),
          .camera = src("camera", "84-2", "2"),
          .script = src("script", "84-2", "2")},
         "confirmed",
         "84-2",
         "02",
         false,
         false,
         {"camera", "script"},
         {"ixml"}},
        {"two sources disagree",
         {.clip = "A001C001", .ixml = src("ixml", "84-4", "4"), .camera = src("camera", "84-2", "2")},
         "undecided",
         "",
         "",
         false,
         false,
         {},
         {},
         {"ixml", "camera"}},
        {"unfinished WAV scene merges",
         {.clip = "A001C001", .ixml = src("ixml", "13-14-", "1"), .camera = src("camera", "13-14-1", "1")},
         "confirmed",
         "13-14-1",
         "01",
         false,
         false,
         {"camera", "ixml"},
         {}},
        {"false start on the camera report",
         {.clip = "A001C001", .ixml = src("ixml", "7", "3"), .camera = src("camera", "7", "FALSO", false, true)},
         "confirmed",
         "7",
         "",
         false,
         true,
         {"ixml", "camera"},
         {}},
        {"false start against another scene",
         {.clip = "A001C001", .ixml = src("ixml", "8", "3"), .camera = src("camera", "7", "FALSO", false, true)},
         "undecided",
         "",
         "",
         false,
         true,
         {},
         {},
         {"ixml", "camera"}},
        {"camera report alone",
         {.clip = "A001C001", .camera = src("camera", "12", "3")},
         "single",
         "12",
         "03",
         false,
         false,
         {"camera"},
         {}},
        {"camera MOS",
         {.clip = "A001C001", .camera = src("camera", "12", "7", true)},
         "single",
         "12",
         "07",
         true,
         false,
         {"camera"},
         {}},
        {"MOS from an agreeing source",
         {.clip = "A001C001", .ixml = src("ixml", "12", "7"), .camera = src("camera", "12", "7", true)},
         "confirmed",
         "12",
         "07",
         true,
         false,
         {"ixml", "camera"},
         {}},
        {"commas and slashes",
         {.clip = "A001C001", .camera = src("camera", "6,7/2", "1")},
         "single",
         "06-07-2",
         "01",
         false,
         false,
         {"camera"},
         {}},
        {"nothing", {.clip = "A001C001"}, "none", "", "", false, false, {}, {}},
        {"empty sources are not listed",
         {.clip = "A001C001", .ixml = SceneTake{.source = "ixml"}, .camera = src("camera", "3", "1")},
         "single",
         "3",
         "01",
         false,
         false,
         {"camera"},
         {}},
        {"one against one with a script",
         {.clip = "A001C001",
          .ixml = src("ixml", "1", "1"),
          .camera = src("camera", "2", "1"),
          .script = src("script", "3", "1")},
         "undecided",
         "",
         "",
         false,
         false,
         {},
         {},
         {"ixml", "camera", "script"}},
        {"slate agrees with one source",
         {.clip = "A001C001", .camera = src("camera", "5", "2"), .slate = src("slate", "5", "2")},
         "confirmed",
         "5",
         "02",
         false,
         false,
         {"camera", "slate"},
         {}},
        {"slate against one source",
         {.clip = "A001C001", .camera = src("camera", "5", "2"), .slate = src("slate", "6", "2")},
         "undecided",
         "",
         "",
         false,
         false,
         {},
         {},
         {"camera", "slate"}},
        {"two sources outweigh the slate",
         {.clip = "A001C001",
          .ixml = src("ixml", "5", "2"),
          .camera = src("camera", "5", "2"),
          .slate = src("slate", "6", "2")},
         "confirmed",
         "5",
         "02",
         false,
         false,
         {"ixml", "camera"},
         {}},
        {"slate decides between two",
         {.clip = "A001C001",
          .ixml = src("ixml", "5", "2"),
          .camera = src("camera", "6", "2"),
          .slate = src("slate", "6", "2", true)},
         "slate",
         "6",
         "02",
         true,
         false,
         {"camera", "slate"},
         {}},
        {"slate alone",
         {.clip = "A001C001", .slate = src("slate", "9", "4")},
         "slate",
         "9",
         "04",
         false,
         false,
         {"slate"},
         {}},
        {"slate of an unfinished scene takes the group's",
         {.clip = "A001C001", .camera = src("camera", "13-14-1", "1"), .slate = src("slate", "13-14", "1")},
         "confirmed",
         "13-14-1",
         "01",
         false,
         false,
         {"camera", "slate"},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Resolution r = resolve(row.sources);
        EXPECT_EQ(r.clip, "A001C001");
        EXPECT_EQ(take_status_text(r.status), row.status);
        EXPECT_EQ(r.scene, row.scene);
        EXPECT_EQ(r.take, row.take);
        EXPECT_EQ(r.mos, row.mos);
        EXPECT_EQ(r.false_start, row.false_start);
        EXPECT_EQ(r.agree, row.agree);
        EXPECT_EQ(r.overruled, row.overruled);
        // Candidates are compared by source name, which also fixes their order: WAV, camera,
        // script, slate.
        Strings cands;
        for (const auto& c : r.candidates) cands.push_back(c.source);
        EXPECT_EQ(cands, row.candidates);
    }
}

TEST(SceneTakeStatus, TextsBothWays) {
    struct Row {
        std::string text;
        std::optional<TakeStatus> status;  // none: outside the set
    };
    // The text form is exact and case-sensitive. The enumerator by_operator is written as
    // operator, so its own identifier is not accepted as a text.
    const std::vector<Row> rows = {
        {"confirmed", TakeStatus::confirmed}, {"single", TakeStatus::single}, {"slate", TakeStatus::slate},
        {"undecided", TakeStatus::undecided}, {"none", TakeStatus::none},     {"operator", TakeStatus::by_operator},
        {"Confirmed", std::nullopt},          {"by_operator", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(take_status_named(row.text), row.status);
        // Texts outside the set have no status to convert back, and reading the empty optional
        // would be undefined.
        if (row.status) {
            EXPECT_EQ(take_status_text(*row.status), row.text);
        }
    }
    // Every clip's status reads back from its dictionary form.
    const Resolution r = resolve({.clip = "A001C001", .camera = src("camera", "9", "1")});
    EXPECT_EQ(take_status_named(r.as_dict()["status"].get<std::string>()), TakeStatus::single);
}

TEST(SceneTakeResolve, DictionaryForm) {
    const Resolution r =
        resolve({.clip = "A001C001", .ixml = src("ixml", "84-4", "4"), .camera = src("camera", "84-2", "2")});
    const Json d = r.as_dict();
    Strings keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    // The keys are compared in order, not as a set, so moving a field in as_dict breaks this test
    // even if the values stay the same.
    EXPECT_EQ(keys,
              (Strings{"clip", "scene", "take", "mos", "false_start", "status", "agree", "candidates", "overruled"}));
    // A candidate carries the source's own reading in full, with the take already padded to 04.
    // The fps key is present even when it is empty.
    EXPECT_EQ(d["candidates"][0].dump(),
              R"({"scene":"84-4","take":"04","mos":false,"false_start":false,"fps":"","source":"ixml"})");
}

TEST(SceneTakeApplyPick, Table) {
    struct Row {
        std::string name;
        Json pick;
        std::string status, scene, take;
        bool mos, false_start;
    };
    // A pick counts when it is an object with a non-empty text scene; otherwise the resolution
    // stays as it was, scene 9 take 01 from the camera. The take may be a number, so 3 becomes 03.
    // FALSE or FALSO, in any case and with blanks around it, marks a false start and leaves the
    // take empty. The scene is cleaned as well: 1-3 becomes 01-3.
    const std::vector<Row> rows = {
        {"false start", {{"scene", "1-3"}, {"take", "FALSE"}, {"mos", false}}, "operator", "01-3", "", false, true},
        {"falso in any case", {{"scene", "4"}, {"take", " falso "}}, "operator", "4", "", false, true},
        {"take and MOS", {{"scene", "12/3"}, {"take", "7"}, {"mos", true}}, "operator", "12-3", "07", true, false},
        {"numeric take", {{"scene", "5"}, {"take", 3}}, "operator", "5", "03", false, false},
        {"not an object", Json::array({"5", "3"}), "single", "9", "01", false, false},
        {"null", Json(), "single", "9", "01", false, false},
        {"no scene", {{"take", "3"}}, "single", "9", "01", false, false},
        {"empty scene", {{"scene", ""}, {"take", "3"}}, "single", "9", "01", false, false},
        {"scene not text", {{"scene", 5}, {"take", "3"}}, "single", "9", "01", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Resolution r = resolve({.clip = "A001C001", .camera = src("camera", "9", "1")});
        // Set by hand, because a single source overrules nothing. It shows that a pick keeps the
        // record of overruled sources.
        r.overruled = {"ixml"};
        apply_pick(r, row.pick);
        EXPECT_EQ(take_status_text(r.status), row.status);
        EXPECT_EQ(r.scene, row.scene);
        EXPECT_EQ(r.take, row.take);
        EXPECT_EQ(r.mos, row.mos);
        EXPECT_EQ(r.false_start, row.false_start);
        // An accepted pick replaces the agreeing sources with operator and does not add to them.
        EXPECT_EQ(r.agree, row.status == "operator" ? Strings{"operator"} : Strings{"camera"});
        EXPECT_EQ(r.overruled, Strings{"ixml"});
    }
}

// Puts Spanish back in the destructor, which runs after the test even if an assertion ended it
// early. The test selects its own language for each row, so nothing is set up beforehand.
class SceneTakeDescribe : public ::testing::Test {
protected:
    ~SceneTakeDescribe() override { i18n::set_language("es"); }
};

TEST_F(SceneTakeDescribe, Table) {
    // One clip for each outcome. A1 is confirmed against the WAV, A2 is undecided, A3 has one
    // source, A4 is settled by the slate and A5 has no data. A6 is confirmed by two sources until
    // the operator's pick replaces the result; its overruled script stays on record and appears in
    // its line.
    std::vector<Resolution> decisions = {
        resolve({.clip = "A1",
                 .ixml = src("ixml", "84-4", "4"),
                 .camera = src("camera", "84-2", "2"),
                 .script = src("script", "84-2", "2")}),
        resolve({.clip = "A2", .ixml = src("ixml", "84-4", "4"), .camera = src("camera", "84-2", "2")}),
        resolve({.clip = "A3", .camera = src("camera", "5", "1")}),
        resolve({.clip = "A4",
                 .ixml = src("ixml", "5", "2"),
                 .camera = src("camera", "6", "2"),
                 .slate = src("slate", "6", "2", true)}),
        resolve({.clip = "A5"}),
        apply_pick(resolve({.clip = "A6",
                            .ixml = src("ixml", "1", "1"),
                            .camera = src("camera", "1", "1"),
                            .script = src("script", "2", "1")}),
                   Json{{"scene", "3"}, {"take", "4"}}),
    };
    struct Row {
        std::string name, language;
        Strings lines;
    };
    // The five counts in the heading cover A1 to A5; the operator's clip A6 is not among them and
    // shows up in a line of its own. A3 and A5 are counted but get no line, since they hold
    // neither a conflict nor a choice to report.
    const std::vector<Row> rows = {
        {"english",
         "en",
         {"Scene and take: 1 confirmed by two or more sources · 1 from a single source · 1 resolved by the slate · "
          "1 to decide · 1 with no data",
          "  A1 → 84-2 T02 by camera + script; ixml said otherwise",
          "  to decide: A2 (ixml: 84-4 T04, camera: 84-2 T02)", "  slate: A4 → 6 T02 MOS",
          "  A6 → 3 T04 by operator; script said otherwise"}},
        {"spanish",
         "es",
         {"Escena y toma: 1 confirmadas por dos o más fuentes · 1 con una sola fuente · 1 resueltas por la pizarra · "
          "1 por decidir · 1 sin dato",
          "  A1 → 84-2 T02 por camera + script; ixml decía otra cosa",
          "  por decidir: A2 (ixml: 84-4 T04, camera: 84-2 T02)", "  pizarra: A4 → 6 T02 MOS",
          "  A6 → 3 T04 por operator; script decía otra cosa"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The same decisions are printed in both languages, so the wording is chosen when describe
        // runs and is not stored in the Resolution.
        i18n::set_language(row.language);
        EXPECT_EQ(describe(decisions), row.lines);
    }
}

TEST(SceneTakeScriptLines, TakeLinesAndNotes) {
    // A take line is held until a notes line names its clip. Here 12/3 take 3 replaces take 2 and
    // is completed by C012, after which C013 has nothing to join. The notes line without a clip
    // discards scene 45, so C014 comes too late. In the last line C0155 has four digits and XC016
    // does not start a word, which leaves C017.
    const Strings lines = {
        "ESCENA  TOMA  ROLLO  FPS",                   // heading
        "  12/3   2    A001   24 FPS   buena",        // replaced by the next take line
        "  12/3   3    A001   25fps   MOS  FALSO x",  // pending take
        "  INT CASA  A002  y",                        // scene without digit: skipped, take stays
        "  plano general",
        "  Notas  C012 cámara lenta, foco",  // completes the pending take
        "  Notas  C013 nothing pending",     // no take pending: ignored
        "  45     1    B0002  x",
        "  Notas sin clip",  // drops the take
        "  Notas C014 too late",
        "  46     1    B003  x",
        "  NOTAS C0155 XC016 C017 final",  // first whole word C and three digits
    };
    const RowMap rows = parse_script_lines(lines);
    Strings keys;
    for (const auto& [k, v] : rows) keys.push_back(k);
    // Each completed take is stored under three spellings, so a lookup works whichever way the
    // clip name writes roll and number. The roll is padded to four digits in the first and kept at
    // three in the others.
    EXPECT_EQ(keys, (Strings{"A_0001C012", "A001C012", "A001_C012", "B_0003C017", "B003C017", "B003_C017"}));
    const TextRow& a = rows.at("A001C012");
    EXPECT_EQ(a.get("Scene"), "12-3");
    EXPECT_EQ(a.get("Take"), "03");
    EXPECT_EQ(a.get("MOS"), "1");
    // The rate is found although 25fps is in lower case and has no blank before the unit.
    EXPECT_EQ(a.get("FPS"), "25");
    EXPECT_EQ(a.get("FalseStart"), "1");
    EXPECT_EQ(a.get("Notes"), "cámara lenta, foco");
    Strings names;
    for (const auto& [k, v] : a) names.push_back(k);
    EXPECT_EQ(names, (Strings{"Scene", "Take", "MOS", "FPS", "FalseStart", "Notes"}));
    const TextRow& b = rows.at("B003C017");
    EXPECT_EQ(b.get("Scene"), "46");
    EXPECT_EQ(b.get("Take"), "01");
    EXPECT_EQ(b.get("MOS"), "");
    // The line for scene 46 gives no rate, and get returns empty text for it.
    EXPECT_EQ(b.get("FPS"), "");
    EXPECT_EQ(b.get("Notes"), "final");
}

TEST(SceneTakeScriptLines, WordsOfAnyLengthAreReadWithoutRecursion) {
    // A report's text of one 200,000-character word overflowed the stack of a recursive matcher.
    const std::string word(200000, 'x');
    const std::string digits(200000, '7');
    // The long word is tried in the places where a matcher would scan ahead: alone, as the scene,
    // as the take, after MOS, and around the clip in the notes. The third line is the one accepted
    // as a take, and C012 completes it. The fifth has a roll of 200,000 digits and is refused, so
    // C013 finds no pending take.
    const Strings lines = {
        word,
        "  " + word + " 1 A001 x",  // no digit in the scene: not a take
        "  12 " + word + " A001 " + digits + " FPS MOS " + word,
        "  Notas " + word + " C012 " + word,
        "  13 1 A" + digits + " x",  // the roll has too many digits
        "  Notas C013",
    };
    const RowMap rows = parse_script_lines(lines);
    Strings keys;
    for (const auto& [k, v] : rows) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"A_0001C012", "A001C012", "A001_C012"}));
    const TextRow& a = rows.at("A001C012");
    EXPECT_EQ(a.get("Scene"), "12");
    // The rate stays text from start to end; turning it into a number would overflow here.
    EXPECT_EQ(a.get("FPS"), digits);
    EXPECT_EQ(a.get("MOS"), "1");
    EXPECT_EQ(a.get("Notes"), word);
}

TEST(SceneTakeScriptLines, NothingToRead) {
    EXPECT_TRUE(parse_script_lines({}).empty());
    // The notes line comes before any take, so it is ignored and does not wait for one.
    EXPECT_TRUE(parse_script_lines({"Notas C001", "12 1 A001"}).empty());  // the roll needs a blank after it
}

// The WAV for a clip is chosen in steps: the pre-check's pair first, then the audio of a partial
// match, then the WAV that overlaps it most. The data is laid out so that a later step would give
// a different answer for the first two clips.
TEST(SceneTakeGather, WavOfPairPartialOrOverlap) {
    const std::vector<ClipInfo> clips = {
        {.name = "A_0001C001_x", .start = 100, .frames = 50},
        {.name = "A_0001C002_x", .start = 200, .frames = 50},
        {.name = "A_0001C003_x", .start = 300, .frames = 50},
        {.name = "B_0001C004_x", .start = 1000, .frames = 10},
        {.name = "A_0001C005_x", .start = 400, .frames = 100, .fps = 48},
    };
    // The first clip matches T1 exactly in time, and the second is covered by T7 for 40 frames but
    // by T4 for just 10. Choosing by overlap would therefore give scenes 1 and 7, where the pair
    // and the partial entry give 2 and 4.
    const std::vector<WavInfo> wavs = {
        {.name = "T1.WAV", .start = 100, .frames = 50, .scene = "1", .take = "1"},
        {.name = "T2.WAV", .start = 5000, .frames = 50, .scene = "2", .take = "2 MOS"},
        {.name = "T3.WAV", .start = 190, .frames = 30, .scene = "3", .take = "3"},
        {.name = "T4.WAV", .start = 230, .frames = 10, .scene = "4", .take = "4"},
        {.name = "T5.WAV", .start = 310, .frames = 10},
        {.name = "T6.WAV", .start = 205, .frames = 5, .scene = "6", .take = "6"},
        {.name = "T7.WAV", .start = 210, .frames = 40, .scene = "7", .take = "7"},
    };
    precheck::Precheck p;
    // The day's rate, to which the start and length of the 48 fps clip are converted before
    // overlaps are measured.
    p.fps = 24;
    p.pairs = {{.clip = "A_0001C001_x", .wav = "T2.WAV"}};
    // The second entry is not an object and must be skipped, not treated as an error.
    p.partial = {Json{{"clip", "A_0001C002_x"}, {"audio", "T4.WAV"}, {"missing_frames", 3}}, Json("junk")};
    RowMap camera;
    // The rows are keyed by roll and clip number without the _x ending, so the lookup has to match
    // on the front part of the clip's name.
    camera.set("A_0001C003", TextRow{{"Scene", "30"}, {"Take", "FALSO"}, {"MOS", ""}, {"FalseStart", "1"}});
    camera.set("B_0001C004", TextRow{{"Scene", ""}, {"Take", ""}});
    RowMap script;
    // Scene and take are empty, but the false start mark alone makes the row worth keeping. The
    // camera row for the fourth clip has no such mark and is dropped.
    script.set("A_0001C003", TextRow{{"Scene", ""}, {"Take", ""}, {"FalseStart", "1"}, {"FPS", "24"}});

    const auto s = gather_sources(clips, wavs, p, camera, script);
    // There is one entry per clip in the order given, including the fourth, for which no source is
    // found. The indexes below rely on this.
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].ixml->scene, "2");
    EXPECT_EQ(s[0].ixml->take, "02");
    // The take cell of T2 reads 2 MOS: the digits become the take and the word sets the flag.
    EXPECT_TRUE(s[0].ixml->mos);
    EXPECT_EQ(s[1].ixml->scene, "4");
    EXPECT_FALSE(s[2].ixml);  // the WAV over it has neither scene nor take
    EXPECT_EQ(s[2].camera->scene, "30");
    EXPECT_EQ(s[2].camera->take, "");
    EXPECT_TRUE(s[2].camera->false_start);
    ASSERT_TRUE(s[2].script);
    EXPECT_TRUE(s[2].script->false_start);
    EXPECT_EQ(s[2].script->fps, "24");
    EXPECT_FALSE(s[3].ixml);
    EXPECT_FALSE(s[3].camera);  // a row without scene or take
    // 100 frames at 48 are 50 of the day's 24 from frame 200 of the day: T7 overlaps it most,
    // T3 less; counted at its own rate it would lie beyond every WAV.
    EXPECT_EQ(s[4].ixml->scene, "7");
    // None of the inputs carries a slate reading, so that source stays unset after gathering.
    EXPECT_FALSE(s[4].slate);
}

}  // namespace

}  // namespace qz::node::scene_take
