// The setup page's scan and pre-check panels: their lines, status, warnings and advice as
// tables of replies (pure functions, no widgets), then the panels on the offscreen platform
// (what shows while loading, which buttons are offered, the actions they run) and Spanish.

#include "qz_uploader_app/ui/scan_precheck_panels.hpp"
#include "qz_uploader_app/l10n/app_localizations.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "tests/app/page_rig.hpp"

#include <gmock/gmock.h>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace qz::app {
namespace {

using ::testing::ElementsAre;

// Scans are built from reply text and not field by field, so the tables also exercise how absent
// or odd fields are read.
DayScan scanOf(const char* json) {
    return DayScan::fromJson(Json::parse(json));
}

// Wraps the given object under the key the reader expects: {"wavs":1} becomes
// {"precheck":{"wavs":1}}. The rows can then hold the inner object alone.
DayPrecheck precheckOf(const char* json) {
    return DayPrecheck::fromJson(Json::parse(std::string(R"({"precheck":)") + json + "}"));
}

// For functions that take their language as an argument, so those results do not depend on the
// application's current language.
const AppLocalizations& english() {
    return AppLocalizations::lookup("en");
}

TEST(DayPanelsNames, FirstSixThenHowManyMore) {
    test::uiApp();
    EXPECT_EQ(namesList({}), "");
    // Exactly six names fit without a suffix. Eight names show six and "+2", the number left out
    // and not the total.
    EXPECT_EQ(namesList({"a", "b", "c", "d", "e", "f"}), "a, b, c, d, e, f");
    EXPECT_EQ(namesList({"a", "b", "c", "d", "e", "f", "g", "h"}), "a, b, c, d, e, f +2");
}

TEST(DayScanPanelLines, Table) {
    test::uiApp();
    struct Row {
        const char* name;
        const char* scan;
        // The order of the tuples is checked along with their content.
        std::vector<std::tuple<std::string, QString, QRgb, QString>> lines;  // key, value, colour, detail
        // Just the beginning of the total's text, as it goes on with more words that are not
        // compared here.
        QString total;
    };
    // Sizes use steps of 1000. A card marked as sound moves to the sound line: its 500 bytes and
    // 500 loose ones make 1.00 KB, and the total adds the 1000 byte camera card. The colour of the
    // sound line follows `has_sound` and its value follows the files, so a listed WAV can be red
    // and "not found" can be green. Ignored files stay out of the total: 7000 + 10 + 5 bytes print
    // as 7.01 KB despite 9 MB ignored.
    const std::vector<Row> rows = {
        {"no cards and no sound",
         R"({"cards":[],"groups":{}})",
         {{"cards", "none found", colours::errorRed, "Is this the day folder? Cards are the folders with an MHL."},
          {"sound", "not found", colours::errorRed,
           "The executive dailies would be silent. Drop the sound roll in the day folder; it uploads on its own."}},
         "Total 0 B."},
        {"loose WAVs only, with sound",
         R"({"cards":[{"name":"A001","bytes":2500000000}],"groups":{"sound":{"files":["SND/T1.wav","SND/T2.wav"],"bytes":4000}},"has_sound":true})",
         {{"cards", "1 · 2.50 GB", colours::okGreen, "A001"},
          {"sound", "2 files · 4.00 KB", colours::okGreen, "no MHL: uploaded as day materials"}},
         "Total 2.50 GB."},
        {"loose WAV the scan does not count as sound",
         R"({"cards":[{"name":"A001","bytes":1}],"groups":{"sound":{"files":["T1.wav"],"bytes":10}}})",
         {{"cards", "1 · 1 B", colours::okGreen, "A001"},
          {"sound", "1 file · 10 B", colours::errorRed, "no MHL: uploaded as day materials"}},
         "Total 11 B."},
        {"sound rolls with their MHL and loose sound",
         R"({"cards":[{"name":"A001","bytes":1000},{"name":"SOUND_01","bytes":500,"sound":true}],
             "groups":{"sound":{"files":["x.wav"],"bytes":500}},"has_sound":true})",
         {{"cards", "1 · 1.00 KB", colours::okGreen, "A001"},
          {"sound", "1 roll · 1.00 KB", colours::okGreen, "verified against its MHL"}},
         "Total 2.00 KB."},
        {"seven LUTs, a CDL, metadata and ignored files",
         R"({"cards":[{"name":"A001"},{"name":"A002"},{"name":"B001"}],"has_sound":true,
             "groups":{"lut":{"files":["LUT/a.cube","LUT/b.cube","LUT/c.cube","LUT/d.cube","LUT/e.cube","LUT/f.cube","LUT/g.cube"],"bytes":7000},
                       "cdl":{"files":["c.cdl"],"bytes":10},"metadata":{"files":["meta/report.csv"],"bytes":5},
                       "ignored":{"files":["Thumbs/x.jpg","Proxy/a.mov","Proxy/b.mov","notes.txt"],"bytes":9000000},
                       "odd":[1]}})",
         {{"cards", "3 · 0 B", colours::okGreen, "A001, A002, B001"},
          {"sound", "not found", colours::okGreen,
           "The executive dailies would be silent. Drop the sound roll in the day folder; it uploads on its own."},
          {"lut", "7 · 7.00 KB", colours::accentCyan, "a.cube, b.cube, c.cube, d.cube, e.cube, f.cube +1"},
          {"cdl", "1 · 10 B", colours::accentCyan, "c.cdl"},
          {"metadata", "1 · 5 B", colours::accentCyan, "report.csv"},
          {"ignored", "4 · 9.00 MB", colours::muted, "stays on the disk: Proxy, Thumbs, notes.txt"}},
         "Total 7.01 KB."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const DayScan scan = scanOf(row.scan);
        // Each known group that is present gets a line, while the malformed "odd" entry gives
        // none. Folders are cut from LUT names, and ignored files are gathered by top folder, so
        // two files under Proxy appear once.
        const auto lines = DayScanPanel::linesOf(scan);
        // Stops here on a mismatch, since the loop below indexes both lists by the same number.
        ASSERT_EQ(lines.size(), row.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i].key);
            EXPECT_EQ(lines[i].key, std::get<0>(row.lines[i]));
            EXPECT_EQ(lines[i].value, std::get<1>(row.lines[i]));
            EXPECT_EQ(lines[i].colour, std::get<2>(row.lines[i]));
            EXPECT_EQ(lines[i].detail, std::get<3>(row.lines[i]));
        }
        EXPECT_TRUE(DayScanPanel::totalOf(scan).startsWith(row.total)) << DayScanPanel::totalOf(scan).toStdString();
    }
}

TEST(DayScanPanelWidget, LinesTheRescanAndItsSpinner) {
    test::uiApp();
    int rescans = 0;
    // The panel starts no scan itself: it calls this function and shows what it is later given.
    DayScanPanel panel([&] { ++rescans; });
    panel.resize(720, 400);
    panel.show();
    // The LUT group has no byte count, which must not keep its line from showing.
    panel.set(scanOf(R"({"cards":[{"name":"A001","bytes":1000}],"groups":{"lut":{"files":["a.cube"]}}})"), false);
    auto* rescan = test::find<BusyButton>(&panel, "scan.rescan");
    EXPECT_EQ(rescan->text(), "Rescan");
    QTest::mouseClick(rescan, Qt::LeftButton);
    EXPECT_EQ(rescans, 1);
    const auto* cards = test::find(&panel, "scan.line.cards");
    EXPECT_EQ(test::find<QLabel>(cards, "line.value")->text(), "1 · 1.00 KB");
    EXPECT_EQ(test::find<ClampedLabel>(cards, "line.detail")->text(), "A001");
    // The group is in the scan, so the lookup must succeed.
    EXPECT_NO_THROW(test::find(&panel, "scan.line.lut"));
    // Searched with `findChildren` because absence is the expected result: a group missing from
    // the scan gets no row.
    EXPECT_EQ(panel.findChildren<QWidget*>(QStringLiteral("scan.line.cdl")).size(), 0);
    EXPECT_TRUE(test::find<QLabel>(&panel, "scan.total")->text().startsWith("Total 1.00 KB."));

    // The same scan is given again with the loading flag on, as happens when a rescan starts over
    // lines already on screen.
    panel.set(panel.scan(), true);
    // The pointer found before the second `set` is still used, so the button has to be updated in
    // place and not rebuilt.
    EXPECT_TRUE(rescan->busy());
    // Disabled while busy, so a second click cannot ask for another scan on top of the running
    // one.
    EXPECT_FALSE(rescan->isEnabled());
}

TEST(DayScanPanelWidget, ADetailKeepsToTwoLinesCutWithAnEllipsis) {
    test::uiApp();
    ClampedLabel label(2);
    QString names;
    // Forty padded names of ten characters each, A000C001 to A039C001, give 400 characters: far
    // too long for two lines at 200 pixels, but short enough for one at 4000.
    for (int i = 0; i < 40; ++i) names += QStringLiteral("A%1C001, ").arg(i, 3, 10, QLatin1Char('0'));
    label.setText(names);
    const auto lines = label.shownLines(200);
    ASSERT_EQ(lines.size(), 2);
    // The ellipsis belongs on the last line shown and tells the reader that names were cut.
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("…")));
    EXPECT_EQ(label.shownLines(4000).size(), 1);
    // The height asked for is that of the two lines kept, so a long list cannot push the rows
    // below it down.
    EXPECT_EQ(label.heightForWidth(200), 2 * QFontMetrics(label.font()).lineSpacing());
}

TEST(PrecheckPanelStatus, TheFirstRowThatHoldsDecides) {
    test::uiApp();
    struct Row {
        const char* name;
        // In order: the reply, whether a check is running, its error, and the number of slate
        // corrections, which is absent until the slates have been checked.
        PrecheckShown shown;
        QString text;
        QRgb colour;
    };
    // Four clips, three of them full and one partial. The status counts the full ones, hence "3 of
    // 4", although the reply says ok.
    const char* matched = R"({"clips":4,"wavs":2,"full":[1,2,3],"partial":[4],"ok":true})";
    // Earlier rows also meet later conditions, which is what proves the order: the first has a
    // good reply and an error, yet loading wins. Clips to measure are counted by the length of
    // `pairs`, and the others by the length of `uncovered` and `partial`, so the entries may be
    // plain numbers. One and several clips have separate rows because the wording changes.
    const std::vector<Row> rows = {
        {"loading wins",
         {precheckOf(matched), true, "boom", std::nullopt},
         "Checking sound against camera…",
         colours::muted},
        {"an error",
         {precheckOf(matched), false, "The core did not answer \"precheck\" in time.", std::nullopt},
         "Could not check: The core did not answer \"precheck\" in time.",
         colours::amber},
        {"not checked", {std::nullopt, false, std::nullopt, std::nullopt}, "Not checked yet", colours::muted},
        {"no WAV",
         {precheckOf(R"({"clips":3,"wavs":0,"ok":true})"), false, std::nullopt, std::nullopt},
         "No sound files in the day folder",
         colours::amber},
        {"one clip to measure",
         {precheckOf(R"({"clips":3,"wavs":2,"needs_slate_measure":true,"pairs":[{"clip":"A","wav":"T1.wav"}]})"), false,
          std::nullopt, std::nullopt},
         "1 clip has sound that does not match by timecode",
         colours::amber},
        {"clips to measure",
         {precheckOf(R"({"clips":3,"wavs":2,"needs_slate_measure":true,"pairs":[{"clip":"A"},{"clip":"B"}]})"), false,
          std::nullopt, std::nullopt},
         "2 clips have sound that does not match by timecode",
         colours::amber},
        {"one clip uncovered",
         {precheckOf(R"({"clips":3,"wavs":2,"uncovered":["A"],"partial":[1,2]})"), false, std::nullopt, std::nullopt},
         "1 clip without sound · 2 partial",
         colours::amber},
        {"clips uncovered",
         {precheckOf(R"({"clips":3,"wavs":2,"uncovered":["A","B","C"]})"), false, std::nullopt, std::nullopt},
         "3 clips without sound · 0 partial",
         colours::amber},
        {"matched",
         {precheckOf(matched), false, std::nullopt, std::nullopt},
         "3 of 4 clips match their sound by timecode",
         colours::okGreen},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto status = PrecheckPanel::statusOf(row.shown);
        EXPECT_EQ(status.text, row.text);
        EXPECT_EQ(status.colour, row.colour);
    }
}

TEST(PrecheckPanelWarnings, Table) {
    test::uiApp();
    struct Row {
        const char* name;
        const char* precheck;
        // The whole list is compared, so an extra warning fails as well as a missing one.
        std::vector<QString> warnings;
    };
    // Expected just when both signs agree: the flag is false and the clips off the clock are as
    // many as the clips of the day.
    const QString wholeDay =
        "The camera timecode is not time of day on the whole day (it differs from the camera clock): syncing by "
        "timecode will not work.";
    // Two of two clips off with the flag false is the whole day. Without the flag, or with one of
    // five off, the warning gives a range from first to last, and a single clip stands at both
    // ends. Names are cut to their clip part, so A001C001_x.mov reads A001C001. Pairs matched by
    // clock and by order together are reported as "by order". With no WAV at all, the warning
    // about unpaired clips is dropped.
    const std::vector<Row> rows = {
        {"no WAV: no unpaired-clip warning",
         R"({"clips":2,"wavs":0,"unpaired_clips":["A001C001"]})",
         {"The day has no sound WAV files."}},
        {"every clip off the clock, the flag false",
         R"({"clips":2,"wavs":1,"tc_off_clock":["A001C001_x.mov","A001C009_x.mov"],"camera_tc_is_clock":false})",
         {wholeDay}},
        {"every clip off the clock, no flag",
         R"({"clips":2,"wavs":1,"tc_off_clock":["A001C001_x.mov","A001C009_x.mov"]})",
         {"2 clips with a timecode that is not time of day (A001C001 … A001C009): the jam was lost for part of the "
          "day."}},
        {"part of the day off, the flag false",
         R"({"clips":5,"wavs":1,"tc_off_clock":["B002_C004.mxf"],"camera_tc_is_clock":false})",
         {"1 clip with a timecode that is not time of day (B002_C004 … B002_C004): the jam was lost for part of the "
          "day."}},
        {"one likely pair by the clock",
         R"({"clips":2,"wavs":1,"pairs":[{"clip":"A","wav":"T1.wav","how":"clock"}]})",
         {"1 clip without a WAV by timecode has a likely match by camera clock: the slate must be measured to sync "
          "it."}},
        {"pairs by order and clips with no WAV",
         R"({"clips":4,"wavs":2,"pairs":[{"clip":"A","how":"order"},{"clip":"B","how":"clock"}],"unpaired_clips":["C","D","E"]})",
         {"2 clips without a WAV by timecode have a likely match by order: the slate must be measured to sync them.",
          "3 clips with no WAV nearby: probably no production sound (false start, MOS, the sound mixer did not "
          "record)."}},
        {"one clip with no WAV",
         R"({"clips":4,"wavs":2,"unpaired_clips":["C"]})",
         {"1 clip with no WAV nearby: probably no production sound (false start, MOS, the sound mixer did not "
          "record)."}},
        {"nothing to say; the core's own warnings are not shown",
         R"({"clips":4,"wavs":2,"warnings":["core text"]})",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The language is passed in, so the expected texts are English whatever the application
        // shows.
        EXPECT_EQ(PrecheckPanel::warningsOf(precheckOf(row.precheck), english()), row.warnings);
    }
    // Several warnings at once, to fix their order: missing sound, then timecode, then likely
    // pairs. Having no WAV drops the unpaired clips but not the other two. One clip of one is off
    // the clock, so the whole-day text applies. Spanish comes from the argument alone, as the
    // application is not switched.
    EXPECT_THAT(
        PrecheckPanel::warningsOf(
            precheckOf(
                R"({"clips":1,"wavs":0,"pairs":[{"clip":"A","how":"clock"}],"tc_off_clock":["A"],"camera_tc_is_clock":false})"),
            AppLocalizations::lookup("es")),
        ElementsAre("La jornada no tiene archivos WAV de sonido.",
                    "El timecode de la cámara no es hora del día en toda la jornada (difiere del reloj de la cámara): "
                    "sincronizar por timecode no funcionará.",
                    "1 clip sin WAV por timecode tiene una coincidencia probable por reloj de la cámara: hay que medir "
                    "la claqueta para sincronizarlo."));
}

TEST(PrecheckPanelAdviceAndDetails, Tables) {
    test::uiApp();
    const DayPrecheck measure = precheckOf(R"({"wavs":1,"needs_slate_measure":true})");
    const DayPrecheck fine = precheckOf(R"({"wavs":1,"ok":true})");
    // The number is the count of corrections. Absent means the slates were never checked, which
    // must read differently from zero, where they were checked and nothing needs moving. Once
    // there is a count, it decides the text, even for a reply that asked for measuring.
    const std::vector<std::tuple<const char*, DayPrecheck, std::optional<int>, QString>> advice = {
        {"not checked, to measure", measure, std::nullopt, "Processing now would sync by timecode"},
        {"not checked, matching", fine, std::nullopt, "Timecode matches."},
        {"checked, none needed", measure, 0, "Slates checked: everything in sync. Process the day as it is."},
        {"one correction", fine, 1,
         "Slates checked: 1 sync correction ready; the node applies it when it processes the day."},
        {"corrections", fine, 3,
         "Slates checked: 3 sync corrections ready; the node applies them when it processes the day."},
    };
    for (const auto& [name, precheck, rules, text] : advice) {
        SCOPED_TRACE(name);
        // Compared by its beginning, since the advice for unchecked slates goes on after these
        // words.
        EXPECT_TRUE(PrecheckPanel::adviceOf(precheck, rules).startsWith(text));
        // The third argument is how many clips were measured. Any clips measured leave the advice
        // as it is without that number; zero is the special case tried below.
        EXPECT_EQ(PrecheckPanel::adviceOf(precheck, rules, 2), PrecheckPanel::adviceOf(precheck, rules))
            << "measured clips change nothing of it";
    }
    // Checked, and no clip could be measured: no correction, and no "in sync" either.
    EXPECT_EQ(PrecheckPanel::adviceOf(fine, 0, 0),
              "Slates not measured: no clip could be measured, so the sync is not checked. Process the day as it is "
              "or check the slates again.");
    // A correction that is ready counts for more than the number measured, so zero measured clips
    // do not turn this into "not measured".
    EXPECT_EQ(PrecheckPanel::adviceOf(fine, 1, 0),
              "Slates checked: 1 sync correction ready; the node applies it when it processes the day.");

    // Covers the ways a clip name is shortened: A001C003_230815.mov gives A001C003,
    // A_0043C003_x.mov gives A_0043C003 and B001_C002.mxf loses its extension. A name without that
    // pattern, lower_a.mov, stays whole.
    const auto rows = PrecheckPanel::detailsOf(precheckOf(
        R"({"full":[1,2],"partial":[3],"uncovered":["x"],"wav_unused":["a","b"],
            "pairs":[{"clip":"A001C003_230815.mov","wav":"T1.wav","how":"clock"},{"clip":"lower_a.mov","wav":"T2.wav"}],
            "unpaired_clips":["A_0043C003_x.mov","B001_C002.mxf"],"unpaired_wavs":["T9.wav"]})"));
    // Guards the indexed rows below.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], std::make_pair(QString("By timecode"),
                                      QString("2 complete · 1 partial · 1 without sound · 2 WAV unused")));
    // The second pair does not say how it was matched, and the text still reads "by camera clock";
    // it takes an "order" pair to change that wording.
    EXPECT_EQ(rows[1].second,
              "A001C003 ↔ T1.wav, lower_a.mov ↔ T2.wav (by camera clock; the slate must be measured "
              "to sync them)");
    EXPECT_EQ(rows[2], std::make_pair(QString("No sound"), QString("A_0043C003, B001_C002")));
    EXPECT_EQ(rows[3], std::make_pair(QString("WAV without clip"), QString("T9.wav")));
    // An empty reply still gives the timecode row with its counts, while the other three rows need
    // entries to appear.
    EXPECT_EQ(PrecheckPanel::detailsOf(precheckOf("{}")).size(), 1u);
}

struct PanelRig {
    // Members are initialised in the order they are declared, so this one starts the Qt
    // application before the translations and the panel are made. The comma expression is there
    // for that call; the value itself is not used.
    bool started = (test::uiApp(), true);
    // The app's language, English, whatever the system's is (the tests also run in Spanish).
    Translations language;
    // The actions reach these counters through `this`, so the rig has to stay where it was built
    // and not be copied or moved.
    int slates = 0, names = 0, agent = 0, reruns = 0;
    // Declared last and so destroyed first, while the counters and the language are still there.
    std::unique_ptr<PrecheckPanel> panel;
    explicit PanelRig(bool allActions = true) {
        // Set before the panel is built, so its first texts are already English.
        language.use("en");
        // The two actions not named here stay empty, and an empty action means its button is not
        // offered.
        PrecheckActions actions{.rerun = [this] { ++reruns; }, .checkSlates = [this] { ++slates; }};
        if (allActions) {
            actions.previewNames = [this] { ++names; };
            actions.assistant = [this] { ++agent; };
        }
        panel = std::make_unique<PrecheckPanel>(actions);
        panel->resize(720, 500);
        panel->show();
    }
    template <class T = QWidget>
    T* w(const char* name) const {
        return test::find<T>(panel.get(), name);
    }
    // Asks whether the widget would show inside the panel, which does not depend on the panel
    // itself being on screen.
    bool shown(const char* name) const { return w(name)->isVisibleTo(panel.get()); }
};

TEST(PrecheckPanelWidget, WhatShowsWhen) {
    struct Row {
        const char* name;
        PrecheckShown shown;
        bool allActions;
        // Whether the part below the header and status is expected to show.
        bool body;
        std::vector<std::string> buttons;  // visible buttons
        // Left empty when the button is not offered, in which case its text is not compared.
        QString slatesText;
    };
    const char* withSound = R"({"clips":2,"wavs":2,"full":[1,2],"ok":true})";
    // The first row has a complete reply and still hides the body, because a running check makes
    // it out of date. A reply without WAVs shows the body, for its warnings and details, but no
    // buttons. A count of zero corrections is enough to change "Check slates" to "Check slates
    // again".
    const std::vector<Row> rows = {
        {"loading: header and status only",
         {precheckOf(withSound), true, std::nullopt, std::nullopt},
         true,
         false,
         {},
         ""},
        {"not checked yet", {std::nullopt, false, std::nullopt, std::nullopt}, true, false, {}, ""},
        {"wavs 0: no buttons at all",
         {precheckOf(R"({"clips":2,"wavs":0})"), false, std::nullopt, std::nullopt},
         true,
         true,
         {},
         ""},
        {"every button",
         {precheckOf(withSound), false, std::nullopt, std::nullopt},
         true,
         true,
         {"precheck.slates", "precheck.names", "precheck.agent"},
         "Check slates"},
        {"checked with no correction",
         {precheckOf(withSound), false, std::nullopt, 0},
         true,
         true,
         {"precheck.slates", "precheck.names", "precheck.agent"},
         "Check slates again"},
        {"actions not given",
         {precheckOf(withSound), false, std::nullopt, std::nullopt},
         false,
         true,
         {"precheck.slates"},
         "Check slates"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PanelRig rig(row.allActions);
        rig.panel->set(row.shown);
        EXPECT_TRUE(rig.shown("precheck.status"));
        // The button for checking again spins exactly while a check is loading; the other states
        // leave it ready.
        EXPECT_EQ(rig.w<BusyButton>("precheck.rerun")->busy(), row.shown.loading);
        EXPECT_EQ(rig.shown("precheck.body"), row.body);
        std::vector<std::string> visible;
        // Without a body the buttons are not looked at and the list stays empty; the check of the
        // body above covers that state.
        for (const char* b : {"precheck.slates", "precheck.names", "precheck.agent"})
            if (row.body && rig.shown("precheck.buttons") && rig.shown(b)) visible.push_back(b);
        EXPECT_EQ(visible, row.buttons);
        if (!row.slatesText.isEmpty()) EXPECT_EQ(rig.w<QPushButton>("precheck.slates")->text(), row.slatesText);
    }
}

TEST(PrecheckPanelWidget, ButtonsRunTheirActionsAndWarningsShow) {
    PanelRig rig;
    // One clip is both uncovered and unpaired, so it feeds the status line and a warning from the
    // same reply.
    rig.panel->set(
        {precheckOf(R"({"clips":2,"wavs":1,"uncovered":["A001C001_x.mov"],"unpaired_clips":["A001C001_x.mov"]})"),
         false, std::nullopt, std::nullopt});
    QTest::mouseClick(rig.w<QPushButton>("precheck.slates"), Qt::LeftButton);
    QTest::mouseClick(rig.w<QPushButton>("precheck.names"), Qt::LeftButton);
    QTest::mouseClick(rig.w<QPushButton>("precheck.agent"), Qt::LeftButton);
    QTest::mouseClick(rig.w<QPushButton>("precheck.rerun"), Qt::LeftButton);
    // All four counters are compared together, so a button wired to the wrong action, or to two of
    // them, shows up.
    EXPECT_EQ(std::make_tuple(rig.slates, rig.names, rig.agent, rig.reruns), std::make_tuple(1, 1, 1, 1));
    const auto warnings = rig.panel->findChildren<QLabel*>(QStringLiteral("warning.text"));
    // The uncovered clip is told in the status and adds no second warning.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0]->text().startsWith("1 clip with no WAV nearby"));
    EXPECT_EQ(rig.w<QLabel>("precheck.status")->text(), "1 clip without sound · 0 partial");
}

TEST(DayPanelsSpanish, TextsFollowTheLanguage) {
    // The rig installs English first; the Spanish set below is laid over it and removed before it.
    PanelRig rig;
    Translations spanish;
    spanish.use("es");
    rig.panel->set({precheckOf(R"({"clips":2,"wavs":0})"), false, std::nullopt, std::nullopt});
    EXPECT_EQ(rig.w<QLabel>("precheck.status")->text(), "No hay archivos de sonido en la carpeta de la jornada");
    const auto warnings = rig.panel->findChildren<QLabel*>(QStringLiteral("warning.text"));
    ASSERT_EQ(warnings.size(), 1);
    // The panel passes its own language to the warnings, unlike the tables above, which choose one
    // by hand.
    EXPECT_EQ(warnings[0]->text(), "La jornada no tiene archivos WAV de sonido.") << "the panel's own language";
    EXPECT_EQ(rig.w<BusyButton>("precheck.rerun")->text(), "Verificar de nuevo");
    // `linesOf` takes no language, so it has to follow the application's. The group has no byte
    // count and shows as 0 B.
    const auto lines = DayScanPanel::linesOf(scanOf(R"({"cards":[],"groups":{"sound":{"files":["a.wav","b.wav"]}}})"));
    EXPECT_EQ(lines[0].value, "no se encontraron");
    EXPECT_EQ(lines[1].value, "2 archivos · 0 B");
    EXPECT_EQ(lines[1].detail, "sin MHL: se sube como material de la jornada");
    spanish.use("en");
    // The reply is not set again after the switch, so the panel has to rebuild its texts from the
    // one it holds. The change arrives through the event loop, hence the wait.
    EXPECT_TRUE(test::spinUntil([&] {
        return rig.w<QLabel>("precheck.status")->text() == "No sound files in the day folder";
    })) << "retranslated in place";
}

}  // namespace
}  // namespace qz::app
