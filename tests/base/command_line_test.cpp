#include "base/command_line.hpp"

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
    std::optional<int> code;
    std::vector<std::string> help;
    std::vector<std::string> version;
    std::vector<ParseFailure> errors;
};

Said parse(CLI::App& app, const std::vector<std::string>& args, const ParseErrorText& error_text = {},
           const UnknownSubcommandText& unknown_text = {}) {
    Said said;
    said.code = parse_arguments(app, args, "qz-tool",
                                {.help = [&](const std::string& text) { said.help.push_back(text); },
                                 .version = [&](const std::string& line) { said.version.push_back(line); },
                                 .error = [&](const ParseFailure& failure) { said.errors.push_back(failure); }},
                                error_text, unknown_text);
    return said;
}

// A program with one required positional and a flag, like the render job's.
struct Single {
    CLI::App app{"One order, checked", "qz-tool"};
    std::string order;
    bool dry = false;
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
    CLI::App* verify = nullptr;
    WithSubcommands() {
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
    const std::vector<Row> rows = {
        {"long help", {"--help"}, true},
        {"short help", {"-h"}, true},
        {"help after a positional", {"day.json", "-h"}, true},
        {"version", {"--version"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Single tool;
        const Said said = parse(tool.app, row.args);
        EXPECT_EQ(said.code, 0);
        EXPECT_TRUE(said.errors.empty());
        if (row.help) {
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
    const std::vector<Row> rows = {
        {"missing positional", {}, "order is required"},
        {"unknown option", {"day.json", "--bogus"}, "The following argument was not expected: --bogus"},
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
    const std::vector<Row> rows = {
        {"a positional of a subcommand",
         {"verify", "/media/A001\xff"},
         "card is not valid UTF-8: '/media/A001\xEF\xBF\xBD'"},
        {"a cut sequence", {"verify", "/media/D\xC3"}, "card is not valid UTF-8: '/media/D\xEF\xBF\xBD'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WithSubcommands tool;
        const Said said = parse(tool.app, row.args);
        EXPECT_EQ(said.code, 2);
        ASSERT_EQ(said.errors.size(), 1u);
        EXPECT_EQ(said.errors[0].text, row.text);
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
    const Said unknown = parse(
        worded.app, {"stauts"}, [](const CLI::ParseError&) { return std::string("not this one"); },
        [](std::string_view given, std::optional<std::string> nearest) {
            return "subcomando desconocido " + std::string(given) + " (" + nearest.value_or("-") + ")";
        });
    ASSERT_EQ(unknown.errors.size(), 1u);
    EXPECT_EQ(unknown.errors[0].line, "qz-tool: error: subcomando desconocido stauts (status)");

    Single own;
    const Said error = parse(own.app, {}, [](const CLI::ParseError& e) { return std::string("falta: ") + e.what(); });
    ASSERT_EQ(error.errors.size(), 1u);
    EXPECT_EQ(error.errors[0].text, "falta: order is required");
    EXPECT_EQ(error.errors[0].line, "qz-tool: error: falta: order is required");
}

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
    EXPECT_EQ(parse_arguments(help.app, {"--help"}, "qz-tool", {}), 0);
    Single error;
    EXPECT_EQ(parse_arguments(error.app, {"--bogus"}, "qz-tool", {}), 2);
}

}  // namespace
}  // namespace qz::base
