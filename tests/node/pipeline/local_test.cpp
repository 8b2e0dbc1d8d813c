// The local run registry and the saved scene picks on real files: merging, probing, writers in
// one process that do not lose each other's entries, and broken files set aside.

#include "qz_dailies_node/pipeline/local.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace qz::node::local {
namespace {

namespace fs = std::filesystem;

fs::file_time_type mtime(const fs::path& p) {
    return fs::last_write_time(p);
}

// Three calls write the same key: a start, its finish, then a second run. Fields named in a later
// call overwrite, and fields it leaves out stay. So ok ends as false from the third call, while
// delivered, set only in the second, is still true.
TEST(Registry, RecordMergesFieldsAndKeepsDelivered) {
    test::TempDir tmp;
    const fs::path work = tmp / "work";  // created by the first record
    record_run(work, "p1/DAY03",
               {{"day", "DAY03"},
                {"day_dir", "/x"},
                {"started_at", "2026-10-01T10:00:00+00:00"},
                {"finished_at", nullptr},
                {"ok", nullptr},
                {"resume", false}});
    record_run(work, "p1/DAY03", {{"finished_at", "2026-10-01T11:00:00+00:00"}, {"ok", true}, {"delivered", true}});
    record_run(work, "p1/DAY03",
               {{"started_at", "2026-10-02T09:00:00+00:00"},
                {"finished_at", "2026-10-02T09:30:00+00:00"},
                {"ok", false},
                {"resume", true}});
    const Json runs = load_runs(work);
    const Json& e = runs["p1/DAY03"];
    EXPECT_EQ(e["delivered"], true);
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["day"], "DAY03");
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // A field keeps the place it had when first written, even after its value changes. delivered
    // comes last because only the second call brought it in, after resume was already there.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"day", "day_dir", "started_at", "finished_at", "ok", "resume", "delivered"}));
    const std::string text = base::read_file(runs_path(work));
    // Pins the layout on disk: two spaces for each level and fields in insertion order, with day
    // first.
    EXPECT_NE(text.find("\n  \"p1/DAY03\": {\n    \"day\""), std::string::npos);
    // The .tmp sibling must be gone once a record has succeeded.
    EXPECT_FALSE(fs::exists(runs_path(work).string() + ".tmp"));
}

// load_runs is the lenient reader: whatever it cannot use gives an empty object and no exception.
// probe_runs, tested further down, refuses the same kinds of content with an error.
TEST(Registry, LoadOfMissingOrBrokenFilesIsEmpty) {
    test::TempDir work;
    EXPECT_EQ(load_runs(work.path()), Json::object());
    // One body is cut short, two are valid JSON of the wrong kind, and the last is a file of no
    // bytes. They take different ways through the parser but must end in the same empty object.
    for (const std::string body : {"{", "[1, 2]", "\"text\"", ""}) {
        SCOPED_TRACE(body);
        test::write_file(work / "local_runs.json", body);
        EXPECT_EQ(load_runs(work.path()), Json::object());
    }
    // A FIFO or an endless device in the registry's place reads as none, without waiting.
    fs::remove(work / "local_runs.json");
    // A plain open for reading on a FIFO with no writer blocks, so a loader that simply opened the
    // path would hang here. ASSERT is used because, without the FIFO, the next check would only
    // repeat the missing file case.
    ASSERT_EQ(::mkfifo((work / "local_runs.json").c_str(), 0600), 0);
    EXPECT_EQ(load_runs(work.path()), Json::object());
    fs::remove(work / "local_runs.json");
    // /dev/zero never reaches end of file, so reading until the end would not return.
    fs::create_symlink("/dev/zero", work / "local_runs.json");
    EXPECT_EQ(load_runs(work.path()), Json::object());
}

// A probe joins two sources: the fields saved in the registry and what is found on disk under the
// entry's day_dir. Three media files and one text file sit below out/, so renders must be 3, and
// registered.json beside out/ turns registered on.
TEST(Registry, ProbeEntries) {
    test::TempDir work;
    const fs::path day = work / "P/DAY01";
    test::write_file(day / "out/X/DAY 01/EDITORIAL/a.MOV", "x");
    test::write_file(day / "out/X/DAY 01/REVIEW/deep/.b.mp4", "x");
    test::write_file(day / "out/X/DAY 01/REVIEW/c.mXf", "x");
    test::write_file(day / "out/X/notes.txt", "x");
    test::write_file(day / "registered.json", "{}");
    record_run(work.path(), "p1/DAY01",
               {{"day", "DAY01"},
                {"day_dir", day.string()},
                {"offloads", {"/media/a"}},
                {"started_at", "2026-10-01T10:00:00+00:00"},
                {"finished_at", "2026-10-01T11:00:00+00:00"},
                {"ok", false}});
    // This entry has neither day nor day_dir. It is finished and ok, which is the combination that
    // gives unfinished as false below.
    record_run(work.path(), "p10/DAY01",
               {{"finished_at", "2026-10-01T11:00:00+00:00"}, {"ok", true}, {"delivered", true}});
    // Recorded last on purpose, after p10/DAY01, so that the order of the full probe can be told
    // apart from a sorted one.
    record_run(work.path(), "p1/DAY02", {{"started_at", "2026-10-03T10:00:00+00:00"}, {"finished_at", nullptr}});

    const Json mine = probe_runs(work.path(), "p1");
    ASSERT_EQ(mine.size(), 2u);  // p10 begins with p1 but is another project
    const Json& first = mine[0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // The order of the fields is part of the result. day_dir is read but not passed on.
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "project_id", "day", "offloads", "started_at", "finished_at", "ok",
                                              "unfinished", "delivered", "renders", "registered"}));
    EXPECT_EQ(first["key"], "p1/DAY01");
    EXPECT_EQ(first["project_id"], "p1");
    EXPECT_EQ(first["unfinished"], true);  // finished, but not ok
    EXPECT_EQ(first["renders"], 3);        // any case, any depth, hidden names included
    EXPECT_EQ(first["registered"], true);
    EXPECT_EQ(first["offloads"], Json({"/media/a"}));
    // The entry never had a delivered field, and an absent one is reported as false.
    EXPECT_EQ(first["delivered"], false);
    const Json& open = mine[1];
    EXPECT_EQ(open["day"], "DAY02");  // from the key
    EXPECT_EQ(open["unfinished"], true);
    EXPECT_EQ(open["ok"], nullptr);
    // Absent fields get an empty value of their own type, so a reader of the probe finds a list
    // here and not null. Without a day_dir there is no folder to look in, hence 0 renders and not
    // registered.
    EXPECT_EQ(open["offloads"], Json::array());
    EXPECT_EQ(open["renders"], 0);
    EXPECT_EQ(open["registered"], false);

    const Json all = probe_runs(work.path());
    ASSERT_EQ(all.size(), 3u);
    // Entries come in the order they were recorded. Sorted by key, p1/DAY02 would stand here,
    // since '/' sorts before '0'.
    EXPECT_EQ(all[1]["key"], "p10/DAY01");
    EXPECT_EQ(all[1]["unfinished"], false);
    EXPECT_EQ(all[1]["delivered"], true);
}

// A missing registry is a normal state and gives an empty list, but one that exists and cannot be
// used must throw, so that damage is not taken for having no runs.
TEST(Registry, AProbeOfARegistryItCannotReadSaysSo) {
    test::TempDir work;
    const std::string file = runs_path(work.path()).string();
    EXPECT_EQ(probe_runs(work.path()), Json::array()) << "no registry is no runs";
    std::string deep;
    // 300 open brackets pass the limit of 256 levels. They are never closed either, yet the error
    // must be about the depth, which is met first.
    for (int i = 0; i < 300; ++i) deep += "[";
    struct Row {
        std::string name;
        std::string body;
        std::string error;
    };
    // The first three rows fail on the file as a whole, and their message starts with the registry
    // being unreadable. The others parse well but hold one bad entry, and there the message names
    // the key and, where one is at fault, the field.
    const std::vector<Row> rows = {
        {"a list", "[1, 2]", "registro de ejecuciones ilegible: " + file + ": no es un objeto JSON"},
        {"garbage", "\xff\xfe garbage",
         "registro de ejecuciones ilegible: " + file + ": invalid JSON at line 1, column 2: bytes that are not UTF-8"},
        {"nested past the limit", deep,
         "registro de ejecuciones ilegible: " + file + ": invalid JSON: nested deeper than 256 levels"},
        {"an entry that is no object", R"({"p1/DAY01": 5})",
         file + ": la ejecución 'p1/DAY01' no es válida: no es un objeto"},
        {"ok as a text", R"({"p1/DAY01": {"ok": "yes"}})",
         file + ": la ejecución 'p1/DAY01' no es válida: 'ok' no es true, false ni null"},
        {"a day that is a number", R"({"p1/DAY01": {"day": 5}})",
         file + ": la ejecución 'p1/DAY01' no es válida: 'day' no es un texto"},
        {"a day folder with a NUL", R"({"p1/DAY01": {"day_dir": "/tmp/a\u0000/b"}})",
         file + ": la ejecución 'p1/DAY01' no es válida: 'day_dir' no es una ruta"},
        {"offloads of numbers", R"({"p1/DAY01": {"offloads": [1]}})",
         file + ": la ejecución 'p1/DAY01' no es válida: 'offloads' no es una lista de rutas"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::write_file(work / "local_runs.json", row.body);
        // Both the exception type and the complete message must match.
        EXPECT_THAT([&] { probe_runs(work.path()); }, ::testing::ThrowsMessage<base::Error>(row.error));
    }
    // An entry of another project is not looked at.
    test::write_file(work / "local_runs.json", R"({"p2/DAY01": {"ok": "yes"}, "p1/DAY01": {"ok": true}})");
    EXPECT_EQ(probe_runs(work.path(), "p1").size(), 1u);
}

TEST(ScenePicks, MergeReadsWritesOnlyOnChange) {
    test::TempDir work;
    const fs::path day = work / "P/DAY01";
    const fs::path file = day / "scene_picks.json";
    EXPECT_EQ(merge_scene_picks(day, nullptr), Json::object());
    EXPECT_FALSE(fs::exists(day));  // null picks only read

    // B002 is given before A001 so that the sorting in the file can be seen. The entry whose value
    // is plain text is dropped without an error, which leaves 2 of the 3.
    const Json picks = {{"B002", {{"scene", "12"}, {"take", "3"}, {"mos", false}}},
                        {"A001", {{"scene", "12ª"}, {"take", "FALSO"}, {"mos", true}}},
                        {"bad", "not an object"}};
    Json merged = merge_scene_picks(day, picks);
    EXPECT_EQ(merged.size(), 2u);
    EXPECT_FALSE(merged.contains("bad"));
    const std::string text = base::read_file(file);
    EXPECT_LT(text.find("A001"), text.find("B002"));  // keys sorted in the file
    EXPECT_NE(text.find("12ª"), std::string::npos);   // non-ASCII as it is

    // The same picks again: nothing written.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The file was dated an hour back, so a rewrite would show even where timestamps are coarse.
    // The time is read back from disk because the file system may round what was set.
    const auto before = mtime(file);
    merge_scene_picks(day, picks);
    EXPECT_EQ(mtime(file), before);

    // A new decision replaces a clip whole; saved clips first in file order, then new ones.
    merged = merge_scene_picks(day, {{"C003", {{"scene", "1"}, {"take", "1"}}}, {"A001", {{"scene", "13"}}}});
    std::vector<std::string> order;
    for (auto it = merged.begin(); it != merged.end(); ++it) order.push_back(it.key());
    // C003 came first in the call, but A001 was already saved and keeps its place. Only clips that
    // are new go to the end.
    EXPECT_EQ(order, (std::vector<std::string>{"A001", "B002", "C003"}));
    // take and mos of the earlier A001 are gone: a clip is replaced as a unit, not merged field by
    // field as record_run does with a run.
    EXPECT_EQ(merged["A001"], Json({{"scene", "13"}}));
}

// The picks are found in two steps: the registry entry for project and day gives day_dir, and
// scene_picks.json is read from there. The test adds one link at a time, and a missing link gives
// an empty object.
TEST(ScenePicks, SavedThroughTheRegistry) {
    test::TempDir work;
    const fs::path day = work / "P/DAY01";
    EXPECT_EQ(saved_scene_picks(work.path(), "p1", "DAY01"), Json::object());
    record_run(work.path(), "p1/DAY01", {{"day", "DAY01"}});
    EXPECT_EQ(saved_scene_picks(work.path(), "p1", "DAY01"), Json::object());  // no day_dir
    record_run(work.path(), "p1/DAY01", {{"day_dir", day.string()}});
    merge_scene_picks(day, {{"A001", {{"scene", "1"}, {"take", "2"}, {"mos", false}}}});
    EXPECT_EQ(saved_scene_picks(work.path(), "p1", "DAY01")["A001"]["take"], "2");
    EXPECT_EQ(saved_scene_picks(work.path(), "", "DAY01"), Json::object());
    EXPECT_EQ(saved_scene_picks(work.path(), "p1", ""), Json::object());
}

// Each call reads a whole file, adds one entry and writes it back. If two calls overlapped, the
// later write would drop the other's entry, so the final counts show whether the writers take
// turns. Picks and registry are exercised at the same time.
TEST(ScenePicks, TwoThreadsMergingDifferentClipsKeepBoth) {
    test::TempDir work;
    const fs::path day = work / "D";
    {
        // The inner scope matters: jthread joins in its destructor, so all the writers have ended
        // before the counts below are read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 2; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i)
                    merge_scene_picks(day, {{"T" + std::to_string(t) + "_" + std::to_string(i), {{"scene", "1"}}}});
            });
        for (int t = 0; t < 2; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i)
                    record_run(work.path(), "p" + std::to_string(t) + "/DAY" + std::to_string(i), {{"ok", true}});
            });
    }
    // Two threads with 50 distinct clips each make 100. Passing null only reads, so the check
    // itself adds nothing.
    EXPECT_EQ(merge_scene_picks(day, nullptr).size(), 100u);
    EXPECT_EQ(load_runs(work.path()).size(), 100u);
}

TEST(BrokenFiles, SetAsideBeforeTheFreshWrite) {
    test::TempDir work;
    const fs::path runs = runs_path(work.path());
    test::write_file(runs, "{\"p1/DAY01\": {\"ok\": tr");
    // A .broken file left from an earlier time must give way to the newly broken one.
    test::write_file(runs.string() + ".broken", "older");
    record_run(work.path(), "p1/DAY02", {{"ok", true}});
    EXPECT_EQ(base::read_file(runs.string() + ".broken"), "{\"p1/DAY01\": {\"ok\": tr");
    // Nothing is rescued from the cut file: DAY01 is absent from the fresh registry and survives
    // only as text in the .broken copy.
    EXPECT_EQ(load_runs(work.path()), Json({{"p1/DAY02", {{"ok", true}}}}));

    const fs::path picks = work / "D/scene_picks.json";
    // Valid JSON of the wrong kind counts as broken too, so a list is set aside just like a cut
    // file.
    test::write_file(picks, "[\"not\", \"an object\"]");
    merge_scene_picks(picks.parent_path(), {{"A001", {{"scene", "1"}}}});
    EXPECT_EQ(base::read_file(picks.string() + ".broken"), "[\"not\", \"an object\"]");
    EXPECT_EQ(base::read_json_file(picks), Json({{"A001", {{"scene", "1"}}}}));

    // A sound file is never set aside.
    record_run(work.path(), "p1/DAY03", {{"ok", false}});
    EXPECT_EQ(base::read_file(runs.string() + ".broken"), "{\"p1/DAY01\": {\"ok\": tr");
}

// The fields must be a JSON object; a list is refused with an error.
TEST(Registry, RefusedFields) {
    test::TempDir work;
    EXPECT_THROW(record_run(work.path(), "p1/DAY01", Json::array()), base::Error);
}

}  // namespace
}  // namespace qz::node::local
