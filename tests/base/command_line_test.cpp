/*
 * Drives parse_arguments with small CLI11 programs and checks where each outcome goes: to the
 * help, version or error sink, and into the returned code. Apart from the last case, the tests go
 * through the parse helper, which hands back a Said holding the sink calls in order, so a message
 * sent to the wrong sink or sent twice shows as a wrong list. The code is 0 after help or version,
 * 2 after an error and empty when the program may go on to its work. Errors take their wording
 * from ParseWords, while help comes from the CLI::App itself, which is why the Spanish case uses
 * both speak_spanish and spanish_words.
 */
#include "base/command_line.hpp"

#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::base {
namespace {

// What one parse said, sink by sink.
struct Said {
    // Empty when the arguments were accepted, which is different from 0: that means help or the
    // version was shown and the program has nothing left to do.
    std::optional<int> code;
    // The sinks append to lists instead of setting one string, so that a message given twice fails
    // the size checks.
    std::vector<std::string> help;
    std::vector<std::string> version;
    std::vector<ParseFailure> errors;
};

// Runs one parse under the fixed program name "qz-tool". The sinks write into a local through
// references, so they are good for the length of this call and must not be kept by anyone. With
// the default words, parse_arguments uses its own English wording.
Said parse(CLI::App& app, const std::vector<std::string>& args, const ParseWords& words = {}) {
    Said said;
    said.code = parse_arguments(app, args, "qz-tool",
                                {.help = [&](const std::string& text) { said.help.push_back(text); },
                                 .version = [&](const std::string& line) { said.version.push_back(line); },
                                 .error = [&](const ParseFailure& failure) { said.errors.push_back(failure); }},
                                words);
    return said;
}

// A program with one required positional and a flag, like the render job's.
struct Single {
    CLI::App app{"One order, checked", "qz-tool"};
    std::string order;
    bool dry = false;
    // CLI11 keeps references to order and dry and writes to them during a parse, so the App and
    // its variables live in one object and a test must keep that object while it parses.
    Single() {
        app.add_option("order", order, "the order")->required();
        app.add_flag("--dry-run", dry, "check only");
        app.set_version_flag("--version", "qz-tool 1.2.3");
    }
};

// A program with subcommands, like the ingest command line.
struct WithSubcommands {
    CLI::App app{"Cards", "qz-tool"};
    std::string card;
    // Points into app, which owns its subcommands, so it is good for as long as this object lives.
    // Tests use it to add options to verify or to ask whether it was reached.
    CLI::App* verify = nullptr;
    WithSubcommands() {
        // Exactly one subcommand must be given. This also shows in the usage line, which says
        // SUBCOMMAND without brackets; the Spanish program below has no such rule and gets
        // [SUBCOMANDO].
        app.require_subcommand(1);
        verify = app.add_subcommand("verify", "verify a card");
        verify->add_option("card", card, "the card")->required();
        app.add_subcommand("status", "what the store holds");
    }
};

TEST(ParseArguments, HelpAndVersionGoToTheirSinksAndGiveZero) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool help;
    };
    // The first, second and last rows leave out the required order and still give 0: a request for
    // help or the version wins over the missing positional.
    const std::vector<Row> rows = {
        {"long help", {"--help"}, true},
        {"short help", {"-h"}, true},
        {"help after a positional", {"day.json", "-h"}, true},
        {"version", {"--version"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new program for each row, so no value written by an earlier row is still there for the
        // next one.
        Single tool;
        const Said said = parse(tool.app, row.args);
        EXPECT_EQ(said.code, 0);
        EXPECT_TRUE(said.errors.empty());
        if (row.help) {
            // An ASSERT, since the lines below read element 0 and must not run on an empty list.
            ASSERT_EQ(said.help.size(), 1u);
            EXPECT_EQ(said.help[0], tool.app.help());
            EXPECT_TRUE(said.help[0].starts_with("One order, checked\nUsage: qz-tool [OPTIONS] order\n"));
            EXPECT_TRUE(said.version.empty());
        } else {
            EXPECT_TRUE(said.help.empty());
            EXPECT_EQ(said.version, std::vector<std::string>{"qz-tool 1.2.3"});
        }
    }
}

TEST(ParseArguments, ErrorsAreWordedWithTheProgramAndTheUsageAndGiveTwo) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    };
    // Two rows settle an order of precedence or of words. "--dryrun" comes without the required
    // order, and the unknown option is what gets reported. For "a b c" the first word fills order
    // and the two left over are listed last first, hence "c b".
    const std::vector<Row> rows = {
        {"missing positional", {}, "order is required"},
        // An option the program does not have is named, with the nearest of those it has.
        {"unknown option", {"day.json", "--bogus"}, "unknown option '--bogus'"},
        {"mistyped option", {"day.json", "--dry-rn"}, "unknown option '--dry-rn'; did you mean '--dry-run'?"},
        {"mistyped option with a value",
         {"--dyr-run=1", "day.json"},
         "unknown option '--dyr-run'; did you mean '--dry-run'?"},
        {"mistyped option before what is missing",
         {"--dryrun"},
         "unknown option '--dryrun'; did you mean '--dry-run'?"},
        {"unknown short option", {"day.json", "-x"}, "unknown option '-x'"},
        // Without subcommands a stray argument is an extra, never an unknown subcommand.
        {"extra positionals", {"a", "b", "c"}, "The following arguments were not expected: c b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Single tool;
        const Said said = parse(tool.app, row.args);
        EXPECT_EQ(said.code, 2);
        EXPECT_TRUE(said.help.empty());
        ASSERT_EQ(said.errors.size(), 1u);
        EXPECT_EQ(said.errors[0].text, row.text);
        // The line is the text behind the program name: "order is required" becomes "qz-tool:
        // error: order is required". Callers that want their own frame can take text and usage
        // instead.
        EXPECT_EQ(said.errors[0].line, "qz-tool: error: " + row.text);
        EXPECT_EQ(said.errors[0].usage, "Usage: qz-tool [OPTIONS] order\n");
    }
}

TEST(ParseArguments, AValueThatIsNotUtf8IsAnErrorNamingItsOption) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    };
    // The byte 0xff never occurs in UTF-8, and 0xC3 opens a two-byte sequence that here has no
    // second byte. The message writes such a byte as four plain characters, a backslash, x and two
    // hex digits, so the error text itself stays valid UTF-8.
    const std::vector<Row> rows = {
        {"a positional of a subcommand", {"verify", "/media/A001\xff"}, "card is not valid UTF-8: '/media/A001\\xff'"},
        {"a cut sequence", {"verify", "/media/D\xC3"}, "card is not valid UTF-8: '/media/D\\xc3'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WithSubcommands tool;
        const Said said = parse(tool.app, row.args);
        EXPECT_EQ(said.code, 2);
        ASSERT_EQ(said.errors.size(), 1u);
        EXPECT_EQ(said.errors[0].text, row.text);
        // The usage is that of the subcommand whose option was refused, not that of the whole
        // program.
        EXPECT_EQ(said.errors[0].usage, "Usage: qz-tool verify [OPTIONS] card\n");
    }
    WithSubcommands tool;
    EXPECT_EQ(parse(tool.app, {"verify", "/media/Día 01"}).code, std::nullopt) << "UTF-8 beyond ASCII is text";
    EXPECT_EQ(tool.card, "/media/Día 01");
}

TEST(ParseArguments, TheCallerWordsErrorsAndUnknownSubcommands) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string text;
        std::string usage;
    };
    // In the second row both words are unknown, and the subcommand is named instead of the option
    // "--x". In the first, "A001" is left over too, but the misspelt name before it is what
    // counts. The usage follows the level of the error: the whole program for an unknown name,
    // verify once that was reached.
    const std::vector<Row> rows = {
        {"near a name",
         {"verfy", "A001"},
         "unknown subcommand 'verfy'; did you mean 'verify'?",
         "Usage: qz-tool [OPTIONS] SUBCOMMAND\n"},
        {"near none", {"--x", "zzzzzz"}, "unknown subcommand 'zzzzzz'", "Usage: qz-tool [OPTIONS] SUBCOMMAND\n"},
        {"inside a subcommand", {"verify"}, "card is required", "Usage: qz-tool verify [OPTIONS] card\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WithSubcommands tool;
        const Said said = parse(tool.app, row.args);
        EXPECT_EQ(said.code, 2);
        ASSERT_EQ(said.errors.size(), 1u);
        EXPECT_EQ(said.errors[0].text, row.text);
        EXPECT_EQ(said.errors[0].line, "qz-tool: error: " + row.text);
        EXPECT_EQ(said.errors[0].usage, row.usage);
    }

    WithSubcommands worded;
    // Both wordings are given, and the error one returns a text that must not appear: an unknown
    // subcommand goes to its own callback when there is one.
    const Said unknown =
        parse(worded.app, {"stauts"},
              {.error = [](const CLI::ParseError&) { return std::string("not this one"); },
               .unknown_subcommand =
                   [](std::string_view given, std::optional<std::string> nearest) {
                       // nearest is empty when no name is close enough, so it needs a fallback.
                       // Here "stauts" is near "status", and the dash is not used.
                       return "subcomando desconocido " + std::string(given) + " (" + nearest.value_or("-") + ")";
                   }});
    ASSERT_EQ(unknown.errors.size(), 1u);
    EXPECT_EQ(unknown.errors[0].line, "qz-tool: error: subcomando desconocido stauts (status)");

    Single own;
    // The caller's wording replaces the text alone. The "qz-tool: error: " in front is still
    // added, as the two checks below show.
    const Said error =
        parse(own.app, {}, {.error = [](const CLI::ParseError& e) { return std::string("falta: ") + e.what(); }});
    ASSERT_EQ(error.errors.size(), 1u);
    EXPECT_EQ(error.errors[0].text, "falta: order is required");
    EXPECT_EQ(error.errors[0].line, "qz-tool: error: falta: order is required");
}

// An unknown option is looked for in the subcommand the arguments reach and above it; values
// that begin with a dash (a number, an option's text) and what follows "--" are no options.
TEST(ParseArguments, UnknownOptionsAreNamedWithTheNearestOfTheSubcommandReached) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    };
    // "--verison" stands after verify but is matched with a flag of the program above it, while
    // "--stat-dir" has nothing near it in status or above. In the row with "-5", that value fills
    // card and "extra" is left over, yet the unknown "--dry" is reported. After "--" the same kind
    // of word is just an unexpected argument.
    const std::vector<Row> rows = {
        {"inside the subcommand",
         {"verify", "A001", "--verison"},
         "unknown option '--verison'; did you mean '--version'?"},
        {"of another subcommand", {"status", "--stat-dir", "x"}, "unknown option '--stat-dir'"},
        {"before the subcommand", {"--hlep", "verify", "A001"}, "unknown option '--hlep'; did you mean '--help'?"},
        {"a negative number is a value",
         {"verify", "-5", "extra", "--dry"},
         "unknown option '--dry'; did you mean '--dry-run'?"},
        {"after --, nothing is an option",
         {"verify", "A001", "--", "--bogus"},
         "The following argument was not expected: --bogus"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WithSubcommands tool;
        // Added to the program and not to verify, so that the row with "--verison" has to look one
        // level up to find its suggestion.
        tool.app.set_version_flag("--version", "qz-tool 1.2.3");
        bool dry = false;
        tool.verify->add_flag("--dry-run", dry, "check only");
        const Said said = parse(tool.app, row.args);
        EXPECT_EQ(said.code, 2);
        ASSERT_EQ(said.errors.size(), 1u);
        EXPECT_EQ(said.errors[0].text, row.text);
    }
}

// A Spanish program's help and errors carry no word of CLI11's English frame.
TEST(ParseArguments, ASpanishProgramSpeaksSpanishThroughout) {
    CLI::App app{"Herramienta", "qz-tool"};
    // CLI11 copies settings such as the formatter and the help flag from parent to subcommand at
    // the moment add_subcommand runs, so the app is set up before verificar is made.
    speak_spanish(app);
    app.set_version_flag("--version", "qz-tool 1.2.3");
    std::string day;
    int jobs = 1;
    auto* sub = app.add_subcommand("verificar", "verificar una jornada");
    sub->add_option("day", day, "la jornada")->required();
    // The description is replaced because CLI11's own for a range contains the English "INT in";
    // with this one the help reads ENTERO:1..8.
    sub->add_option("--jobs", jobs, "trabajos")->check(CLI::Range(1, 8).description("1..8"));
    std::string mode = "auto";
    sub->add_option("--modo", mode, "modo")->check(CLI::IsMember({"auto", "manual"}));

    // The same app is parsed again and again from here on. CLI11 clears the results of the
    // previous parse when a new one starts.
    const Said top = parse(app, {"--help"});
    const Said inner = parse(app, {"verificar", "--help"});
    ASSERT_EQ(top.help.size(), 1u);
    ASSERT_EQ(inner.help.size(), 1u);
    const std::string help = top.help[0] + inner.help[0];
    for (const std::string part :
         {"Uso: qz-tool [OPCIONES] [SUBCOMANDO]\n", "Subcomandos:\n", "mostrar la versión y salir",
          "Uso: qz-tool verificar [OPCIONES] day\n", "Argumentos:\n", "day TEXTO OBLIGATORIO", "--jobs ENTERO:1..8",
          "--modo TEXTO:{auto,manual}", "Opciones:\n", "mostrar esta ayuda y salir"})
        EXPECT_NE(help.find(part), std::string::npos) << part << " in\n" << help;
    // "TEXT " has a trailing space on purpose: without it the search would hit the Spanish TEXTO
    // and fail on correct help.
    for (const std::string word : {"Usage", "Options", "Positionals", "Subcommands", "TEXT ", "INT", "REQUIRED",
                                   "SUBCOMMAND", "Print this", "Display program"})
        EXPECT_EQ(help.find(word), std::string::npos) << word << " in\n" << help;

    // The descriptions stand in one column, counted in characters ("NÚMERO" is six wide).
    double fps = 24;
    sub->add_option("--fps", fps, "cuadros por segundo");
    // at(0) throws if no help came, which fails the test instead of reading past an empty list.
    const std::string with_fps = parse(app, {"verificar", "--help"}).help.at(0);
    std::vector<std::size_t> columns;
    for (const std::string description : {"trabajos", "cuadros por segundo"}) {
        const auto at = with_fps.find(description);
        ASSERT_NE(at, std::string::npos) << description << " in\n" << with_fps;
        // If the description stood on the first line, rfind would give npos, and adding 1 wraps
        // that to 0, the start of the text.
        const auto line_start = with_fps.rfind('\n', at) + 1;
        // Counting bytes would put the --fps line one further right than it looks, as Ú takes two
        // bytes: "NÚMERO" is seven bytes but six characters.
        columns.push_back(code_point_count(std::string_view(with_fps).substr(line_start, at - line_start)));
    }
    EXPECT_NE(with_fps.find("--fps NÚMERO"), std::string::npos) << with_fps;
    EXPECT_EQ(columns[0], columns[1]) << with_fps;

    // A refusal of a value that is not UTF-8 speaks Spanish too, and shows the byte as it is.
    const Said not_utf8 = parse(app, {"verificar", "DAY\xff"}, spanish_words());
    ASSERT_EQ(not_utf8.errors.size(), 1u);
    EXPECT_EQ(not_utf8.errors[0].text, "day no es UTF-8 válido: 'DAY\\xff'");

    // From here the wording comes from spanish_words, passed anew with each parse; the usage is
    // already Spanish through the app.
    const Said missing = parse(app, {"verificar"}, spanish_words());
    ASSERT_EQ(missing.errors.size(), 1u);
    EXPECT_EQ(missing.errors[0].text, "falta day");
    EXPECT_EQ(missing.errors[0].usage, "Uso: qz-tool verificar [OPCIONES] day\n");
    const Said typed = parse(app, {"verificar", "DAY01", "--job", "2"}, spanish_words());
    ASSERT_EQ(typed.errors.size(), 1u);
    EXPECT_EQ(typed.errors[0].text, "opción desconocida '--job'; ¿quisiste decir '--jobs'?");
    const Said subcommand = parse(app, {"verifcar"}, spanish_words());
    ASSERT_EQ(subcommand.errors.size(), 1u);
    EXPECT_EQ(subcommand.errors[0].text, "subcomando desconocido 'verifcar'; ¿quisiste decir 'verificar'?");
}

// Success is silent: no code, no sink call, and the values are in the bound variables. An order of
// "day.json" after the flag also shows that --dry-run takes no value of its own.
TEST(ParseArguments, AParseThatGoesThroughGivesNothingAndSaysNothing) {
    Single tool;
    const Said said = parse(tool.app, {"--dry-run", "day.json"});
    EXPECT_EQ(said.code, std::nullopt);
    EXPECT_EQ(tool.order, "day.json");
    EXPECT_TRUE(tool.dry);
    EXPECT_TRUE(said.help.empty() && said.version.empty() && said.errors.empty());

    WithSubcommands cards;
    EXPECT_EQ(parse(cards.app, {"verify", "A001"}).code, std::nullopt);
    EXPECT_TRUE(cards.verify->parsed());
    EXPECT_EQ(cards.card, "A001");
}

TEST(ParseArguments, EmptySinksDropTheirWords) {
    Single help;
    // With no sinks set the words are lost, but the code still tells help (0) from an error (2),
    // so a caller may rely on it alone.
    EXPECT_EQ(parse_arguments(help.app, {"--help"}, "qz-tool", {}), 0);
    Single error;
    EXPECT_EQ(parse_arguments(error.app, {"--bogus"}, "qz-tool", {}), 2);
}

}  // namespace
}  // namespace qz::base
