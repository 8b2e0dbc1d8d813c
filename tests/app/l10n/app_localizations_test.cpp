// The counted messages in both languages (plurals of 0, 1 and 2), the lookup by canonical code
// and the unsupported locale, and App's catalogue read for a given language.

#include "qz_uploader_app/l10n/app_localizations.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/state/locale_service.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>

namespace qz::app {
namespace {

// The region is dropped before matching, so es_MX finds es and en_GB finds en. An unsupported
// language throws instead of falling back, and its message names the code that was asked for.
TEST(AppLocalizations, LookupByCanonicalCode) {
    EXPECT_EQ(AppLocalizations::lookup("en").localeName(), "en");
    EXPECT_EQ(AppLocalizations::lookup("es_MX").localeName(), "es");
    EXPECT_TRUE(isSpanish(AppLocalizations::lookup("es")));
    EXPECT_FALSE(isSpanish(AppLocalizations::lookup("en_GB")));
    try {
        AppLocalizations::lookup("fr");
        // Reached when lookup does not throw. ADD_FAILURE raises no exception, so the catch below
        // cannot hide it.
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "AppLocalizations has no messages for the locale \"fr\"; the supported languages are en and es");
    }
    // The delegate accepts a regional code by its language, as the lookup does, and answers false
    // for an unsupported one, so a caller can ask before a load.
    AppLocalizationsDelegate delegate;
    EXPECT_TRUE(delegate.isSupported("es_AR"));
    EXPECT_FALSE(delegate.isSupported("ca"));
    EXPECT_FALSE(delegate.shouldReload());
    EXPECT_EQ(delegate.load("en").localeName(), "en");
}

// Neither the stored fr nor the system's ca_ES is a supported language, so the service has to
// settle on en by itself. Were either one passed on, the lookup would throw.
TEST(AppLocalizations, OfTheLanguageService) {
    MemoryPreferences prefs;
    prefs.setString("qz_locale", "fr");
    LocaleService service(prefs, [] { return std::string("ca_ES"); });
    service.load();
    EXPECT_EQ(AppLocalizations::of(service).localeName(), "en") << "a stored fr never reaches the lookup";
    // The choice takes effect at the next call of of(), without another load().
    service.choose("es");
    EXPECT_EQ(AppLocalizations::of(service).localeName(), "es");
}

TEST(AppLocalizations, SlateResults) {
    struct Row {
        const char* name;
        const char* locale;
        bool late;
        int frames;
        QString text;
    };
    // Zero takes the plural in both languages, so 0 frames and 0 cuadros sit beside the singular
    // for 1. The seconds are passed in as finished text and stay 0.04 whatever the frame count, so
    // the message does not compute them. Early and late are separate messages because the Spanish
    // wording changes around the number: "adelantado por" but "con retraso de".
    const std::vector<Row> rows = {
        {"early, one", "en", false, 1, "  A001 ↔ T1.wav: audio early by 1 frame (0.04 s) → rule r1"},
        {"early, none", "en", false, 0, "  A001 ↔ T1.wav: audio early by 0 frames (0.04 s) → rule r1"},
        {"late, two", "en", true, 2, "  A001 ↔ T1.wav: audio late by 2 frames (0.04 s) → rule r1"},
        {"late, one", "en", true, 1, "  A001 ↔ T1.wav: audio late by 1 frame (0.04 s) → rule r1"},
        {"adelantado, uno", "es", false, 1, "  A001 ↔ T1.wav: audio adelantado por 1 cuadro (0.04 s) → regla r1"},
        {"adelantado, dos", "es", false, 2, "  A001 ↔ T1.wav: audio adelantado por 2 cuadros (0.04 s) → regla r1"},
        {"retraso, uno", "es", true, 1, "  A001 ↔ T1.wav: audio con retraso de 1 cuadro (0.04 s) → regla r1"},
        {"retraso, cero", "es", true, 0, "  A001 ↔ T1.wav: audio con retraso de 0 cuadros (0.04 s) → regla r1"},
    };
    for (const auto& row : rows) {
        // All rows fail at the same line, so the trace names the row that did.
        SCOPED_TRACE(row.name);
        const auto& l = AppLocalizations::lookup(row.locale);
        const QString text = row.late ? l.slateResultAudioLate("A001", "T1.wav", row.frames, "0.04", "r1")
                                      : l.slateResultAudioEarly("A001", "T1.wav", row.frames, "0.04", "r1");
        // Compared as std::string so that a failure prints readable text.
        EXPECT_EQ(text.toStdString(), row.text.toStdString());
    }
}

TEST(AppLocalizations, PrecheckTimecodeWarning) {
    struct Row {
        const char* name;
        const char* locale;
        int count;
        QString text;
    };
    // The count changes just the noun: clip for 1, clips for 0, 2 and 3. The first and last names
    // are inserted as given, so even the row for one clip reads A001 … A009. In Spanish "no es"
    // stays singular at any count, because it refers to the timecode and not to the clips.
    const std::vector<Row> rows = {
        {"one", "en", 1,
         "1 clip with a timecode that is not time of day (A001 … A009): the jam was lost for part of the day."},
        {"three", "en", 3,
         "3 clips with a timecode that is not time of day (A001 … A009): the jam was lost for part of the day."},
        {"zero", "en", 0,
         "0 clips with a timecode that is not time of day (A001 … A009): the jam was lost for part of the day."},
        {"uno", "es", 1,
         "1 clip con un timecode que no es hora del día (A001 … A009): se perdió el jam durante parte de la jornada."},
        {"dos", "es", 2,
         "2 clips con un timecode que no es hora del día (A001 … A009): se perdió el jam durante parte de la jornada."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AppLocalizations::lookup(row.locale).precheckWarnTcPartial(row.count, "A001", "A009").toStdString(),
                  row.text.toStdString());
    }
}

// A text is found by its context, which is the class name, together with its English source. Both
// must match the catalogue exactly, so rewording a message in App means changing its row here too.
TEST(AppLocalizations, TheCatalogueInAGivenLanguage) {
    struct Row {
        const char* name;
        const char* context;
        const char* source;
        const char* code;
        QString text;
    };
    // Unlike lookup, translated() does not reject a code: en returns the source as written and any
    // other code, such as fr, reads the Spanish catalogue. The same sentence under LocalRuns comes
    // back in English, since the entry belongs to Uploads. A text without an entry also returns
    // its source, so a missing translation shows as English and not as an error.
    const std::vector<Row> rows = {
        {"English is the text as written", "qz::app::Uploads", "Stopped watching.", "en", "Stopped watching."},
        {"Spanish from the catalogue", "qz::app::Uploads", "Stopped watching.", "es", "Se dejó de monitorear."},
        {"any other code reads Spanish", "qz::app::Uploads", "Stopped watching.", "fr", "Se dejó de monitorear."},
        {"a screen's text", "qz::app::DashboardPage", "Close day", "es", "Cerrar jornada"},
        {"another class's text is not this one's", "qz::app::LocalRuns", "Stopped watching.", "es",
         "Stopped watching."},
        {"a text the catalogue lacks stays as written", "qz::app::Uploads", "Never written down.", "es",
         "Never written down."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(translated(row.context, row.source, row.code).toStdString(), row.text.toStdString());
    }
}

}  // namespace
}  // namespace qz::app
