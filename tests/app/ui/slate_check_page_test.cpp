// The slate check page and its dialogs on the offscreen platform inside the whole frame, the
// controller on the fake core: reusing or preparing the strips, the tiles' and rows' states
// over the operator's picks, the coarse-then-fine strip loop, the pending count and the
// bottom bar, computing the rules and closing with them, the result lines, the strip dialog,
// the frame viewer's keys, the scene rows and the scene/take dialog; tiles decoded from real
// JPEG files, a missing one drawn as a placeholder.

#include "qz_uploader_app/ui/slate_check_page.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/l10n/app_localizations.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/fake_core.hpp"
#include "tests/app/page_rig.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

namespace qz::app::slate_check_page_test {
namespace {

using namespace std::chrono_literals;

SlatePacket packet(const Json& j) {
    return SlatePacket::fromJson(j);
}

// A verify packet with expected frame 100. The frames stay 98 and 100 however many tiles are
// passed, so an empty tile list is all that sets the "no tiles" packet apart from a usable one.
Json verifyJson(const std::string& clip, std::vector<std::string> tiles = {"t.jpg"}) {
    return {{"clip", clip},        {"wav", "S01.wav"}, {"kind", "verify"}, {"expected_frame", 100},
            {"frames", {98, 100}}, {"tiles", tiles},   {"step", 1}};
}

TEST(SlateTexts, VerifyAndPairStatus) {
    test::uiApp();
    using namespace colours;
    const SlatePacket usable = packet(verifyJson("A001C001"));
    const SlatePacket noClap = packet({{"clip", "A001C002"}, {"status", "no_clap"}});
    const SlatePacket error = packet({{"clip", "A001C003"}, {"status", "error"}, {"note", "decode failed"}});
    const SlatePacket noTiles = packet(verifyJson("A001C004", {}));
    // The clap on a whole frame (expected 100, half to even) and a double clap 8 frames later:
    // the tile reads the offset the computed rule takes from the same pick.
    Json half = verifyJson("A001C005");
    // Against this clap, pick 103 must read as 2 frames off, although the plain difference from
    // 100 is 3.
    half["clap_frame_tc"] = 100.0;
    const SlatePacket onTheFrame = packet(half);
    Json twice = verifyJson("A001C006");
    // The first clap is at 99.6 and the second at 108.0. Pick 108 falls on the second and reads as
    // in sync. Pick 103 is 3.4 frames from the first and 5 from the second, so it is measured from
    // the first and reads as 3 off.
    twice["clap_frame_tc"] = 99.6;
    twice["other_claps"] = {0.35};
    twice["other_claps_frame_tc"] = {108.0};
    const SlatePacket doubleClap = packet(twice);
    // `packet` is a reference, so the packets above must outlive the tables. An empty `pick` with
    // `decided` set means the operator said there is no slate; without it, nothing has been
    // answered yet.
    struct Row {
        const char* name;
        const SlatePacket& packet;
        std::optional<std::int64_t> pick;
        bool decided;
        const char* text;
        QRgb colour;
    };
    // The packet's own state comes before the pick: without tiles even a decided pick of 100 reads
    // "not checked". One frame of difference passes as in sync, two do not, and the direction is
    // not shown: 98 and 102 read alike.
    const Row verify[] = {
        {"no clap", noClap, std::nullopt, false, "no clap heard", muted},
        {"error", error, std::nullopt, false, "not checked", muted},
        {"no tiles", noTiles, 100, true, "not checked", muted},
        {"no slate", usable, std::nullopt, true, "no slate", amber},
        {"two off", usable, 102, true, "off by 2 frames", warmOrange},
        {"two off early", usable, 98, false, "off by 2 frames", warmOrange},
        {"one off, checked", usable, 101, true, "in sync (checked)", okGreen},
        {"expected, untouched", usable, 100, false, "closes here?", okGreen},
        {"a half rounds to even, as the rule", onTheFrame, 103, true, "off by 2 frames", warmOrange},
        {"the second clap's closing", doubleClap, 108, true, "in sync (checked)", okGreen},
        {"nearer the first clap", doubleClap, 103, true, "off by 3 frames", warmOrange},
    };
    for (const Row& row : verify) {
        SCOPED_TRACE(row.name);
        const auto s = slate::verifyStatus(row.packet, row.pick, row.decided);
        EXPECT_EQ(s.text, QString::fromUtf8(row.text));
        EXPECT_EQ(s.colour, row.colour);
    }
    const SlatePacket pair = packet({{"clip", "B001"}, {"kind", "pair"}, {"tiles", {"a.jpg"}}, {"frames", {1}}});
    // Here an empty pick has two meanings: decided, the clip is left unsynced; undecided, a frame
    // is still wanted. A packet with an error shows its own note instead of a fixed text.
    const Row pairs[] = {
        {"no slate", pair, std::nullopt, true, "no slate: left unsynced", muted},
        {"closes", pair, 417, true, "closes at frame 417", okGreen},
        {"undecided", pair, std::nullopt, false, "mark the closing frame", amber},
        {"no clap", noClap, std::nullopt, false, "no clap heard in the WAV", muted},
        {"other", error, std::nullopt, false, "decode failed", muted},
    };
    for (const Row& row : pairs) {
        SCOPED_TRACE(row.name);
        const auto s = slate::pairStatus(row.packet, row.pick, row.decided);
        EXPECT_EQ(s.text, QString::fromUtf8(row.text));
        EXPECT_EQ(s.colour, row.colour);
    }
}

TEST(SlateTexts, PicksPendingAndTheBar) {
    test::uiApp();
    // Of these five only P1 and P2 can be pending: the verify clip has a default frame, P3 has no
    // clap to look for, and a scene clip needs no closing frame.
    const std::vector<SlatePacket> packets = {
        packet(verifyJson("V1")),
        packet({{"clip", "P1"}, {"kind", "pair"}, {"tiles", {"a.jpg"}}, {"frames", {1}}}),
        packet({{"clip", "P2"}, {"kind", "pair"}, {"tiles", {"a.jpg"}}, {"frames", {1}}}),
        packet({{"clip", "P3"}, {"kind", "pair"}, {"status", "no_clap"}}),
        packet({{"clip", "S1"}, {"kind", "scene"}, {"tiles", {"a.jpg"}}}),
    };
    // A clip has three states in this object: no key is undecided, null is "no slate", and a
    // number is the closing frame. Code that treats a null like a missing key would bring the
    // default frame back or count the clip as pending again.
    Json picks = Json::object();
    EXPECT_EQ(slate::pickOf(packets[0], picks), 100) << "a verify clip defaults to its expected frame";
    EXPECT_EQ(slate::pickOf(packets[1], picks), std::nullopt);
    EXPECT_EQ(slate::pendingCount(packets, picks), 2);
    picks["P1"] = nullptr;  // "No slate here" decides it
    picks["V1"] = nullptr;
    // The explicit null wins over the expected frame of 100 that the same clip gave when it had no
    // key.
    EXPECT_EQ(slate::pickOf(packets[0], picks), std::nullopt);
    // P1 is now decided by its null, which leaves P2 alone.
    EXPECT_EQ(slate::pendingCount(packets, picks), 1);
    // The first argument is the pending count, the second the computed result, if there is one.
    // The singular and the plural are separate texts, so both are checked.
    EXPECT_EQ(slate::barStatus(1, std::nullopt), "1 clip still needs a closing frame.");
    EXPECT_EQ(slate::barStatus(2, std::nullopt), "2 clips still need a closing frame.");
    EXPECT_EQ(slate::barStatus(0, std::nullopt), "Compute the rules to see what changes.");
    // No rule is in sync only when a clip was measured: with none measured the sync is unknown.
    const Json oneMeasured = {{"measures", {{{"clip", "V1"}, {"status", "measured"}, {"offset_frames", 0}}}}};
    Json inSync = oneMeasured;
    inSync["rules"] = Json::array();
    EXPECT_EQ(slate::barStatus(0, SlateResult::fromJson(inSync)), "Everything is in sync: process the day as it is.");
    // A result without the "rules" key reads the same as one with an empty list, as long as a clip
    // was measured.
    EXPECT_EQ(slate::barStatus(0, SlateResult::fromJson(oneMeasured)),
              "Everything is in sync: process the day as it is.");
    const char* notMeasured = "Not measured: no slate could be measured, so the sync is not known.";
    EXPECT_EQ(slate::barStatus(0, SlateResult::fromJson(Json{{"rules", Json::array()}})), notMeasured);
    EXPECT_EQ(slate::barStatus(0, SlateResult::fromJson(Json::object())), notMeasured);
    // Entries that are there but were not measured, such as "no_slate" and "error", must not count
    // as proof of sync.
    EXPECT_EQ(slate::barStatus(
                  0, SlateResult::fromJson(Json{{"rules", Json::array()},
                                                {"measures",
                                                 {{{"clip", "V1"}, {"status", "no_slate"}, {"note", "sin marcar"}},
                                                  {{"clip", "V2"}, {"status", "error"}}}}})),
              notMeasured);
    // Only the number of rules enters the text, so plain numbers are enough as list entries.
    EXPECT_EQ(slate::barStatus(0, SlateResult::fromJson(Json{{"rules", {1}}})),
              "1 sync rule ready. The node applies it when it processes the day.");
    EXPECT_EQ(slate::barStatus(0, SlateResult::fromJson(Json{{"rules", {1, 2}}})),
              "2 sync rules ready. The node applies them when it processes the day.");
}

TEST(SlateTexts, ResultLinesAt24Fps) {
    test::uiApp();
    // One entry for each case of the summary. A3 and A4 are one frame off and A5 has no offset,
    // which makes 3 in sync; A1 and A2 are off; A6 and A7 are not verified. The string at the end
    // is not an object and is left out, so the total is 7 and not 8.
    const Json result = {{"measures",
                          {{{"clip", "A1"}, {"wav", "a.wav"}, {"status", "measured"}, {"offset_frames", 5}},
                           {{"clip", "A2"},
                            {"wav", "b.wav"},
                            {"status", "measured"},
                            {"offset_frames", -2.7},
                            {"note", "double sticks"}},
                           {{"clip", "A3"}, {"wav", "c.wav"}, {"status", "measured"}, {"offset_frames", 1}},
                           {{"clip", "A4"}, {"wav", "d.wav"}, {"status", "measured"}, {"offset_frames", -1}},
                           {{"clip", "A5"}, {"wav", "e.wav"}, {"status", "measured"}},
                           {{"clip", "A6"}, {"status", "no_slate"}, {"note", "sin marcar"}},
                           {{"clip", "A7"}, {"status", "no_clap"}},
                           "not a map"}}};
    const QStringList en = slate::resultLines(AppLocalizations::lookup("en"), SlateResult::fromJson(result), 24.0);
    // At 24 fps, 5 frames are 5/24 = 0.208 s, shown as 0.21. The offset -2.7 is cut towards zero
    // to 2 frames, not rounded to 3, and 2/24 gives 0.08 s. A positive offset means early audio.
    // An unverified clip shows its note, or its status when it has none.
    const QStringList want = {
        QString::fromUtf8("Slates: 5 measured of 7 · 3 in sync · 2 off · 2 not verified"),
        QString::fromUtf8("  A1 ↔ a.wav: audio early by 5 frames (0.21 s) → rule +5"),
        QString::fromUtf8("  A2 ↔ b.wav: audio late by 2 frames (0.08 s) → rule -2"),
        QString::fromUtf8("      ↳ double sticks"),
        QStringLiteral("  not verified: A6 (sin marcar)"),
        QStringLiteral("  not verified: A7 (no_clap)"),
    };
    EXPECT_EQ(en, want);
    // The language comes in as an argument, so both are tested on the same result without
    // switching the application's locale.
    const QStringList es = slate::resultLines(AppLocalizations::lookup("es"), SlateResult::fromJson(result), 24.0);
    EXPECT_TRUE(es.first().startsWith(QString::fromUtf8("Claquetas: 5 medidas de 7"))) << es.first().toStdString();
    EXPECT_TRUE(es[1].contains(QString::fromUtf8("audio adelantado por"))) << es[1].toStdString();
    // An empty result still gives the summary line with zeros, so callers may read the first line
    // without checking for an empty list.
    EXPECT_EQ(slate::resultLines(AppLocalizations::lookup("en"), SlateResult::fromJson(Json::object()), 24.0),
              QStringList{QString::fromUtf8("Slates: 0 measured of 0 · 0 in sync · 0 off · 0 not verified")});
}

TEST(SlateTexts, SceneTakeAnswers) {
    test::uiApp();
    struct Row {
        const char* name;
        const char* scene;
        const char* take;
        bool mos, falseStart;
        std::optional<Json> pick;
    };
    // The scene loses its outer blanks and a one-digit take gets a leading zero: "  12A " and "3"
    // become "12A" and "03". A take with a letter is trimmed but not padded. A false start
    // replaces whatever take was typed, here 7, with "FALSO". A scene that is empty once trimmed
    // gives no pick at all.
    const Row rows[] = {
        {"padded", "  12A ", "3", false, false, Json{{"scene", "12A"}, {"take", "03"}, {"mos", false}}},
        {"two digits", "4", "12", true, false, Json{{"scene", "4"}, {"take", "12"}, {"mos", true}}},
        {"letter take", "4", " 3A", false, false, Json{{"scene", "4"}, {"take", "3A"}, {"mos", false}}},
        {"false start", "4", "7", false, true, Json{{"scene", "4"}, {"take", "FALSO"}, {"mos", false}}},
        {"empty scene", "", "3", false, false, std::nullopt},
        {"blank scene", "   ", "3", false, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(slate::sceneTakePick(row.scene, row.take, row.mos, row.falseStart), row.pick);
    }
    // The candidate has a "source" key that a pick lacks, so comparing the whole objects would
    // never match; scene and take decide.
    const Json candidate = {{"scene", "4"}, {"take", "02"}, {"mos", false}, {"source", "wav"}};
    EXPECT_TRUE(slate::sceneMatches(Json{{"scene", "4"}, {"take", "02"}, {"mos", true}}, candidate))
        << "MOS is not compared";
    EXPECT_FALSE(slate::sceneMatches(Json{{"scene", "4"}, {"take", "03"}}, candidate));
    EXPECT_FALSE(slate::sceneMatches(std::nullopt, candidate));
    EXPECT_EQ(slate::sceneLabel(Json{{"scene", "4"}, {"take", "02"}, {"mos", true}}), "4 T02 MOS");
}

// --- The page ------------------------------------------------------------------------------------

CommandLimits quickLimits() {
    // Two seconds for each command and half a second for the stop, so that a test whose fake core
    // never answers fails soon instead of hanging.
    CommandLimits limits;
    limits.start = limits.status = limits.setToken = limits.setLang = 2000ms;
    limits.slatesPrepare = limits.slatesFine = limits.slatesApply = 2000ms;
    limits.stop = 500ms;
    return limits;
}

// The page's rig: a signed-in frame over a controller that talks to a fake core. `script` tells
// that core how to answer particular commands; packets and progress are mostly fed straight to the
// controller as events.
struct Rig : test::PageRig {
    QTemporaryDir dir;
    std::optional<Json> closedWith;
    // Needed next to `closedWith`, because a page closed by its back control returns nothing and
    // would otherwise look like one still open.
    bool closed = false;

    explicit Rig(const Json& script = Json::object())
        : PageRig({.core = script, .limits = quickLimits(), .server = true, .signIn = true, .frame = {1200, 900}}) {}
    // The frame goes first: a page still open ends its wait in openTask, which writes here.
    ~Rig() { frame.reset(); }
    //! A 480x270 JPEG tile of one colour.
    std::string tile(const std::string& name, QColor colour = Qt::darkCyan) {
        QImage image(480, 270, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = dir.filePath(QString::fromStdString(name));
        image.save(path, "JPEG");
        return path.toStdString();
    }
    // The list is taken by value so that it lives in the coroutine while it is suspended; a
    // reference would dangle once open() has returned. The lines after the await run only when the
    // page closes.
    QCoro::Task<> openTask(std::vector<std::string> offloads) {
        auto opening = SlateCheckPage::open(frame->services(), offloads, server.url(), "t", "p1");
        closedWith = co_await opening;
        closed = true;
    }
    SlateCheckPage* open(std::vector<std::string> offloads) {
        // The page closed before is deleted first, so that page() finds the new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Both are reset before the new page opens, or a test waiting for `closed` would see the
        // close of the previous page.
        closed = false;
        closedWith.reset();
        // The returned task is not awaited here: the page stays open while the test goes on, and
        // its end is seen through `closed`.
        openTask(std::move(offloads));
        settle();
        return page();
    }
    SlateCheckPage* page() const { return frame->findChild<SlateCheckPage*>("page.slates"); }
    void done(const Json& packets, double fps = 24.0) {
        // Hands the event to the controller directly, as if the core had finished. The packets are
        // thus the test's own, whatever the fake core answered to the prepare command.
        controller.handleEvent({{"event", "slates_done"}, {"packets", packets}, {"fps", fps}, {"out_dir", "/tmp/o"}});
        settle();
    }
    // For changes that have no condition of their own to wait for; where there is one, the tests
    // use spinUntil.
    void settle() { test::spinFor(60ms); }
    int prepares() const {
        int n = 0;
        // The comparison binds tighter than +=, so each matching line adds one. The quotes around
        // the name keep a longer command name from matching.
        for (const auto& line : fake->recorded()) n += line.find("\"slates_prepare\"") != std::string::npos;
        return n;
    }
    //! The `nth` command named `cmd` that the fake core read, once it has recorded it (empty when
    //! it never does): what a widget shows can come before the record of what the core was sent.
    std::string waitCommand(const std::string& cmd, int nth = 1) const {
        const std::string name = "\"" + cmd + "\"";
        std::string found;
        test::spinUntil([&] {
            // The whole record is read again on each poll, so the count has to restart at zero;
            // kept across polls, the same line would be counted several times.
            int seen = 0;
            for (const auto& line : fake->recorded()) {
                if (line.find(name) != std::string::npos && ++seen == nth) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    template <class T = QWidget>
    T* at(const QString& name) const {
        // Searches the page that is open now, so a page must be open, and a widget pointer
        // obtained this way must not be used after that page has closed.
        return test::find<T>(page(), name.toStdString().c_str());
    }
    QString text(const char* name) const { return at<QLabel>(name)->text(); }
    Dialog* dialog() const { return frame->dialogs()->current(); }
    void waitDialog() const {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(test::spinUntil([&] { return dialog() != nullptr; }));
    }
};

TEST(SlateCheckPage, ReusesThePacketsOfTheSameFoldersAndPreparesForOthers) {
    Rig rig;
    SlateCheckPage* page = rig.open({"/v/A", "/v/B"});
    ASSERT_TRUE(page);
    ASSERT_TRUE(test::spinUntil([&] { return rig.prepares() == 1; }));
    // The key is the folder list joined with "|". The page compares it to decide whether the
    // packets held by the controller belong to the folders it was opened for.
    EXPECT_EQ(rig.controller.slates().slatesKey(), "/v/A|/v/B");
    EXPECT_TRUE(rig.at("slates.preparing")->isVisible());
    EXPECT_FALSE(rig.at("slates.again")->isVisible());
    EXPECT_EQ(rig.text("slates.preparing.line"), "Reading the sound files and crossing timecode.");
    // Before the first progress event there are no counts to show, so the line changes from a
    // general text to "3 of 8".
    rig.controller.handleEvent({{"event", "slates_progress"}, {"done", 3}, {"total", 8}});
    rig.settle();
    EXPECT_EQ(rig.text("slates.preparing.line"), "3 of 8 clips. Each one decodes a few seconds of camera original.");
    rig.done(Json::array({verifyJson("A001C001_230815_R1AB.mov", {rig.tile("a.jpg"), rig.tile("b.jpg")})}));
    EXPECT_FALSE(rig.at("slates.preparing")->isVisible());
    EXPECT_TRUE(rig.at("slates.bottom")->isVisible());
    // The widget is named after the full clip name, while the caption below shows just the part
    // before the first underscore.
    auto* tile = rig.at("slate.verify.A001C001_230815_R1AB.mov");
    EXPECT_EQ(test::find<QLabel>(tile, "verify.caption")->text(), "A001C001");
    EXPECT_EQ(test::find<QLabel>(tile, "verify.status")->text(), "closes here?");

    // Back, then again for the same folders: the same packets at once, the picks afresh.
    rig.at<QPushButton>("slates.back")->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.closed; }));
    EXPECT_FALSE(rig.closedWith) << "the back control returns nothing";
    rig.open({"/v/A", "/v/B"});
    // Still one command: the packets stay in the controller after the page closes, so reopening
    // for the same folders shows them without asking the core.
    EXPECT_EQ(rig.prepares(), 1);
    EXPECT_TRUE(rig.at("slate.verify.A001C001_230815_R1AB.mov")->isVisible());
    rig.at<QPushButton>("slates.back")->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.closed; }));

    rig.open({"/v/A"});
    ASSERT_TRUE(test::spinUntil([&] { return rig.prepares() == 2; }));
    EXPECT_EQ(rig.controller.slates().slatesKey(), "/v/A");
    // The preparation succeeded but found nothing, which is shown as a message with the "again"
    // button and without the bottom bar.
    rig.done(Json::array());
    EXPECT_TRUE(rig.at("slates.message")->isVisible());
    EXPECT_EQ(rig.text("slates.message"), "Nothing to check: no clip has a sound file to compare with.");
    EXPECT_FALSE(rig.at("slates.bottom")->isVisible());
    EXPECT_TRUE(rig.at("slates.again")->isVisible());
    rig.at<QPushButton>("slates.back")->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.closed; }));

    // No packets last time: prepared again even for the same folders.
    rig.open({"/v/A"});
    ASSERT_TRUE(test::spinUntil([&] { return rig.prepares() == 3; }));
}

TEST(SlateCheckPage, AnotherSetsPreparationShowsItsProgressThenItsOwnStarts) {
    Rig rig;
    // Started through the controller and not by a page, so that a preparation for another folder
    // is already running when the page opens.
    rig.controller.slates().prepareSlates({"/v/OTHER"}, std::nullopt, rig.server.url(), std::nullopt);
    ASSERT_TRUE(test::spinUntil([&] { return rig.prepares() == 1; }));
    rig.open({"/v/A"});
    EXPECT_TRUE(rig.at("slates.preparing")->isVisible());
    EXPECT_EQ(rig.prepares(), 1) << "nothing started while one runs";
    // The other set's packets land: they are not shown here, this page's own preparation starts.
    rig.done(Json::array({verifyJson("X1")}));
    // Only the end of the running preparation lets this page send its own, the second command in
    // all.
    ASSERT_TRUE(test::spinUntil([&] { return rig.prepares() == 2; }));
    EXPECT_EQ(rig.controller.slates().slatesKey(), "/v/A");
    // findChild is used since null is the expected answer: the foreign clip must have no tile on
    // this page.
    EXPECT_EQ(rig.page()->findChild<QWidget*>("slate.verify.X1"), nullptr);
}

TEST(SlateCheckPage, AFailedPreparationIsShownAndPreparedAgain) {
    // The script refuses the start itself, so no slates_done event follows and the error in the
    // reply is all the page has to show.
    Rig rig(Json{{"on", {{"slates_prepare", Json::array({Json{{"reply", {{"ok", false}, {"error", "no sound"}}}}})}}}});
    rig.open({"/v/A"});
    ASSERT_TRUE(test::spinUntil([&] { return rig.at("slates.message")->isVisible(); }));
    EXPECT_EQ(rig.text("slates.message"), "Could not prepare the slates: no sound");
    EXPECT_FALSE(rig.controller.slates().slatesKey()) << "a refused start prepared nothing for any folders";
    rig.at<QPushButton>("slates.again")->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.prepares() == 2; }));
}

TEST(SlateCheckPage, TheCoreDyingEndsThePreparation) {
    // The fake core exits with code 3 when it reads close_day, which lets the test choose the
    // moment at which the process ends.
    Rig rig(Json{{"on", {{"close_day", Json::array({Json{{"exit", 3}}})}}}});
    rig.open({"/v/A"});
    ASSERT_TRUE(test::spinUntil([&] { return rig.prepares() == 1; }));
    // Any command that makes the core end, while the preparation goes on.
    rig.controller.uploads().closeDay("DAY09", false, std::nullopt, "p1", rig.server.url(), "t");
    // No event for the preparation will come from an ended process, so the controller has to
    // finish it itself; otherwise the page would stay on its progress view.
    ASSERT_TRUE(test::spinUntil([&] { return rig.at("slates.message")->isVisible(); }));
    EXPECT_EQ(rig.text("slates.message"), "Could not prepare the slates: The upload core stopped.");
    EXPECT_TRUE(rig.at("slates.again")->isVisible());
}

TEST(SlateCheckPage, StripLoopPicksPendingAndComputedRules) {
    Json script = {
        {"on",
         {{"slates_fine",
           Json::array({Json{
               {"reply", {{"frames", {415, 416, 417, 418, 419, 420}}, {"tiles", {"x", "y", "z", "x", "y", "z"}}}}}})},
          {"slates_apply",
           Json::array({Json{
               {"reply",
                {{"measures", {{{"clip", "B001"}, {"wav", "b.wav"}, {"status", "measured"}, {"offset_frames", 5}}}},
                 {"rules", {{{"clip", "B001"}}}},
                 {"sync_rules", {{"rules", {{{"clip", "B001"}}}}}},
                 {"scene_picks", {{"S1", {{"scene", "4"}}}}}}}}})}}}};
    // The fine strip answers with frames 415 to 420. Its tile names are no real files, which does
    // not matter because only frames and badges are checked on it.
    Rig rig(script);
    rig.open({"/v/A"});
    const std::string t = rig.tile("t.jpg");
    // Four clips, one for each way the page treats them: V1 has a default pick, B001 needs a frame
    // from a strip cut every 10 frames, B002 has no clap and S1 is a scene clip. So exactly one is
    // pending.
    rig.done(Json::array({verifyJson("V1", {t, t}),
                          {{"clip", "B001"},
                           {"wav", "b.wav"},
                           {"kind", "pair"},
                           {"frames", {400, 410, 420}},
                           {"tiles", {t, t, t}},
                           {"step", 10},
                           {"other_claps", {1.5}}},
                          {{"clip", "B002"}, {"kind", "pair"}, {"status", "no_clap"}},
                          {{"clip", "S1"},
                           {"kind", "scene"},
                           {"tiles", {t}},
                           {"candidates", {{{"scene", "4"}, {"take", "2"}, {"source", "wav"}}}}}}));
    EXPECT_EQ(rig.text("slates.status"), "1 clip still needs a closing frame.");
    auto* use = rig.at<QPushButton>("slates.use");
    // Nothing has been computed yet, so the page cannot be closed with a result. The button's text
    // also depends on the result: it changes once there is a rule.
    EXPECT_FALSE(use->isEnabled());
    EXPECT_EQ(use->text(), "Use as is");
    auto* pairRow = rig.at("slate.pair.B001");
    EXPECT_EQ(test::find<QLabel>(pairRow, "pair.status")->text(), "mark the closing frame");
    // Without a clap there is no strip to open, so marking is not offered for B002.
    EXPECT_FALSE(test::find<QPushButton>(rig.at("slate.pair.B002"), "pair.mark")->isEnabled());

    // Coarse strip: the instruction names the step, one more hit is told, no foot text.
    test::find<QPushButton>(pairRow, "pair.mark")->click();
    rig.waitDialog();
    EXPECT_EQ(test::find<QLabel>(rig.dialog(), "strip.instruction")->text(),
              "One of every 10 frames. Tap the first one that already shows the sticks closed; the next strip zooms "
              "in around it.");
    EXPECT_TRUE(test::find<QLabel>(rig.dialog(), "strip.claps")->text().contains("1 more hit close by"));
    // In the coarse strip no cell is singled out, and the test below uses the presence of this
    // label to tell the fine strip from the coarse one.
    EXPECT_EQ(rig.dialog()->findChild<QLabel*>("strip.highlighted"), nullptr);
    // Cells count from zero, so cell 2 is the third of the frames 400, 410 and 420.
    auto* cell = test::find<TileView>(rig.dialog(), "strip.cell.2");
    EXPECT_EQ(cell->badge(), "420");
    EXPECT_EQ(cell->badgeColour(), colours::amber);
    QTest::mouseClick(cell, Qt::LeftButton);
    // The fine strip around the tapped frame, highlighted where it was tapped.
    ASSERT_TRUE(test::spinUntil([&] { return rig.dialog() && rig.dialog()->findChild<QLabel*>("strip.highlighted"); }));
    const std::string fine = rig.waitCommand("slates_fine");
    // The tapped frame is sent as the centre of the fine strip; it is not yet a pick.
    EXPECT_NE(fine.find("\"around\":420"), std::string::npos) << fine;
    EXPECT_EQ(test::find<QLabel>(rig.dialog(), "strip.highlighted")->text(),
              "Highlighted: frame 420 (where the audio puts the clap).");
    EXPECT_EQ(test::find<TileView>(rig.dialog(), "strip.cell.1")->badge(), "416");
    // In the fine strip 415, 416, 417 and so on, cell 2 is frame 417. As this strip has every
    // frame, the tap is final and becomes the pick.
    QTest::mouseClick(test::find<TileView>(rig.dialog(), "strip.cell.2"), Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(rig.page()->picks()["B001"], 417);
    EXPECT_EQ(test::find<QLabel>(rig.at("slate.pair.B001"), "pair.status")->text(), "closes at frame 417");
    EXPECT_EQ(test::find<QPushButton>(rig.at("slate.pair.B001"), "pair.mark")->text(), "Change");
    // B001 was the only pending clip, so the bar moves on to asking for the rules.
    EXPECT_EQ(rig.text("slates.status"), "Compute the rules to see what changes.");

    // A verify tile answered with "No slate here".
    QTest::mouseClick(test::find<TileView>(rig.at("slate.verify.V1"), "verify.picture"), Qt::LeftButton);
    rig.waitDialog();
    EXPECT_EQ(test::find<QLabel>(rig.dialog(), "strip.highlighted")->text(),
              "Highlighted: frame 100 (where the audio puts the clap).");
    // V1's strip has the frames 98 and 100. The expected frame 100 is in the second cell, so cell
    // 1 is the one marked.
    EXPECT_EQ(test::find<TileView>(rig.dialog(), "strip.cell.1")->border(), colours::accentCyan);
    EXPECT_EQ(test::find<TileView>(rig.dialog(), "strip.cell.1")->badgeColour(), colours::accentCyan);
    test::find<QPushButton>(rig.dialog(), "strip.noSlate")->click();
    rig.settle();
    EXPECT_EQ(test::find<QLabel>(rig.at("slate.verify.V1"), "verify.status")->text(), "no slate");

    // Computing sends every clip but the scene ones; the result enables the main button.
    rig.at<QPushButton>("slates.compute")->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.page()->result().has_value(); }));
    const std::string sent = rig.waitCommand("slates_apply");
    // V1 is null because of "No slate here", B002 is null because it never got a pick, and S1 is
    // missing as a scene clip. The text is compared in order too: the clips follow the packets,
    // not the alphabet.
    EXPECT_NE(sent.find("\"picks\":{\"V1\":null,\"B001\":417,\"B002\":null}"), std::string::npos) << sent;
    rig.settle();
    EXPECT_EQ(rig.text("slates.status"), "1 sync rule ready. The node applies it when it processes the day.");
    EXPECT_TRUE(use->isEnabled());
    EXPECT_EQ(use->text(), "Use these corrections");
    EXPECT_TRUE(
        rig.text("slates.result.lines").contains(QString::fromUtf8("audio early by 5 frames (0.21 s) → rule +5")));

    // A scene pick clears the result; computing again and closing returns its rules and picks.
    test::find<QPushButton>(rig.at("slate.scene.S1"), "scene.candidate.0")->click();
    rig.settle();
    // The computed result no longer matches the picks, so it is dropped and the button is locked
    // until the rules are computed again.
    EXPECT_FALSE(use->isEnabled());
    EXPECT_EQ(rig.page()->scenePicks()["S1"], (Json{{"scene", "4"}, {"take", "2"}, {"mos", false}}));
    rig.at<QPushButton>("slates.compute")->click();
    ASSERT_TRUE(test::spinUntil([&] { return use->isEnabled(); }));
    use->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.closed; }));
    ASSERT_TRUE(rig.closedWith);
    // What comes back is taken from the core's reply: its scene_picks hold only the scene for S1,
    // without the take and "mos" of the page's own pick. The page adds "measured", the number of
    // measured clips, here 1.
    EXPECT_EQ(*rig.closedWith, (Json{{"sync_rules", {{"rules", {{{"clip", "B001"}}}}}},
                                     {"scene_picks", {{"S1", {{"scene", "4"}}}}},
                                     {"measured", 1}}));
}

TEST(SlateCheckPage, NothingMeasuredIsNoSyncInEitherLanguage) {
    // Every clip's instant falls outside its clip: no strip, nothing measured. The computed
    // result has no rule, and it reads "not measured", never "in sync"; closed with it, the
    // page tells the setup page that no clip was measured.
    Json script = {
        {"on",
         {{"slates_apply",
           Json::array({Json{
               {"reply",
                {{"measures",
                  {{{"clip", "A001C001"}, {"status", "error"}, {"note", "el instante previsto cae fuera del clip"}},
                   {{"clip", "A001C002"}, {"status", "no_clap"}}}},
                 {"rules", Json::array()},
                 {"sync_rules", {{"rules", Json::array()}}},
                 {"scene_picks", Json::object()}}}}})}}}};
    Rig rig(script);
    rig.open({"/v/A"});
    rig.done(Json::array({{{"clip", "A001C001"},
                           {"kind", "verify"},
                           {"status", "error"},
                           {"note", "el instante previsto cae fuera del clip"}},
                          {{"clip", "A001C002"}, {"kind", "verify"}, {"status", "no_clap"}}}));
    // Neither clip can be marked, so nothing is pending and the rules can be computed at once.
    rig.at<QPushButton>("slates.compute")->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.page()->result().has_value(); }));
    ASSERT_TRUE(test::spinUntil([&] {
        return rig.text("slates.status") == "Not measured: no slate could be measured, so the sync is not known.";
    })) << rig.text("slates.status").toStdString();
    EXPECT_TRUE(rig.text("slates.result.lines")
                    .startsWith(QString::fromUtf8("Slates: 0 measured of 2 · 0 in sync · 0 off · 2 not verified")));
    // The result is already on screen when the language changes, so the status has to be worded
    // again from the stored result without another command.
    rig.locale->choose("es");
    ASSERT_TRUE(test::spinUntil([&] {
        return rig.text("slates.status") ==
               QString::fromUtf8("Sin medir: no se pudo medir ninguna claqueta, así que la sincronía no se conoce.");
    })) << rig.text("slates.status").toStdString();
    EXPECT_FALSE(rig.text("slates.status").contains(QString::fromUtf8("sincronía:")));
    auto* use = rig.at<QPushButton>("slates.use");
    // Having measured nothing does not lock the button: the operator may go on, and the count of 0
    // in the returned object carries the fact to the caller.
    ASSERT_TRUE(use->isEnabled());
    use->click();
    ASSERT_TRUE(test::spinUntil([&] { return rig.closed; }));
    ASSERT_TRUE(rig.closedWith);
    EXPECT_EQ((*rig.closedWith)["measured"], 0);
}

TEST(SlateCheckPage, AFailedFineStripChangesNothing) {
    Rig rig(Json{{"on", {{"slates_fine", Json::array({Json{{"reply", {{"ok", false}, {"error", "clip moved"}}}}})}}}});
    rig.open({"/v/A"});
    const std::string t = rig.tile("t.jpg");
    rig.done(
        Json::array({{{"clip", "B001"}, {"kind", "pair"}, {"frames", {400, 410}}, {"tiles", {t, t}}, {"step", 10}}}));
    test::find<QPushButton>(rig.at("slate.pair.B001"), "pair.mark")->click();
    rig.waitDialog();
    // With a step of 10 a tap on frame 400 only asks for the fine strip, and the script refuses
    // that.
    QTest::mouseClick(test::find<TileView>(rig.dialog(), "strip.cell.0"), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return rig.frame->snack()->isVisible(); }));
    EXPECT_EQ(rig.frame->snack()->text(), "Could not cut the fine strip: clip moved");
    EXPECT_EQ(rig.dialog(), nullptr);
    // The tapped coarse frame must not be kept as a pick when the fine strip fails: it can be
    // several frames away from the real closing, and the clip would no longer count as pending.
    EXPECT_TRUE(rig.page()->picks().empty());
    EXPECT_EQ(rig.text("slates.status"), "1 clip still needs a closing frame.");
}

TEST(SlateDialogs, StripAnswersAndTiles) {
    test::uiApp();
    QTemporaryDir dir;
    QImage image(480, 270, QImage::Format_RGB32);
    image.fill(Qt::red);
    const std::string good = dir.filePath("good.jpg").toStdString();
    image.save(QString::fromStdString(good), "JPEG");
    const std::string broken = dir.filePath("broken.jpg").toStdString();
    // This file exists but does not decode, while the third tile's path is never created. Both
    // have to end as placeholders.
    std::ofstream(broken) << "not a jpeg";
    TileCache cache;
    DialogHost host;
    host.resize(1200, 900);
    host.show();
    SlatePacket p = packet({{"clip", "A001C001"},
                            {"wav", "S1.wav"},
                            {"scene", "12"},
                            {"take", "3"},
                            {"other_claps", {1, 2}},
                            {"step", 1}});
    const std::vector<std::string> tiles = {good, broken, dir.filePath("missing.jpg").toStdString()};
    // An empty `want` means that the dialog was closed without an answer. That differs from a
    // StripResult with no frame and `noSlate` set, which is an answer and changes the pick.
    struct Case {
        const char* name;
        std::function<void(Dialog*)> act;
        std::optional<slate::StripResult> want;
    };
    const Case cases[] = {
        {"close", [](Dialog* d) { test::find<QPushButton>(d, "strip.close")->click(); }, std::nullopt},
        {"no slate", [](Dialog* d) { test::find<QPushButton>(d, "strip.noSlate")->click(); },
         slate::StripResult{std::nullopt, true}},
        {"tap gives the frame",
         [](Dialog* d) { QTest::mouseClick(test::find<TileView>(d, "strip.cell.1"), Qt::LeftButton); },
         slate::StripResult{51, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool done = false;
        std::optional<slate::StripResult> got;
        // A coroutine made from a lambda reaches its captures through the lambda object, so `run`
        // and the locals it refers to must live until `done` is set. The wait at the end of each
        // round ensures this.
        auto run = [&]() -> QCoro::Task<> {
            auto asking = StripDialog::ask(host, cache, p, {50, 51, 52}, tiles, true, 51);
            got = co_await asking;
            done = true;
        };
        run();
        // The coroutine runs as far as its first wait within the call, so the dialog is already
        // open here without spinning the event loop.
        Dialog* d = host.current();
        ASSERT_TRUE(d);
        EXPECT_EQ(test::find<QLabel>(d, "strip.title")->text(), "A001C001 · S1.wav · scene 12 take 3");
        EXPECT_TRUE(test::find<QLabel>(d, "strip.claps")->text().startsWith("The sound has 2 more hits close by"));
        EXPECT_EQ(test::find<QLabel>(d, "strip.highlighted")->text(),
                  "Highlighted: frame 51 (where the audio puts the clap).");
        EXPECT_EQ(test::find<TileView>(d, "strip.cell.1")->border(), colours::accentCyan);
        // grab() makes a tile paint itself even without a real repaint, and painting is what asks
        // the cache for its picture.
        const auto paint = [&] {
            for (int i = 0; i < 3; ++i) test::find<TileView>(d, ("strip.cell." + std::to_string(i)).c_str())->grab();
        };
        paint();
        // The first painting requests the pictures and the second one draws what has arrived, so
        // the placeholder flags mean something only after both.
        ASSERT_TRUE(test::spinUntil([&] { return cache.waiting() == 0; }));
        paint();
        EXPECT_FALSE(test::find<TileView>(d, "strip.cell.0")->placeholder());
        EXPECT_TRUE(test::find<TileView>(d, "strip.cell.1")->placeholder()) << "an unreadable file";
        EXPECT_TRUE(test::find<TileView>(d, "strip.cell.2")->placeholder()) << "a missing file";
        c.act(d);
        ASSERT_TRUE(test::spinUntil([&] { return done; }));
        // Has to stop the test on a mismatch, since the lines below read `want` whenever `got`
        // holds a value.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->frame, c.want->frame);
            EXPECT_EQ(got->noSlate, c.want->noSlate);
        }
    }
    // A strip says only what it covers: a highlighted frame outside it is named nowhere.
    {
        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            // Highlights frame -10, which is outside the strip of 50 to 52: no label and no border
            // may appear, and the strip must still open and close normally.
            auto asking = StripDialog::ask(host, cache, p, {50, 51, 52}, tiles, true, -10);
            co_await asking;
            done = true;
        };
        run();
        Dialog* d = host.current();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->findChild<QLabel*>("strip.highlighted"), nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(test::find<TileView>(d, ("strip.cell." + std::to_string(i)).c_str())->border(), std::nullopt);
        test::find<QPushButton>(d, "strip.close")->click();
        ASSERT_TRUE(test::spinUntil([&] { return done; }));
    }
    // Decoded at the drawn size, not the file's.
    const QImage small = TileCache::decode(QString::fromStdString(good), QSize(256, 144), TileCache::Fit::crop);
    EXPECT_EQ(small.size(), QSize(256, 144));
    // One tile decoded in full would take 480 x 270 x 4 = 518400 bytes. The cache must hold less
    // than that, which shows that it keeps reduced pictures.
    EXPECT_LT(cache.bytes(), 480u * 270u * 4u);
}

TEST(SlateDialogs, FrameViewerStepsWithTheArrowKeys) {
    test::uiApp();
    TileCache cache;
    DialogHost host;
    host.resize(1200, 900);
    host.show();
    // The names are no real files, as this test looks only at the index, the title and the
    // buttons. The index starts at zero while the title counts from one.
    auto* viewer = new FrameViewer(cache, "A001C001", {"a", "b", "c"}, 0);
    host.open(viewer);
    auto* previous = test::find<QPushButton>(viewer, "viewer.previous");
    auto* next = test::find<QPushButton>(viewer, "viewer.next");
    EXPECT_EQ(test::find<QLabel>(viewer, "viewer.title")->text(), "A001C001 · frame 1 of 3");
    EXPECT_FALSE(previous->isEnabled());
    QTest::keyClick(viewer, Qt::Key_Left);
    EXPECT_EQ(viewer->index(), 0);
    // A held key steps on with its repeats.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(viewer, &repeat);
    QCoreApplication::sendEvent(viewer, &repeat);
    EXPECT_EQ(viewer->index(), 2);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_TRUE(previous->isEnabled());
    // At the last frame the key does nothing: the index neither passes the end nor wraps round to
    // the first.
    QTest::keyClick(viewer, Qt::Key_Right);
    EXPECT_EQ(viewer->index(), 2);
    EXPECT_EQ(test::find<QLabel>(viewer, "viewer.title")->text(), "A001C001 · frame 3 of 3");
    previous->click();
    EXPECT_EQ(viewer->index(), 1);
    test::find<QPushButton>(viewer, "viewer.close")->click();
    EXPECT_EQ(host.current(), nullptr);
}

TEST(SlateDialogs, SceneRowAndTheSceneTakeDialog) {
    test::uiApp();
    // No slate page is opened here; the rig provides the services and the frame in which the row's
    // dialog appears.
    Rig rig;
    TileCache cache;
    // Keeps each answer the row reports; an empty entry stands for leaving the scene undecided.
    // setPick() must add nothing here, which the size checks after the clicks confirm.
    std::vector<std::optional<Json>> changes;
    SlatePacket p = packet({{"clip", "A001C001"},
                            {"kind", "scene"},
                            {"tiles", {"a", "b"}},
                            {"candidates",
                             {{{"scene", "4"}, {"take", "02"}, {"mos", true}, {"source", "wav"}},
                              {{"scene", "5"}, {"take", "01"}, {"source", "script"}}}}});
    auto* row =
        new SceneRow(rig.frame->services(), cache, p, [&](std::optional<Json> pick) { changes.push_back(pick); });
    row->show();
    auto* first = test::find<QPushButton>(row, "scene.candidate.0");
    EXPECT_EQ(first->text(), QString::fromUtf8("4 T02 MOS  ·  wav"));
    EXPECT_FALSE(row->property("picked").toBool());
    // Differs from the first candidate in "mos" alone, so the candidate still shows as selected
    // and no separate button for a typed pick appears.
    row->setPick(Json{{"scene", "4"}, {"take", "02"}, {"mos", false}});
    EXPECT_TRUE(first->property("selected").toBool()) << "MOS differs, still that candidate";
    EXPECT_FALSE(test::find<QPushButton>(row, "scene.typed")->isVisible());
    EXPECT_EQ(test::find<QPushButton>(row, "scene.other")->text(), QString::fromUtf8("Other…"));
    first->click();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], (Json{{"scene", "4"}, {"take", "02"}, {"mos", true}}));
    // Matches neither candidate, so the row shows it on the "typed" button and offers to edit it.
    // The mixed case of the take prepares the check of the dialog below.
    row->setPick(Json{{"scene", "9"}, {"take", "FalSo"}, {"mos", false}});
    EXPECT_TRUE(test::find<QPushButton>(row, "scene.typed")->isVisible());
    EXPECT_EQ(test::find<QPushButton>(row, "scene.typed")->text(), QString::fromUtf8("9 TFalSo  ·  typed"));
    EXPECT_EQ(test::find<QPushButton>(row, "scene.other")->text(), QString::fromUtf8("Edit…"));

    // The dialog opens on the pick: false start on for any letter case; an empty scene stays open.
    test::find<QPushButton>(row, "scene.other")->click();
    rig.waitDialog();
    Dialog* d = rig.dialog();
    EXPECT_TRUE(test::find<QCheckBox>(d, "scene.falseStart")->isChecked());
    auto* scene = test::find<QLineEdit>(d, "scene.scene");
    EXPECT_EQ(d->focusWidget(), scene);
    scene->clear();
    QTest::keyClick(scene, Qt::Key_Return);
    // The same pointer shows that the dialog was not closed and opened again.
    EXPECT_EQ(rig.dialog(), d) << "a blank scene keeps it open";
    QTest::keyClicks(scene, " 12A ");
    // Unticked before the take is typed: with the false start on, the answer would be "FALSO"
    // whatever the field holds.
    test::find<QCheckBox>(d, "scene.falseStart")->setChecked(false);
    auto* take = test::find<QLineEdit>(d, "scene.take");
    take->clear();
    QTest::keyClicks(take, "3");
    QTest::keyClick(take, Qt::Key_Return);
    ASSERT_TRUE(test::spinUntil([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes[1], (Json{{"scene", "12A"}, {"take", "03"}, {"mos", false}}));
    test::find<QPushButton>(row, "scene.leave")->click();
    EXPECT_EQ(changes.back(), std::nullopt);
    // The row was made without a parent, so nothing else deletes it. It has to go before the
    // cache, the rig and the `changes` list that it refers to.
    delete row;
}

}  // namespace
}  // namespace qz::app::slate_check_page_test
