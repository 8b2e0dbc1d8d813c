// The language choice: the system's language by its canonical code, a stored choice, a
// stored language App has no texts for, and what choosing stores.

#include "qz_uploader_app/state/locale_service.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QSignalSpy>

namespace qz::app {
namespace {

// The language part ends at the first "_", "-" or ".", so "en_US.UTF-8" gives "en"; it is put in
// lower case, and the withdrawn codes "iw" and "in" come out as "he" and "id".
TEST(CanonicalLanguage, LanguagePartWithCurrentCodes) {
    struct Row {
        const char* name;
        const char* locale;
        const char* code;
    };
    const std::vector<Row> rows = {
        {"region", "es_MX", "es"},         {"dash region", "pt-BR", "pt"},       {"plain", "ca", "ca"},
        {"encoding", "en_US.UTF-8", "en"}, {"deprecated Hebrew", "iw_IL", "he"}, {"deprecated Indonesian", "in", "id"},
        {"upper case", "ES", "es"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(canonicalLanguage(row.locale), row.code);
    }
}

// A system language without texts falls back to English: canonicalLanguage keeps "ca" as it is,
// yet "ca_ES" ends as "en" here. The fallback is no choice, so chosen() stays empty.
TEST(LocaleService, FollowsTheSystemWithoutAStoredChoice) {
    struct Row {
        const char* name;
        const char* system;
        const char* locale;
    };
    const std::vector<Row> rows = {
        {"Spanish of Mexico", "es_MX", "es"}, {"Spanish", "es", "es"},    {"Catalan", "ca_ES", "en"},
        {"Portuguese", "pt_BR", "en"},        {"English", "en_GB", "en"}, {"C locale", "C", "en"},
    };
    test::app();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryPreferences prefs;
        LocaleService service(prefs, [&] { return std::string(row.system); });
        // Connected before load(), because the single notification expected below is the one that
        // load() itself sends.
        QSignalSpy spy(&service, &Observable::changed);
        service.load();
        EXPECT_EQ(spy.count(), 1);
        EXPECT_FALSE(service.chosen());
        EXPECT_EQ(service.locale(), row.locale);
        EXPECT_EQ(service.code(), row.locale);
    }
}

// The service asks the callable on each call of locale() and keeps no copy of the answer. The
// lambda captures `system` by reference, so the new value shows without a second load().
TEST(LocaleService, TheSystemIsReadEachTime) {
    MemoryPreferences prefs;
    std::string system = "en_US";
    LocaleService service(prefs, [&] { return system; });
    service.load();
    EXPECT_EQ(service.locale(), "en");
    system = "es_ES";
    EXPECT_EQ(service.locale(), "es");
}

TEST(LocaleService, StoredChoices) {
    struct Row {
        const char* name;
        const char* stored;
        const char* locale;
        bool followsSystem;
    };
    const std::vector<Row> rows = {
        {"Spanish on an English system", "es", "es", false},
        {"English on a Spanish system", "en", "en", false},
        {"a language without texts follows the system", "fr", "es", true},
        {"an empty text follows the system", "", "es", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryPreferences prefs;
        prefs.setString("qz_locale", row.stored);
        // The system differs from the stored value on purpose. With "fr" or "" stored the system
        // is es_AR, so "es" can only come from the system; with "es" stored it is de_DE, so "es"
        // can only come from the store.
        LocaleService service(prefs, [&] { return std::string(row.followsSystem ? "es_AR" : "de_DE"); });
        service.load();
        EXPECT_EQ(service.locale(), row.locale);
        EXPECT_EQ(service.chosen().has_value(), !row.followsSystem);
        EXPECT_EQ(prefs.getString("qz_locale"), row.stored) << "the stored key is left as it is";
    }
}

TEST(LocaleService, ChoosingNotifiesThenStores) {
    MemoryPreferences prefs;
    LocaleService service(prefs, [] { return std::string("en_US"); });
    service.load();
    // A start value that differs from std::nullopt: if the signal never came, the check after
    // choose() would fail instead of passing by accident.
    std::optional<std::string> storedWhenNotified = std::string("unset");
    QObject::connect(&service, &Observable::changed, [&] { storedWhenNotified = prefs.getString("qz_locale"); });

    service.choose("es");
    EXPECT_EQ(storedWhenNotified, std::nullopt) << "listeners hear before the store is written";
    EXPECT_EQ(prefs.getString("qz_locale"), "es");
    EXPECT_EQ(service.code(), "es");

    service.choose(std::nullopt);
    EXPECT_EQ(prefs.getString("qz_locale"), std::nullopt) << "same as system removes the key";
    EXPECT_EQ(service.locale(), "en");
}

}  // namespace
}  // namespace qz::app
