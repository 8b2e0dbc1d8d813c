// Local mode's building blocks on real folders and the Varnex stand-in: verification modes,
// cards linked from shuttle disks, the registration check and the day close, registered.json and
// the resume rules, and the background check's threads.

#include "qz_dailies_node/pipeline/local.hpp"

#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qz::node::local {

using settings::verify_mode_named;
using settings::VerifyMode;
namespace {

namespace fs = std::filesystem;
using standin::varnex::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using day_run::DayRun;
using settings::NodeConfig;

// Linux lists one entry per live thread of the process under /proc/self/task, so the count
// includes the calling thread and whatever else runs. Compare it with an earlier count rather than
// with a fixed number.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Pins the rule that a resumed run may never end up with weaker proof than the mode asked for. An
// earlier registration is reused only when what it proved covers the new mode, or when a
// background check can still supply the rest.
TEST(ResumePlan, KeepsTheVerificationAskedFor) {
    // reuse means the earlier registration stands without the cards being read first;
    // deferred_again means it stands only together with a new background check.
    struct Row {
        std::string name;
        std::optional<Json> registered;
        std::string mode;
        bool reuse, deferred_again;
    };
    const Json full = {{"verify_mode", "full"}, {"deferred_ok", false}};
    const Json trusted = {{"verify_mode", "trust"}, {"deferred_ok", false}};
    // The state between registering and the end of the background check: a run that stops there
    // leaves deferred_ok false, so nothing has been proved yet. Compare proved, which differs in
    // that flag alone.
    const Json cut_off = {{"verify_mode", "deferred"}, {"deferred_ok", false}};
    const Json proved = {{"verify_mode", "deferred"}, {"deferred_ok", true}};
    // Has neither verify_mode nor deferred_ok. Missing keys have to count as no proof, so a full
    // run reads the cards again instead of failing on the lookup.
    const Json old_file = {{"at", "2026-01-01T00:00:00+00:00"}};
    // Full accepts just two proofs: an earlier full run, or a deferred one with deferred_ok true.
    // Deferred reuses each registration listed with it, but asks for a new check over trusted and
    // cut_off. Trust takes even a cut-off run as it is.
    const std::vector<Row> rows = {
        {"nothing registered", std::nullopt, "full", false, false},
        {"full over full", full, "full", true, false},
        {"full over trust reads the cards", trusted, "full", false, false},
        {"full over a cut-off deferred run reads the cards", cut_off, "full", false, false},
        {"full over a proved deferred run", proved, "full", true, false},
        {"full over a file without mode", old_file, "full", false, false},
        {"deferred over a cut-off deferred run checks again", cut_off, "deferred", true, true},
        {"deferred over trust checks again", trusted, "deferred", true, true},
        {"deferred over full", full, "deferred", true, false},
        {"deferred over a proved run", proved, "deferred", true, false},
        {"trust over anything", cut_off, "trust", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ResumePlan plan = resume_plan(row.registered, verify_mode_named(row.mode).value());
        EXPECT_EQ(plan.reuse, row.reuse);
        EXPECT_EQ(plan.deferred_again, row.deferred_again);
    }
}

TEST(Registered, WrittenAndReadForTheSameDisksOnly) {
    test::TempDir tmp;
    fetch::CardCheck check;
    check.card = "A001";
    check.files = check.verified = 2;
    // Written as B, A and read back below as A, B: the disks are compared as a set, so the order
    // in which they are given must not invalidate a registration.
    write_registered(tmp.path(), {"/Volumes/B", "/Volumes/A"}, {check}, VerifyMode::deferred, false);
    const auto read = read_registered(tmp.path(), {"/Volumes/A", "/Volumes/B"});
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["cards"][0]["card"], "A001");
    EXPECT_EQ((*read)["verify_mode"], "deferred");
    EXPECT_EQ((*read)["deferred_ok"], false);
    // One disk fewer is another set. Reusing the file here would carry over cards from a disk that
    // is no longer part of the run.
    EXPECT_FALSE(read_registered(tmp.path(), {"/Volumes/A"}));
    // Text cut off after the first brace, a list where an object belongs, and offloads as a string
    // instead of a list. Each has to read as nothing registered; an exception would break a resume
    // because of one damaged file.
    for (const std::string body : {"{", "[1]", R"({"offloads": "/Volumes/A"})"}) {
        SCOPED_TRACE(body);
        test::write_file(tmp / "registered.json", body);
        EXPECT_FALSE(read_registered(tmp.path(), {"/Volumes/A"}));
    }
}

// --- link_day ---------------------------------------------------------------------------------

class Disks : public ::testing::Test {
protected:
    // The messages expected below are the Spanish texts, so the language is set before each test.
    // Fixtures that derive from this one must call this SetUp from their own.
    void SetUp() override { i18n::set_language("es"); }
    test::TempDir tmp;
    test::CapturedLog log;
    fs::path volumes() const { return tmp / "Volumes"; }
    // Film and DAY01 are the project and day that the Deferred fixture puts in its configuration,
    // with work_dir at tmp/work. Change them together, or links and run files end up in different
    // folders.
    fs::path ocf() const { return tmp / "work" / "Film" / "DAY01" / "OCF"; }
};

// The first disk that holds a card wins, and a later copy is only noted as a duplicate. Every
// shuttle disk also brings a card SND01, which is why it shows up without being named in the
// calls.
TEST_F(Disks, LinksTheFirstDisksCardAndCopiesMaterialsOnce) {
    const auto a = test::make_shuttle_disk(volumes(), "SHUTTLE_A", "DAY01", {"A001", "B001"});
    const auto b = test::make_shuttle_disk(volumes(), "SHUTTLE_B", "DAY01", {"A001", "C001"});
    fs::create_directories(ocf());
    // The target does not exist, so this link dangles. link_day must still see it and replace it,
    // as a check that follows links would take the name for free and then fail to create the new
    // one.
    fs::create_directory_symlink(tmp / "old", ocf() / "C001");  // a link of an earlier run
    // The third path is another spelling of a.day. Paths have to be normalised before they are
    // compared: otherwise the first disk would count twice and B001 would appear among the
    // duplicates.
    const LinkResult got = link_day({a.day, b.day, a.day / "." / ".." / "DAY01"}, ocf(), log.sink());
    // Cards come in disk order: the three of SHUTTLE_A first, then C001 as the only new one of
    // SHUTTLE_B.
    EXPECT_EQ(got.cards, (std::vector<std::string>{"A001", "B001", "SND01", "C001"}));
    EXPECT_EQ(got.duplicates, (std::vector<std::string>{"A001", "SND01"}));
    EXPECT_EQ(got.sources.at("A001"), a.day.string());
    EXPECT_EQ(got.sources.at("C001"), b.day.string());
    EXPECT_EQ(got.offloads, (std::vector<std::string>{a.day.string(), b.day.string()}));
    EXPECT_EQ(got.materials, a.materials);
    // read_symlink gives the stored target without resolving it, so this proves which disk the
    // link points to and not merely that a card is there.
    EXPECT_EQ(fs::read_symlink(ocf() / "A001"), a.day / "A001");
    EXPECT_EQ(fs::read_symlink(ocf() / "C001"), b.day / "C001");
    // Materials are real copies and not links like the cards, so they stay readable once the disk
    // is gone.
    EXPECT_TRUE(fs::is_regular_file(ocf() / "_materiales" / "luts" / "show.cube"));
    // Names beginning with ._ are the companion files macOS leaves on foreign file systems. They
    // must not arrive among the materials.
    EXPECT_FALSE(fs::exists(ocf() / "_materiales" / "luts" / "._show.cube"));
    EXPECT_TRUE(log.contains("  tarjeta A001 repetida en " + b.day.string() + "; se usa la de " + a.day.string()));
    // Two disks although three paths were passed, and four cards although the disks hold six: the
    // repeated A001 and SND01 are not counted.
    EXPECT_TRUE(log.contains("  4 tarjeta(s) enlazadas de 2 discos, 3 material(es) copiados"));
    EXPECT_EQ(got.as_dict()["sources"].begin().key(), "A001");
}

// These cases stop link_day with an error instead of adding to LinkResult::problems, because going
// on would lose footage or leave open which card a name stands for.
TEST_F(Disks, RefusesWhatWouldMixOrReplaceACard) {
    struct Row {
        std::string name;
        // The disk is built when its row runs and not when the table is filled, because the loop
        // empties OCF first and the first row puts a folder there.
        std::function<fs::path()> make;  // gives the disk
        std::function<std::string(const fs::path& disk)> error;
    };
    const std::vector<Row> rows = {
        {"a real folder at OCF/<card> is never deleted",
         [&] {
             // A link in OCF can be replaced at no loss, but a real folder may hold the only copy
             // of an import. The loop reads this file again after the refusal.
             test::write_file(ocf() / "A001" / "A001C001.mov", "imported before");
             return test::make_shuttle_disk(volumes(), "S1", "DAY01", {"A001"}).day;
         },
         [](const fs::path&) {
             return std::string("OCF/A001 ya existe y no es un enlace: muévelo o usa otra carpeta de trabajo");
         }},
        {"two cards of one name on one disk",
         [&] {
             const auto d = test::make_shuttle_disk(volumes(), "S2", "DAY01", {"A001"});
             // Cards are also found in subfolders of the day, so one disk can hold a name twice.
             // Unlike a repeat on a second disk, there is no first disk to prefer, and the error
             // names both paths.
             test::make_small_card(d.day / "more", "A001");
             return d.day;
         },
         [](const fs::path& d) {
             return "tarjeta A001: repetida en " + (d / "A001").string() + " y " + (d / "more" / "A001").string();
         }},
        {"a card name beginning with _",
         [&] {
             const auto d = test::make_shuttle_disk(volumes(), "S3", "DAY01", {"A001"});
             // Refusing a leading underscore also keeps card links from ever colliding with
             // OCF/_materiales, which lies beside them.
             test::make_small_card(d.day, "_old");
             return d.day;
         },
         [](const fs::path&) { return std::string("tarjeta _old: nombre no válido"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(ocf());
        const fs::path disk = row.make();
        try {
            link_day({disk}, ocf());
            ADD_FAILURE() << "no error";
        } catch (const base::Error& e) {
            // Only base::Error is caught, so an exception of another type escapes and fails the
            // test. The whole text is compared, as it tells the user which path to move or rename.
            EXPECT_EQ(e.what(), row.error(disk));
        }
        if (row.name.starts_with("a real folder")) {
            EXPECT_EQ(base::read_file(ocf() / "A001" / "A001C001.mov"), "imported before");
        }
    }
}

// Two names that differ only in case are distinct on the disk they come from but one on a
// case-insensitive target, where the second would overwrite or merge into the first. They are kept
// apart whatever the disk at hand does.
TEST_F(Disks, NamesThatAreOneOnACaseInsensitiveDiskAreKeptOutOnEveryDisk) {
    const fs::path a = volumes() / "SHUTTLE_A" / "DAY01";
    const fs::path b = volumes() / "SHUTTLE_B" / "DAY01";
    test::make_card(a, "A001", {{"C001.mov", "first card\n"}});
    // Clips/C001.mov and clips/C001.mov clash within one card. The card is still linked, and both
    // files are named as problems, since neither has a better claim to the name. This setup needs
    // a case-sensitive temporary folder.
    test::make_card(a, "B001", {{"Clips/C001.mov", "one clip\n"}, {"clips/C001.mov", "another clip\n"}});
    test::write_aged(a / "luts" / "show.cube", "LUT_3D_SIZE 2\n");
    test::make_card(b, "a001", {{"C001.mov", "second card\n"}});
    test::write_aged(b / "LUTS" / "show.cube", "LUT_3D_SIZE 3\n");
    const LinkResult got = link_day({a, b}, ocf(), log.sink());
    EXPECT_EQ(got.cards, (std::vector<std::string>{"A001", "B001"}));
    // symlink_status looks at the link itself. Plain exists would follow it and miss a dangling
    // a001 left in OCF.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ocf() / "a001")));
    const std::string twin = " en un disco que no distingue mayúsculas; no se mezclan";
    // The order is part of the expectation: both files of B001, then the second disk's card, then
    // its material. Each message names the full path that is left out and what it clashes with.
    EXPECT_EQ(got.problems,
              (std::vector<std::string>{(a / "B001" / "Clips/C001.mov").string() + ": choca con clips/C001.mov" + twin,
                                        (a / "B001" / "clips/C001.mov").string() + ": choca con Clips/C001.mov" + twin,
                                        "tarjeta a001: " + (b / "a001").string() + " y " + (a / "A001").string() +
                                            " son una sola carpeta" + twin,
                                        (b / "LUTS" / "show.cube").string() + ": choca con luts/show.cube" + twin}));
    // The LUT of the first disk stays. Had LUTS/show.cube been copied over it on a
    // case-insensitive disk, the size here would be 3.
    EXPECT_EQ(base::read_file(ocf() / "_materiales" / "luts" / "show.cube"), "LUT_3D_SIZE 2\n");
}

// Whatever cannot be taken is named in problems while the rest of the day is still linked. In
// every row two cards come through, so one bad entry costs neither the run nor its sound
// neighbours.
TEST_F(Disks, WhatOfTheDisksCannotBeReadIsNamed) {
    struct Row {
        std::string name;
        std::function<std::vector<fs::path>()> make;  // gives the disks
        //! Run where folder permissions hold (root reads everything).
        bool without_privileges;
        std::function<std::vector<std::string>()> problems;
    };
    // Shared by the first row, which takes its permissions away, and by the loop, which gives them
    // back after each row.
    const fs::path sound = volumes() / "S1" / "DAY01" / "SOUND";
    const std::vector<Row> rows = {
        {"a folder of the day that cannot be listed",
         [&] {
             const auto d = test::make_shuttle_disk(volumes(), "S1", "DAY01", {"A001"});
             test::write_aged(sound / "take1.wav", "RIFF take");
             test::open_to_all(tmp.path(), d.day / "A001");
             fs::create_directories(tmp / "work");
             // link_day runs without privileges in this row and has to create Film/DAY01/OCF below
             // work, so that folder must be writable for everyone.
             fs::permissions(tmp / "work", fs::perms::all);
             // Comes last, after the take has been written: from here on an ordinary user can
             // neither list nor enter the folder.
             fs::permissions(sound, fs::perms::none);
             return std::vector<fs::path>{d.day};
         },
         true,
         [&] {
             return std::vector<std::string>{sound.string() + ": no se puede leer (Permission denied); no se copia"};
         }},
        {"a disk gone after its cards were found",
         [&] {
             const auto d = test::make_shuttle_disk(volumes(), "S2", "DAY01", {"A001"});
             // GONE is never created, which looks to link_day like a disk unplugged after the
             // scan. S2 must still be linked in full.
             return std::vector<fs::path>{d.day, volumes() / "GONE" / "DAY01"};
         },
         false,
         [&] {
             return std::vector<std::string>{(volumes() / "GONE" / "DAY01").string() +
                                             ": no se puede leer (No such file or directory); no se copia"};
         }},
        {"what of a card lies beyond its MHL and cannot be taken, as the import names it",
         [&] {
             const auto d = test::make_shuttle_disk(volumes(), "S4", "DAY01", {"A001"});
             // The byte f1 followed by a dot is not valid UTF-8, so the name cannot go into JSON
             // as it stands. The message shows the byte as the four characters \xf1 instead.
             test::write_aged(d.day / "A001" / "TOMA_\xf1.mov", "extra");
             test::write_aged(tmp / "elsewhere" / "far.mov", "far");
             fs::create_symlink(tmp / "elsewhere" / "far.mov", d.day / "A001" / "far.mov");
             // Resolved from inside A001, the target is S4, the parent of the day. Following it
             // would lead back into the same card without end, and the expected list has no entry
             // for it.
             fs::create_directory_symlink("../..", d.day / "A001" / "up");  // over the day: passed over
             // Opening a pipe for reading blocks until somebody writes to it, so the scan has to
             // tell it by its file type and not by trying to read it.
             EXPECT_EQ(::mkfifo((d.day / "A001" / "pipe.mov").c_str(), 0600), 0);
             return std::vector<fs::path>{d.day};
         },
         false,
         [&] {
             const fs::path card = volumes() / "S4" / "DAY01" / "A001";
             return std::vector<std::string>{card.string() + "/TOMA_\\xf1.mov: nombre que no es UTF-8; no se copia",
                                             card.string() + "/far.mov: es un enlace; no se copia",
                                             card.string() + "/pipe.mov: no es un archivo regular; no se copia"};
         }},
        {"a card of one name with other files on a second disk",
         [&] {
             const auto a = test::make_shuttle_disk(volumes(), "S5", "DAY01", {"A001"});
             const auto b = test::make_shuttle_disk(volumes(), "S6", "DAY01", {"A001"});
             // The second A001 is neither merged nor counted: the result is A001 from S5 plus
             // SND01, and the problem names the S6 copy first as the one left out.
             return std::vector<fs::path>{a.day, b.day};
         },
         false,
         [&] {
             return std::vector<std::string>{"tarjeta A001: " + (volumes() / "S6" / "DAY01" / "A001").string() +
                                             " tiene otros archivos que " +
                                             (volumes() / "S5" / "DAY01" / "A001").string() + "; no se mezclan"};
         }},
        {"sound rolls named with a line end or still being written",
         [&] {
             // A line end in a name would split a log line in two, so the message spells it as a
             // backslash and an n.
             const auto d = test::make_shuttle_disk(volumes(), "S7", "DAY01", {"A001"});
             test::write_aged(d.day / "SOUND" / "snd\nnl.wav", "RIFF take");
             const fs::path wav = test::write_wav(d.day / "SOUND" / "260115_002.wav", {.seconds = 1});
             fs::resize_file(wav, fs::file_size(wav) - 1000);  // the header says more than it holds
             return std::vector<fs::path>{d.day};
         },
         false,
         [&] {
             const fs::path sound_roll = volumes() / "S7" / "DAY01" / "SOUND";
             return std::vector<std::string>{
                 (sound_roll / "260115_002.wav").string() + ": el audio está incompleto o cambiando",
                 sound_roll.string() + "/snd\\nnl.wav: nombre con caracteres de control; no se copia"};
         }},
        {"a card folder and a sound folder that are links",
         [&] {
             const auto d = test::make_shuttle_disk(volumes(), "S3", "DAY01", {"A001"});
             test::make_small_card(tmp / "elsewhere", "C001");
             // The linked C001 would be a valid card at its real place, yet it is not followed and
             // the count stays at two. The same holds for the SOUND folder linked below.
             fs::create_directory_symlink(tmp / "elsewhere" / "C001", d.day / "C001");
             test::write_aged(tmp / "elsewhere" / "SOUND" / "take1.wav", "RIFF take");
             fs::create_directory_symlink(tmp / "elsewhere" / "SOUND", d.day / "SOUND");
             return std::vector<fs::path>{d.day};
         },
         false,
         [&] {
             const fs::path day = volumes() / "S3" / "DAY01";
             return std::vector<std::string>{(day / "C001").string() + ": la tarjeta es un enlace; no se copia",
                                             (day / "SOUND").string() + ": es un enlace; no se copia"};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the links of the row before. The disks stay, which is why each row uses volume
        // names of its own.
        fs::remove_all(tmp / "work");
        const auto disks = row.make();
        // Card count and problems go into one string, so a run with and one without privileges
        // return the same thing and a mismatch shows both at once.
        const auto link = [&] {
            const LinkResult got = link_day(disks, ocf());
            std::string out = fmt::format("{} card(s)\n", got.cards.size());
            for (const auto& p : got.problems) out += p + "\n";
            return out;
        };
        const std::string seen = row.without_privileges ? test::without_privileges(link) : link();
        // Runs before the comparison and after every row: a folder without permissions cannot be
        // emptied, so removing the temporary tree would fail for an ordinary user. In later rows
        // it changes nothing that matters.
        fs::permissions(sound, fs::perms::owner_all, fs::perm_options::replace);
        // A001 and SND01, the two cards each row's disk has to deliver despite its problems.
        std::string want = "2 card(s)\n";
        for (const auto& p : row.problems()) want += p + "\n";
        EXPECT_EQ(seen, want);
    }
}

// --- Registration -----------------------------------------------------------------------------

class Registering : public Disks {
protected:
    void SetUp() override {
        Disks::SetUp();
        server.start();
        cfg.server = server.url();
        cfg.token.set("standin-token");
    }
    standin::varnex::Server server;
    NodeConfig cfg{.project_id = "p1", .day = "DAY01", .recipe_path = std::nullopt, .work_dir = "/tmp"};
    const std::string close_route = "/projects/p1/nimbara/days/DAY01/close";
    const std::string reports_route = "/projects/p1/ingest/reports";
};

TEST_F(Registering, TwoDisksRegisteredAsDiskCardsAndClosed) {
    const auto a = test::make_shuttle_disk(volumes(), "SHUTTLE_A", "DAY01", {"A001"});
    const auto b = test::make_shuttle_disk(volumes(), "SHUTTLE_B", "DAY01", {"B001"});
    const LinkResult linked = link_day({a.day, b.day}, ocf());
    // The hash expectations below rest on full being the default mode. Should the default change,
    // the test stops here instead of failing later on a log line.
    ASSERT_EQ(cfg.verify_mode, VerifyMode::full);  // digests
    const Registration reg =
        register_day(cfg, ocf(), linked.offload, {.note = "wrap", .log = log.sink(), .sources = linked.sources});
    EXPECT_EQ(reg.errors, std::vector<std::string>{});
    EXPECT_EQ(reg.registered, (std::vector<std::string>{"A001", "B001", "SND01"}));
    EXPECT_TRUE(reg.closed);
    EXPECT_EQ(reg.status, "queued");
    // The three cards are split by source disk, and disks are read in parallel.
    EXPECT_TRUE(log.contains("  verificando 3 tarjetas en 2 discos a la vez"));
    EXPECT_TRUE(log.contains("  A001: 2/2 por hash"));
    const auto b001 = server.last_report("p1", "DAY01", "B001");
    ASSERT_TRUE(b001);
    EXPECT_EQ((*b001)["source"], "disk");
    EXPECT_EQ((*b001)["source_dir"], b.day.string());
    EXPECT_EQ((*b001)["manifest"]["format"], "ascmhl");
    // Every present file carries its size, and the MHL's bytes are their sum.
    std::uint64_t sum = 0;
    // The sum is built from the report's own entries, so it ties summary and file list together
    // without fixing the size of the test card.
    for (const auto& f : (*b001)["files"]) {
        ASSERT_TRUE(f["size"].is_number());
        sum += f["size"].get<std::uint64_t>();
        EXPECT_EQ(f["verified_local"], true);
        EXPECT_EQ(f["hash_algo"], "xxh64");
    }
    EXPECT_EQ((*b001)["summary"]["bytes_in_mhl"], sum);
    // The body must hold the note and nothing else, since the whole JSON is compared.
    EXPECT_EQ(server.requests_to("POST", close_route).at(0).json(), Json({{"note", "wrap"}}));
    const Json dict = reg.as_dict();
    // Only the answer of reopen_day carries resumed; a first registration leaves the key out
    // instead of writing false.
    EXPECT_FALSE(dict.contains("resumed"));
    EXPECT_EQ(dict["cards"].size(), 3u);
}

// The day is closed only when every card is sound and every report was accepted. Rows share cfg
// and the disk, and the last one damages a card for good, so their order matters.
TEST_F(Registering, CloseAnswersAndFailures) {
    const auto a = test::make_shuttle_disk(volumes(), "SHUTTLE_A", "DAY01", {"A001"});
    const LinkResult linked = link_day({a.day}, ocf());
    struct Row {
        std::string name;
        std::function<void()> setup;
        std::vector<std::string> errors;
        bool closed;
        std::optional<std::string> status;
        // Number of card reports posted: 2 stands for A001 and SND01.
        std::size_t reports;
        std::string log = {};
    };
    const std::vector<Row> rows = {
        {"409: already registered, reprocessed",
         [&] { server.script("POST", close_route, Reply::detail(409, "already queued")); },
         {},
         true,
         "queued",
         2,
         "  la jornada DAY01 ya estaba registrada en Varnex; se reprocesa"},
        {"200 blocked goes on",
         [&] {
             // Blocked is still an accepted close: closed is true, there is no error, and the
             // status is passed on as the server gave it.
             server.script("POST", close_route, Reply::json(200, {{"status", "blocked"}}));
         },
         {},
         true,
         "blocked",
         2},
        {"other refusal",
         [&] { server.script("POST", close_route, Reply::detail(500, "down")); },
         {"Varnex no cerró la jornada (500): down"},
         false,
         std::nullopt,
         2},
        {"a card report refused keeps the day open",
         [&] { server.script("POST", reports_route, Reply::detail(422, "not a card report")); },
         {"Varnex no registró A001 (422): not a card report"},
         false,
         std::nullopt,
         2},
        {"reporting off sends nothing", [&] { cfg.report_to_varnex = false; }, {}, true, "queued", 0},
        {"a bad card is not sent",
         [&] {
             // Turns reporting back on after the row before. The file is changed on the disk and
             // seen through the link in OCF; A001 fails its check and only SND01 is reported,
             // hence one.
             cfg.report_to_varnex = true;
             test::write_file(a.day / "A001" / "A001C002.mov", "changed size");
         },
         {"tarjeta A001: 1 no coinciden (A001C002.mov), 0 faltan"},
         false,
         std::nullopt,
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both are cleared so that the counts belong to this row alone and an answer scripted but
        // not used cannot reach the next one.
        server.clear_requests();
        server.clear_scripts();
        row.setup();
        test::CapturedLog rlog;
        const Registration reg =
            register_day(cfg, ocf(), linked.offload, {.log = rlog.sink(), .sources = linked.sources});
        EXPECT_EQ(reg.errors, row.errors);
        EXPECT_EQ(reg.closed, row.closed);
        EXPECT_EQ(reg.status, row.status);
        EXPECT_EQ(server.requests_to("POST", reports_route).size(), row.reports);
        if (!row.log.empty()) {
            EXPECT_TRUE(rlog.contains(row.log));
        }
    }
}

// reopen_day asks Varnex to process a day again that an earlier run registered, without sending
// card reports.
TEST_F(Registering, ReopenAnswers) {
    struct Row {
        std::string name;
        std::optional<Reply> reply;
        bool report;
        Json want;
    };
    // The expected status is queued even where the server answers blocked, unlike in register_day,
    // which keeps the server's word. In the 503 row the status key is missing altogether, as the
    // whole object is compared.
    const Json queued = {{"closed", true}, {"status", "queued"}, {"errors", Json::array()}, {"resumed", true}};
    const std::vector<Row> rows = {
        {"200", Reply::json(200, {{"status", "blocked"}}), true, queued},
        {"409", Reply::detail(409, "already"), true, queued},
        {"503",
         Reply::detail(503, "maintenance"),
         true,
         {{"closed", false}, {"errors", {"Varnex no reabrió la jornada (503): maintenance"}}, {"resumed", true}}},
        {"reporting off", std::nullopt, false, queued},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.clear_requests();
        if (row.reply) server.script("POST", close_route, *row.reply);
        cfg.report_to_varnex = row.report;
        EXPECT_EQ(reopen_day(cfg).as_dict(), row.want);
        // With reporting off no request goes out at all, yet the result reads as closed, so a
        // local run can go on.
        EXPECT_EQ(server.requests_to("POST", close_route).size(), row.report ? 1u : 0u);
    }
}

// --- DeferredVerifier -------------------------------------------------------------------------

class Deferred : public Disks {
protected:
    // One disk with A001, A002 and the SND01 it always brings: three cards to check and a single
    // reading thread, which makes the order of the blocks predictable.
    void SetUp() override {
        Disks::SetUp();
        disk = test::make_shuttle_disk(volumes(), "SHUTTLE_A", "DAY01", {"A001", "A002"});
        linked = link_day({disk.day}, ocf());
        cfg.project_name = "Film";
        cfg.work_dir = (tmp / "work").string();
    }
    test::ShuttleDisk disk;
    LinkResult linked;
    NodeConfig cfg{.project_id = "p1", .day = "DAY01", .recipe_path = std::nullopt, .work_dir = {}};
};

TEST_F(Deferred, AllGoodRecordsThePhaseAndProvesTheRegistration) {
    DayRun run(cfg, recipe::Recipe{});
    // Starts from an unproved registration. The last line of the test reads the same file and
    // finds deferred_ok true, which apply may set only after all cards passed.
    write_registered(run.day_dir, linked.offloads, {}, VerifyMode::deferred, false);
    std::atomic<int> throttled = 0;
    // The hooks run on the verifier's thread, hence the atomic counter. The comma expression
    // counts the call and returns true, as if the thread had been throttled.
    DeferredVerifier verifier(fetch::card_dirs(ocf()), linked.sources, log.sink(),
                              {.throttle = [&] { return ++throttled, true; }});
    verifier.start();
    // start returns at once and the reading goes on in the background; apply waits for its end,
    // writes the phase into the report and gives the verdict.
    EXPECT_TRUE(verifier.apply(run));
    EXPECT_EQ(throttled, 1) << "one thread for the one disk";
    const Json& phase = run.report.phase("verify_deferred");
    EXPECT_EQ(phase["ok"], true);
    EXPECT_EQ(phase["cards"].size(), 3u);
    EXPECT_TRUE(phase["seconds"].is_number());
    EXPECT_EQ(run.report.to_json()["errors"], Json::array());
    EXPECT_TRUE(log.contains("  verificación diferida en segundo plano: 3 tarjetas, 1 disco(s)"));
    EXPECT_TRUE(log.contains("  verificación diferida: 3 tarjetas OK"));
    EXPECT_EQ(base::read_json_file(run.day_dir / "registered.json")["deferred_ok"], true);
}

// A failed read ends the work on that disk. Cards finished before keep their result, while those
// not reached must count as failed, since nothing has proved them.
TEST_F(Deferred, AReadFailureAfterNBlocksFailsThatCardAndTheOnesNotReached) {
    struct Row {
        int fail_at;  // block number (1-based) whose hook throws
        std::vector<bool> ok;
    };
    // Cards in folder order A001, A002, SND01; two blocks each for A001 and A002, one for SND01.
    for (const Row& row : {Row{1, {false, false, false}}, Row{3, {true, false, false}}, Row{5, {true, true, false}}}) {
        SCOPED_TRACE(row.fail_at);
        DayRun run(cfg, recipe::Recipe{});
        std::atomic<int> blocks = 0;
        DeferredVerifier verifier(fetch::card_dirs(ocf()), linked.sources, {},
                                  {.progress =
                                       [&](std::uint64_t) {
                                           // Throws once only. With fail_at 3, blocks 1 and 2
                                           // complete A001 and the third hits A002. If SND01 were
                                           // still read afterwards it would pass, so its false
                                           // shows that the thread stopped.
                                           if (++blocks == row.fail_at) throw base::Error("cannot read: EIO");
                                       },
                                   .throttle = [] { return true; }});
        verifier.start();
        EXPECT_FALSE(verifier.apply(run));
        const Json& cards = run.report.phase("verify_deferred")["cards"];
        ASSERT_EQ(cards.size(), row.ok.size());
        for (std::size_t i = 0; i < row.ok.size(); ++i) {
            EXPECT_EQ(cards[i]["ok"], row.ok[i]) << cards[i]["card"];
            if (!row.ok[i]) {
                EXPECT_EQ(cards[i]["error"], "cannot read: EIO");
            }
        }
        // SND01 is last in folder order and fails in all three rows, so the last error is always
        // its own.
        EXPECT_THAT(run.report.to_json()["errors"].back().get<std::string>(),
                    HasSubstr("verificación diferida: tarjeta SND01: cannot read: EIO"));
    }
}

// Covers a run that fails between start and apply. The verifier's destructor has to stop and join
// the thread, which otherwise would go on using hooks and cards that are already gone.
TEST_F(Deferred, AnOwnerThatEndsEarlyStopsAndJoinsItsThreads) {
    const std::size_t before = thread_count();
    // Declared outside the inner block so that they outlive the verifier: the hook refers to all
    // three until its thread has ended.
    std::atomic<bool> reading = false, go = false, ended = false;
    // Set when a thread that reported progress ends: its thread-local objects are destroyed
    // before a join of it returns.
    struct EndMark {
        std::atomic<bool>* flag = nullptr;
        ~EndMark() {
            if (flag) *flag = true;
        }
    };
    {
        DeferredVerifier verifier(fetch::card_dirs(ocf()), linked.sources, {},
                                  {.progress =
                                       [&](std::uint64_t) {
                                           // Created on the reading thread at the first progress
                                           // call and destroyed when that thread exits, which
                                           // makes the exit itself visible to the test.
                                           thread_local EndMark mark;
                                           mark.flag = &ended;
                                           reading = true;
                                           while (!go) std::this_thread::yield();
                                       },
                                   .throttle = [] { return true; }});
        verifier.start();
        while (!reading) std::this_thread::yield();
        // The thread is held inside the hook, so it is surely alive while counted. An ASSERT would
        // return with go still false, and the destructor would wait for ever on the spinning
        // thread.
        EXPECT_EQ(thread_count(), before + 1);
        // Has to come before the end of the block: the destructor joins, and the hook leaves its
        // loop only once go is set.
        go = true;
        // The run failed before apply: the verifier goes out of scope.
    }
    // Checked without waiting. If the destructor had merely detached or signalled the thread, the
    // mark could still be unset at this point.
    EXPECT_TRUE(ended);
    // A joined thread can stay listed under /proc/self/task for a moment after the join returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (thread_count() != before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(thread_count(), before);
}

TEST(Throttle, TheCallingThreadsIoGoesToTheIdleClass) {
    bool done = false;
    // Linux keeps the I/O class per thread, so a thread of its own takes the change and the test
    // runner keeps its normal priority. The join also makes reading the plain bool afterwards well
    // defined.
    std::jthread([&] { done = throttle_this_thread_io(); }).join();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qz::node::local
