/*
 * Checks how the program chooses between Spanish and English and how tr() fills the placeholders
 * of the chosen text. The start-up choice is tested in child processes, and the later changes are
 * made in place with set_language. That language is shared by the whole process, while a
 * ThreadLanguage overrides it for one thread until its scope ends. The last test follows the
 * language into messages that other layers build, which must be worded at the moment of the call.
 */
#include "qz_dailies_node/analysis/i18n.hpp"

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace qz::node::i18n {
namespace {

namespace fs = std::filesystem;

// Started again as a child with QZ_I18N_PROBE set, this program prints the language it found at
// start and leaves before any test runs: the start-up value is read only once per process.
[[maybe_unused]] const bool probe = [] {
    // The lambda runs while the program's globals are being set up, before main. A normal run
    // returns here at once; only a child goes on to print.
    if (std::getenv("QZ_I18N_PROBE") == nullptr) return false;
    const auto code = language();
    std::fwrite(code.data(), 1, code.size(), stdout);
    // _exit does not flush the stdio buffers, so without this call the two letters would be lost
    // when stdout is a pipe.
    std::fflush(stdout);
    ::_exit(0);
}();

// Restores Spanish, the default, after every test.
class I18n : public ::testing::Test {
protected:
    void TearDown() override { set_language("es"); }
};

TEST_F(I18n, StartsFromQzLang) {
    struct Row {
        const char* name;
        // nullopt means that the variable is taken out of the child's environment, a different
        // case from one set to an empty text.
        std::optional<std::string> qz_lang;
        const char* expected;
    };
    // The rows accept a value that begins with "en" in either case, whatever follows: "EN_us" and
    // "english" both give "en". The rest fall back to "es", including "e", which is one letter
    // short.
    const std::vector<Row> rows = {
        {"en", "en", "en"},
        {"upper case with region", "EN_us", "en"},
        {"word", "english", "en"},
        {"mexican spanish", "es-MX", "es"},
        {"french", "fr", "es"},
        {"empty", "", "es"},
        {"unset", std::nullopt, "es"},
        {"only e", "e", "es"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The probe variable is what makes the child print and leave. Without it the child would
        // run the whole suite, this test included, and start children of its own.
        base::ProcessOptions options{.timeout = std::chrono::seconds(30), .env = {{"QZ_I18N_PROBE", "1"}}};
        // The unset row removes the variable by name, so that a QZ_LANG set in the shell that
        // started the tests cannot decide the result.
        if (row.qz_lang)
            options.env["QZ_LANG"] = *row.qz_lang;
        else
            options.unset_env.push_back("QZ_LANG");
        // On Linux this link names the running binary, so the child is this same test program
        // wherever it was built.
        const auto result = base::run_process({"/proc/self/exe"}, options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, row.expected);
    }
}

TEST_F(I18n, SetLanguage) {
    struct Row {
        const char* name;
        // A default string_view has a null data pointer and "" does not, which lets one table hold
        // both the call without an argument and the call with an empty text.
        std::string_view code;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"EN", "EN", "en"},
        {"absent after english", {}, "es"},
        {"en-GB", "en-GB", "en"},
        {"english", "English", "en"},
        {"french", "fr", "es"},
        {"spanish", "es", "es"},
        {"leading space", " en", "es"},
        {"empty", "", "es"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from English, so an expected "es" proves that the call changed the
        // language and did not merely leave the default in place.
        set_language("en");
        if (row.code.data() == nullptr)
            set_language();
        else
            set_language(row.code);
        EXPECT_EQ(language(), row.expected);
    }
}

TEST_F(I18n, PicksTheTextOfTheLanguage) {
    set_language("en");
    EXPECT_EQ(tr("{n} parcial(es)", "{n} partial", {{"n", 2}}), "2 partial");
    set_language("es");
    EXPECT_EQ(tr("{n} parcial(es)", "{n} partial", {{"n", 2}}), "2 parcial(es)");
}

TEST_F(I18n, AThreadLanguageHoldsOnItsThreadOnly) {
    set_language("en");
    {
        const ThreadLanguage spanish("es");
        EXPECT_EQ(tr("hola", "hello"), "hola");
        EXPECT_EQ(language(), "es");
        {
            // Overrides nest: when this one ends, the thread returns to the Spanish of the outer
            // one and not to the process's English.
            const ThreadLanguage english("en-GB");
            EXPECT_EQ(tr("hola", "hello"), "hello");
        }
        EXPECT_EQ(tr("hola", "hello"), "hola");
        std::string other;
        // The new thread has no override and so reads the process's language. The join also
        // completes the write to other before it is read.
        std::thread([&] { other = tr("hola", "hello"); }).join();
        EXPECT_EQ(other, "hello");
        // The process's language changes under it without reaching this thread.
        set_language("es");
        // The process is left on English, so the "hola" that follows can only come from the
        // thread's own override.
        set_language("en");
        EXPECT_EQ(tr("hola", "hello"), "hola");
    }
    EXPECT_EQ(tr("hola", "hello"), "hello");
    set_language("es");
}

TEST_F(I18n, WithoutValuesTheTextIsReturnedAsWritten) {
    for (const char* lang : {"es", "en"}) {
        SCOPED_TRACE(lang);
        set_language(lang);
        // Without values the text is not parsed at all, so doubled braces stay doubled and the
        // lone brace stays too. An empty list of values, tried next, counts the same.
        EXPECT_EQ(tr("{x} {{y}} {z:.2f} }", "{x} {{y}} {z:.2f} }"), "{x} {{y}} {z:.2f} }");
        EXPECT_EQ(tr("{x} {{y}}", "{x} {{y}}", {}), "{x} {{y}}");
    }
}

TEST_F(I18n, PlaceholderForms) {
    struct Row {
        const char* name;
        const char* text;
        std::vector<Arg> values;
        const char* expected;
    };
    // Rounding works on the stored binary value. 2.675 is held slightly below itself and gives
    // 2.67, and 0.05 slightly above and gives 0.1. 0.125 and 0.375 are held exactly, so their ties
    // go to the even digit: 0.12 and 0.38. Reals without a format print like Python's floats, with
    // an exponent from 1e16 up.
    const std::vector<Row> rows = {
        {"integer", "{n} clips", {{"n", 12}}, "12 clips"},
        {"negative integer", "{n}", {{"n", -7}}, "-7"},
        {"size_t", "{n}", {{"n", std::size_t{4000000000}}}, "4000000000"},
        {"whole real keeps one decimal", "{x}", {{"x", 12.0}}, "12.0"},
        {"real shortest", "{x}", {{"x", 3.25}}, "3.25"},
        {"real that has no short binary form", "{x}", {{"x", 0.1}}, "0.1"},
        {"third", "{x}", {{"x", 1.0 / 3}}, "0.3333333333333333"},
        {"large real", "{x}", {{"x", 1e16}}, "1e+16"},
        {"below the exponent threshold", "{x}", {{"x", 1e15}}, "1000000000000000.0"},
        {"small real", "{x}", {{"x", 1.5e-5}}, "1.5e-05"},
        {"negative zero", "{x}", {{"x", -0.0}}, "-0.0"},
        {"text unchanged", "Día {d}", {{"d", "03 — ñ"}}, "Día 03 — ñ"},
        {"text holding braces is not read again", "{a}", {{"a", "{b}"}, {"b", "no"}}, "{b}"},
        {"two decimals", "{gb:.2f} GB", {{"gb", 3.14159}}, "3.14 GB"},
        {"two decimals of an integer", "{gb:.2f}", {{"gb", 5}}, "5.00"},
        {"two decimals, binary value below the half", "{x:.2f}", {{"x", 2.675}}, "2.67"},
        {"two decimals, exact half to even down", "{x:.2f}", {{"x", 0.125}}, "0.12"},
        {"two decimals, exact half to even up", "{x:.2f}", {{"x", 0.375}}, "0.38"},
        {"one decimal", "{secs:.1f} s", {{"secs", 61.25}}, "61.2 s"},
        {"one decimal, exact half to even up", "{x:.1f}", {{"x", 0.75}}, "0.8"},
        {"one decimal, binary value above the half", "{x:.1f}", {{"x", 0.05}}, "0.1"},
        {"one decimal, binary value below the half", "{x:.1f}", {{"x", 0.35}}, "0.3"},
        {"sign positive", "{f:+d}", {{"f", 12}}, "+12"},
        {"sign negative", "{f:+d}", {{"f", -12}}, "-12"},
        {"sign zero", "{f:+d}", {{"f", 0}}, "+0"},
        {"repeated and mixed", "{a}/{b:.1f}/{a}", {{"a", 1}, {"b", 2}}, "1/2.0/1"},
        {"doubled braces are literal", "{{n}} = {n}", {{"n", 3}}, "{n} = 3"},
        {"placeholder without a value stays", "{n} of {total}", {{"n", 3}}, "3 of {total}"},
        {"format that does not fit the value stays", "{t:.2f} {i:+d}", {{"t", "x"}, {"i", 1.5}}, "{t:.2f} {i:+d}"},
        {"unclosed brace stays", "{n} {oops", {{"n", 1}}, "1 {oops"},
    };
    // With Spanish set, tr() takes its first text; the word "unused" in a result would show that
    // the wrong one was picked.
    set_language("es");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tr(row.text, "unused", row.values), row.expected);
    }
}

// The refusals worded below the log lines (the base layer's, the order's, the pre-check's) follow
// the language too, so an English operator reads none of them in Spanish.
TEST_F(I18n, RefusalsAndWarningsMadeBelowTheLogFollowTheLanguage) {
    test::TempDir dir;
    // One byte more than the cap of 1 << 20 used below: 1048577 against 1048576.
    const fs::path large = test::write_file(dir / "large.csv", std::string((1 << 20) + 1, 'x'));
    // The folder carries a file's extension, so the refusal has to come from what is on disk and
    // not from the name.
    const fs::path folder = dir / "folder.csv";
    fs::create_directories(folder);
    const fs::path fifo = dir / "report.json";
    // Stops here if the FIFO cannot be made, since the write below would then find no FIFO to
    // refuse and the row would fail for a misleading reason.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path cdl = test::write_file(dir / "two.cc", "<ColorCorrection><Slope>1 1</Slope></ColorCorrection>");
    // Turns the outcome into text, so a call that throws nothing shows up as a plain mismatch with
    // "no error".
    const auto error_of = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    struct Row {
        std::string name;
        // A function and not a ready string, because the message has to be built again after each
        // change of language.
        std::function<std::string()> text;
        std::string es;
        std::string en;
    };
    // The position in the UTF-8 message counts from zero: in "ab\xff" the bad byte follows bytes 0
    // and 1, hence 2.
    const std::vector<Row> rows = {
        {"text that is not UTF-8", [&] { return error_of([] { base::decode_utf8("ab\xff"); }); },
         "no es texto UTF-8 (byte 0xff en la posición 2)", "not UTF-8 text (byte 0xff at position 2)"},
        {"a file past the cap",
         [&] { return error_of([&] { base::read_regular_file(large, {.max_size = 1 << 20}); }); },
         large.string() + ": pasa de 1 MiB", large.string() + ": larger than 1 MiB"},
        {"a folder read as a file", [&] { return error_of([&] { base::read_regular_file(folder); }); },
         folder.string() + ": no es un archivo regular", folder.string() + ": not a regular file"},
        {"a FIFO written over", [&] { return error_of([&] { base::write_file_atomic(fifo, "{}"); }); },
         fifo.string() + ": no es un archivo regular; no se escribe",
         fifo.string() + ": not a regular file; not written"},
        {"a CDL of two numbers", [&] { return error_of([&] { order::parse_cdl_xml(cdl); }); },
         cdl.string() + ": se esperaban 3 valores, llegó: '1 1'",
         cdl.string() + ": 3 values were expected, got: '1 1'"},
        {"a day without sound", [] { return precheck::analyze({}, {}).warnings.at(0); },
         "La jornada no trae WAV del sonidista.", "The day brings no WAV from the sound mixer."},
        {"a sound file that cannot be read", [] { return precheck::unreadable_sound("/day/SOUND/T001.WAV"); },
         "T001.WAV: no se puede leer como sonido; queda fuera de la revisión.",
         "T001.WAV: cannot be read as sound; left out of the pre-check."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set_language("en");
        EXPECT_EQ(row.text(), row.en);
        set_language("es");
        EXPECT_EQ(row.text(), row.es);
    }
}

}  // namespace
}  // namespace qz::node::i18n
