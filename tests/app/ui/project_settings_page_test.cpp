// The project settings page on the offscreen platform over an in-memory preferences store:
// what each control stores (the disk name trimmed per keystroke, the bandwidth values
// together with the trimmed schedule), that a refresh stores nothing, the rows of local mode,
// stored values outside the choices, and the Spanish texts.

#include "qz_uploader_app/ui/project_settings_page.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "tests/app/page_rig.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

namespace qz::app::project_settings_page_test {
namespace {

//! A store that counts its writes.
class CountingPreferences : public MemoryPreferences {
public:
    // Counts calls, not changes: writing the value a key already holds still adds one. The base
    // class does the storing.
    void setString(const std::string& key, const std::string& value) override {
        ++writes;
        MemoryPreferences::setString(key, value);
    }
    int writes = 0;
};

// The base is built first and takes the counting store through its prepare hook, so the references
// below bind to objects that already exist. The page, a member of this derived part, is destroyed
// before the base's services and store.
struct Rig : test::PageRig {
    CountingPreferences& prefs;
    Settings& settings;
    std::unique_ptr<ProjectSettingsPage> page;

    explicit Rig(std::function<void(CountingPreferences&)> stored = {})
        : PageRig({.prepare =
                       [stored](PageRig& rig) {
                           auto counting = std::make_unique<CountingPreferences>();
                           // Seeding happens before the page exists, so its first display starts
                           // from these values. These writes are counted too, so a test has to
                           // compare with a count taken after the rig is built.
                           if (stored) stored(*counting);
                           // The raw pointer is taken before the move, because the move leaves
                           // `counting` null.
                           rig.store = counting.get();
                           rig.ownStore = std::move(counting);
                       }}),
          prefs(static_cast<CountingPreferences&>(*ownStore)),
          settings(*PageRig::settings) {
        open();
    }
    // Also called in mid-test to reopen the page over the same store and settings. The old page is
    // destroyed then, so widget pointers found earlier must be looked up again.
    void open() {
        page = std::make_unique<ProjectSettingsPage>(*services);
        page->resize(900, 700);
        page->show();
        settle();
    }
    // Runs the event loop briefly so that queued signals and posted events reach the page before
    // the checks.
    void settle() { test::spinFor(std::chrono::milliseconds(20)); }
    template <class T = QWidget>
    T* w(const char* name) {
        return test::find<T>(page.get(), name);
    }
    // The marker tells a key that was never written from one that holds an empty string.
    std::string stored(const std::string& key) const { return prefs.getString(key).value_or("<none>"); }
    //! Picks the entry shown as `text` the way the operator does.
    void choose(const char* box, const QString& text) {
        auto* combo = w<QComboBox>(box);
        const int at = combo->findText(text);
        // A failed ASSERT leaves this helper but not the test that called it; it does keep -1, the
        // answer for a missing text, from being selected.
        ASSERT_GE(at, 0) << text.toStdString();
        combo->setCurrentIndex(at);
        // Qt emits `activated` for a user's choice and not for `setCurrentIndex`, so the signal is
        // sent by hand.
        emit combo->activated(at);
        settle();
    }
};

TEST(ProjectSettingsPage, DiskNameIsStoredTrimmedOnEveryKeystroke) {
    // The disk name row is hidden outside local mode, so the mode is seeded before the page opens.
    Rig rig([](auto& p) { p.setString("qz_local_mode", "true"); });
    auto* prefix = rig.w<QLineEdit>("settings.prefix");
    prefix->clear();
    QTest::keyClicks(prefix, "  TAXI_B ");
    rig.settle();
    // The field keeps the spaces as typed and the stored copy alone is trimmed. Writing the
    // trimmed text back on each key would remove a space before the next word could follow it.
    EXPECT_EQ(prefix->text(), "  TAXI_B ");
    EXPECT_EQ(rig.stored("qz_disk_prefix"), "TAXI_B");
    prefix->selectAll();
    QTest::keyClick(prefix, Qt::Key_Backspace);
    // Read without settling, so the save has to happen while the key is handled. Clearing the
    // field stores an empty string and does not leave the old name in place.
    EXPECT_EQ(rig.stored("qz_disk_prefix"), "");
    QTest::keyClicks(prefix, " A ");
    // A new page loads what was stored, so the typed " A " comes back as "A".
    rig.open();
    EXPECT_EQ(rig.w<QLineEdit>("settings.prefix")->text(), "A");
}

TEST(ProjectSettingsPage, BandwidthValuesAreStoredTogether) {
    Rig rig;
    auto* schedule = rig.w<QLineEdit>("settings.schedule");
    QTest::keyClicks(schedule, "  22:00-06:00=off ");
    EXPECT_EQ(rig.stored("qz_schedule"), "22:00-06:00=off");
    // Typing the schedule alone also writes the count, here its default of 8, because the three
    // bandwidth values are saved in one go.
    EXPECT_EQ(rig.stored("qz_concurrency"), "8");

    rig.choose("settings.speed", "100 Mbps");
    EXPECT_EQ(rig.stored("qz_limit_mbps"), "100");
    // The choice is in megabits and the core's limit in megabytes: 100 / 8 = 12.50 MB/s.
    EXPECT_EQ(rig.settings.limitForCore(), "12.50MB/s");
    rig.choose("settings.count", "16");
    EXPECT_EQ(rig.stored("qz_concurrency"), "16");
    EXPECT_EQ(rig.stored("qz_limit_mbps"), "100");
    EXPECT_EQ(rig.stored("qz_schedule"), "22:00-06:00=off");
    // Two later saves refreshed the page, yet the field still has its outer spaces. A refresh must
    // not replace the operator's text when it differs from the stored value by trimming alone.
    EXPECT_EQ(schedule->text(), "  22:00-06:00=off ");
    rig.choose("settings.speed", "No limit");
    EXPECT_EQ(rig.stored("qz_limit_mbps"), "0");
    // The stored "0" means no limit, and it reaches the core as an absent value, not as a rate of
    // zero.
    EXPECT_EQ(rig.settings.limitForCore(), std::nullopt);
}

TEST(ProjectSettingsPage, LocalModeRows) {
    Rig rig;
    auto* local = rig.w<QCheckBox>("settings.local");
    EXPECT_FALSE(local->isChecked());
    EXPECT_FALSE(rig.w("settings.verify")->isVisible());
    EXPECT_FALSE(rig.w("settings.prefix")->isVisible());
    // The only row of the panel has no rule below it.
    const auto rules = local->parentWidget()->findChildren<QFrame*>();
    // QLabel is a QFrame as well, so the search also returns labels; the `kind` property picks out
    // the rules.
    for (QFrame* rule : rules)
        if (rule->property("kind") == "rule") EXPECT_FALSE(rule->isVisible());

    // A real click goes through the check box's own signals, so this covers both the save and the
    // rows that appear after it.
    QTest::mouseClick(local, Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(rig.stored("qz_local_mode"), "true");
    EXPECT_TRUE(rig.w("settings.verify")->isVisible());
    EXPECT_TRUE(rig.w("settings.prefix")->isVisible());
    rig.choose("settings.verify", "Before rendering");
    // The store holds a fixed code and not the text on screen, so the choice survives a change of
    // language.
    EXPECT_EQ(rig.stored("qz_local_verify_mode"), "full");
}

TEST(ProjectSettingsPage, RefreshesStoreNothing) {
    Rig rig([](auto& p) {
        p.setString("qz_limit_mbps", "75");  // not among the choices
        p.setString("qz_concurrency", "16");
    });
    // 75 matches no entry, so the box shows no selection. Falling back to a neighbouring entry
    // would show a limit that is not in force.
    EXPECT_EQ(rig.w<QComboBox>("settings.speed")->currentIndex(), -1);
    EXPECT_EQ(rig.w<QComboBox>("settings.count")->currentText(), "16");
    // Taken after the page has opened, so the two seeded writes are left out.
    const int writes = rig.prefs.writes;
    // Another saver changes a setting: the page shows it and writes nothing itself.
    rig.settings.saveLocalMode(true);
    rig.settle();
    rig.settings.saveBandwidth(4, 500, "x");
    rig.settle();
    // One write for local mode and three for the count, limit and schedule. A page that saved in
    // answer to its own refresh would push the number higher.
    EXPECT_EQ(rig.prefs.writes, writes + 4);
    EXPECT_TRUE(rig.w<QCheckBox>("settings.local")->isChecked());
    EXPECT_EQ(rig.w<QComboBox>("settings.speed")->currentText(), "500 Mbps");
    EXPECT_EQ(rig.w<QComboBox>("settings.count")->currentText(), "4");
    EXPECT_EQ(rig.stored("qz_limit_mbps"), "500");
}

// Uses the base rig directly, since the one above casts its store to the counting type and this
// test needs a store backed by a file.
TEST(ProjectSettingsPage, AFileThatCannotBeWrittenIsToldAndThePageGoesOn) {
    // The Qt application has to exist before widgets are made.
    test::uiApp();
    // The file's folder is a regular file: nobody can create the file, root included.
    QTemporaryDir dir;
    QFile blocker(dir.filePath("config"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const std::string path = dir.filePath("config/preferences.ini").toStdString();
    test::PageRig rig({.prepare = [&](test::PageRig& r) {
        r.ownStore = std::make_unique<IniPreferences>(path);
        r.store = r.ownStore.get();
    }});
    Settings& settings = *rig.settings;
    Services& services = *rig.services;
    QWidget area;
    area.resize(900, 700);
    // Owned by `area`, which is declared after the rig and so destroyed before the services the
    // page uses.
    auto* page = new ProjectSettingsPage(services, &area);
    page->resize(900, 700);
    SnackHost snack(&area);
    // Set after the page was built, so the page has to look up the snack host when it has
    // something to tell and not keep the value from its construction.
    services.snack = &snack;
    area.show();
    const auto settle = [] { test::spinFor(std::chrono::milliseconds(20)); };
    const auto choose = [&](const char* box, const QString& text) {
        auto* combo = test::find<QComboBox>(page, box);
        const int at = combo->findText(text);
        ASSERT_GE(at, 0) << text.toStdString();
        combo->setCurrentIndex(at);
        emit combo->activated(at);
    };

    // `change` acts as the operator would; `kept` reads the result back from the settings in
    // memory, as nothing reaches the disk.
    struct Row {
        const char* name;
        std::function<void()> change;
        std::function<bool()> kept;
    };
    // The order matters: the first row turns local mode on, which reveals the verification and
    // disk name rows used by the next two. The typed "X" lands at the end of the default name,
    // giving "YTF_TAXIX".
    const std::vector<Row> rows = {
        {"local mode", [&] { QTest::mouseClick(test::find<QCheckBox>(page, "settings.local"), Qt::LeftButton); },
         [&] { return settings.localMode && test::find(page, "settings.verify")->isVisible(); }},
        {"verification", [&] { choose("settings.verify", "Before rendering"); },
         [&] { return settings.localVerifyMode == "full"; }},
        {"disk name", [&] { QTest::keyClicks(test::find<QLineEdit>(page, "settings.prefix"), "X"); },
         [&] { return settings.diskPrefix == "YTF_TAXIX"; }},
        {"speed", [&] { choose("settings.speed", "100 Mbps"); },
         [&] { return settings.limitForCore() == std::optional<std::string>("12.50MB/s"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this reset the message from the previous row would still be showing and could
        // pass for a new one.
        snack.hide();
        snack.clear();
        row.change();
        settle();
        EXPECT_TRUE(snack.isVisible());
        EXPECT_EQ(snack.text().toStdString(),
                  "Could not save the setting: the preferences file cannot be written: " + test::joined(path));
        EXPECT_TRUE(row.kept()) << "App goes on with the value in memory";
    }
    EXPECT_FALSE(QFileInfo(QString::fromStdString(path)).exists());

    Translations spanish;
    spanish.use("es");
    settle();
    choose("settings.count", "16");
    settle();
    // No reset is needed here: a message left from the English rows has a different text and would
    // fail the comparison.
    EXPECT_EQ(snack.text().toStdString(),
              "No se pudo guardar el ajuste: no se puede escribir el archivo de preferencias: " + test::joined(path));
    EXPECT_EQ(settings.concurrency, 16);
    // Put back because the language applies to the whole application and the tests after this one
    // expect English.
    spanish.use("en");
}

TEST(ProjectSettingsPage, Spanish) {
    Rig rig;
    Translations spanish;
    spanish.use("es");
    // The page was built in English, so its texts have to change in place once the language event
    // has been handled.
    rig.settle();
    EXPECT_EQ(rig.w<QLabel>("settings.title")->text(), "Ajustes del proyecto");
    EXPECT_EQ(rig.w<QComboBox>("settings.speed")->itemText(0), QString::fromUtf8("Sin límite"));
    EXPECT_EQ(rig.w<QLineEdit>("settings.schedule")->placeholderText(), QString::fromUtf8("vacío = siempre"));
    spanish.use("en");
}

}  // namespace
}  // namespace qz::app::project_settings_page_test
