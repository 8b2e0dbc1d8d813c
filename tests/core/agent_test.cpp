/*
 * Checks the agent's line protocol at four levels: single commands given straight to `handle`, the
 * rules by which `Command` reads its fields, the lines that `emit` and its relatives write, and
 * whole conversations served by `run` over a pipe. Output goes to a `LineWriter` supplied by the
 * test, mostly that of `Captured`, which records a line or refuses it and so plays the part of
 * App. Most tests walk a table of rows and compare the serialised JSON text, so key order and
 * spacing count as part of the wire format. Tests that need something to happen while a command
 * runs serve `run` on a second thread and hold that command with a promise; they release it before
 * they wait for `run` to return.
 */
#include "qz_core/agent.hpp"
#include "protocol/agent_protocol.hpp"
#include "qz_core/core.hpp"

#include "base/error.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qz::agent {
using namespace qz::uploader;
namespace {

using base::dump_json;
using base::parse_json;

// Collects the agent's lines; can be told to fail from the n-th line on, as a pipe App closed.
struct Captured {
    // Guards `lines`, which the agent may append to from one thread while the test reads it from
    // another.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Number of lines accepted before the writer starts to refuse: 1 takes the first line and
    // refuses the second. The default is never reached, so nothing is refused.
    std::size_t fail_from = std::numeric_limits<std::size_t>::max();
    // Counts the attempts, refused ones included, which is how a test can tell a refused write
    // from one that was never tried. Atomic because tests read it without the mutex.
    std::atomic<int> calls{0};

    // The returned function keeps a pointer to this object, so the `Captured` must outlive the
    // agent that writes through it and must not move.
    LineWriter writer() {
        return [this](std::string_view line) {
            ++calls;
            std::lock_guard lock(mutex);
            // Returning false is how a writer reports that the output is gone. The refused line is
            // not recorded.
            if (lines.size() >= fail_from) return false;
            lines.emplace_back(line);
            return true;
        };
    }
    // Hands out a copy, so a test can go through the lines, or poll for a new one, while another
    // thread is still writing.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Gives each test a fresh `Core` and the agent inside it, with the output captured. The order of
// the members matters: `out` is declared first because the writer given to `core` points into it,
// and members are destroyed in reverse, so `out` is still there while `core` is taken down.
class AgentTest : public ::testing::Test {
protected:
    // The message language is shared by the whole process, and a `set_lang` command changes it.
    // Putting it back keeps one test's choice from leaking into the next.
    void TearDown() override { node::i18n::set_language("es"); }
    Captured out;
    Core core{{.out = out.writer()}};
    Agent& agent = core.agent();
};

TEST_F(AgentTest, AnswersEveryCommandWithOneReply) {
    struct Row {
        const char* name;
        const char* command;
        const char* reply;
    };
    // The id comes back exactly as sent, whatever its type, and as null when there was none. A
    // missing or null `cmd` is treated as an empty name, and one that is not a text is turned into
    // text, so 5 is refused as '5' rather than breaking the reply.
    const std::vector<Row> rows = {
        {"ping", R"({"cmd": "ping", "id": 1})", R"({"event": "reply", "id": 1, "ok": true, "version": "0.1.2"})"},
        {"no id", R"({"cmd": "ping"})", R"({"event": "reply", "id": null, "ok": true, "version": "0.1.2"})"},
        {"id of any type echoed", R"({"cmd": "ping", "id": {"k": [1, "é"]}})",
         R"({"event": "reply", "id": {"k": [1, "é"]}, "ok": true, "version": "0.1.2"})"},
        {"unknown command", R"({"cmd": "fly", "id": 2})",
         R"({"event": "reply", "id": 2, "ok": false, "error": "unknown command: 'fly'"})"},
        {"no cmd", R"({"id": 3})", R"({"event": "reply", "id": 3, "ok": false, "error": "unknown command: ''"})"},
        {"null cmd", R"({"cmd": null, "id": 4})",
         R"({"event": "reply", "id": 4, "ok": false, "error": "unknown command: ''"})"},
        {"cmd not a text", R"({"cmd": 5, "id": 5})",
         R"({"event": "reply", "id": 5, "ok": false, "error": "unknown command: '5'"})"},
        {"set_lang", R"({"cmd": "set_lang", "lang": "en", "id": 6})", R"({"event": "reply", "id": 6, "ok": true})"},
        {"set_lang without lang", R"({"cmd": "set_lang", "id": 7})", R"({"event": "reply", "id": 7, "ok": true})"},
        {"quit", R"({"cmd": "quit", "id": 8})", R"({"event": "reply", "id": 8, "ok": true})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing the dumped text rather than the JSON value also pins the order of the keys:
        // event, id, ok, then the rest.
        EXPECT_EQ(dump_json(agent.handle(parse_json(row.command))), row.reply);
    }
    EXPECT_TRUE(out.snapshot().empty()) << "handle answers; only run writes the reply";
}

TEST_F(AgentTest, SetLangSwitchesTheMessageLanguage) {
    struct Row {
        const char* name;
        const char* command;
        const char* language;
    };
    // An unsupported or missing language is no error: the command still answers ok and falls back
    // to Spanish. Only the language part counts, whatever its case, so "EN-gb" gives "en".
    const std::vector<Row> rows = {
        {"en", R"({"cmd": "set_lang", "lang": "en"})", "en"},
        {"upper case region", R"({"cmd": "set_lang", "lang": "EN-gb"})", "en"},
        {"french means spanish", R"({"cmd": "set_lang", "lang": "fr"})", "es"},
        {"absent means spanish", R"({"cmd": "set_lang"})", "es"},
        {"null means spanish", R"({"cmd": "set_lang", "lang": null})", "es"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from English, so a row that expects "es" passes only if the command
        // itself changed the language.
        node::i18n::set_language("en");
        EXPECT_EQ(agent.handle(parse_json(row.command))["ok"], true);
        EXPECT_EQ(node::i18n::language(), row.language);
    }
}

TEST_F(AgentTest, RegisteredHandlersGiveFieldsOrFailures) {
    // The keys are deliberately out of alphabetical order: the reply has to keep "b" before "a",
    // as the handler gave them.
    agent.add_command("fields", [](const Command&) { return Json{{"b", 1}, {"a", "á"}}; });
    // A null result stands for success with nothing to add, so the reply ends after `ok`.
    agent.add_command("none", [](const Command&) { return Json(); });
    agent.add_command("fails", [](const Command&) -> Json { throw base::Error("missing offload"); });
    // The error comes out of the field reader, not the handler's own code. It takes the same way
    // as any thrown error and becomes the text of a failed reply, so handlers need not catch it.
    agent.add_command("bad field", [](const Command& cmd) { return Json{{"n", cmd.integer("concurrency", 8)}}; });
    // An int carries no message and is not a `std::exception`, so the agent can only answer with a
    // fixed text. The throw must still not escape `handle`.
    agent.add_command("odd throw", [](const Command&) -> Json { throw 42; });
    // Registering a name that already exists replaces the handler, built-in commands included.
    agent.add_command("ping", [](const Command&) { return Json{{"replaced", true}}; });
    struct Row {
        const char* name;
        const char* command;
        const char* reply;
    };
    const std::vector<Row> rows = {
        {"fields in order after ok", R"({"cmd": "fields", "id": 1})",
         R"({"event": "reply", "id": 1, "ok": true, "b": 1, "a": "á"})"},
        {"no fields", R"({"cmd": "none", "id": 2})", R"({"event": "reply", "id": 2, "ok": true})"},
        {"failure message", R"({"cmd": "fails", "id": 3})",
         R"({"event": "reply", "id": 3, "ok": false, "error": "missing offload"})"},
        {"unreadable field", R"({"cmd": "bad field", "id": 4, "concurrency": "many"})",
         R"({"event": "reply", "id": 4, "ok": false, "error": "concurrency must be an integer, not \"many\""})"},
        {"not an exception", R"({"cmd": "odd throw", "id": 5})",
         R"({"event": "reply", "id": 5, "ok": false, "error": "unexpected failure"})"},
        {"replaced handler", R"({"cmd": "ping", "id": 6})",
         R"({"event": "reply", "id": 6, "ok": true, "replaced": true})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dump_json(agent.handle(parse_json(row.command))), row.reply);
    }
    EXPECT_TRUE(agent.has_command("fields"));
    // The test never registers `start`; it is already there on the agent that the fixture's `Core`
    // hands out.
    EXPECT_TRUE(agent.has_command("start"));
    EXPECT_FALSE(agent.has_command("fly"));
}

// ---- field rules ----

Json field_of(const char* text) {
    return parse_json(text);
}

// The three readers differ in what counts as missing. `text` and `text_if_set` skip absent, null,
// false, 0 and the empty text, and differ only in what they return then: the default or nothing.
// `text_if_present` skips just absent and null, so 0 comes back as "0". Texts are not trimmed by
// any of them.
TEST(AgentFields, Texts) {
    struct Row {
        const char* name;
        const char* command;
        std::string text;                       // text("f", "dflt")
        std::optional<std::string> if_set;      // text_if_set("f")
        std::optional<std::string> if_present;  // text_if_present("f")
    };
    const std::vector<Row> rows = {
        {"absent", R"({})", "dflt", std::nullopt, std::nullopt},
        {"null", R"({"f": null})", "dflt", std::nullopt, std::nullopt},
        {"false", R"({"f": false})", "dflt", std::nullopt, "false"},
        {"zero", R"({"f": 0})", "dflt", std::nullopt, "0"},
        {"empty text", R"({"f": ""})", "dflt", std::nullopt, ""},
        {"text kept as sent", R"({"f": " Día 3 "})", " Día 3 ", " Día 3 ", " Día 3 "},
        {"integer as text", R"({"f": 12})", "12", "12", "12"},
        {"real as text", R"({"f": 2.5})", "2.5", "2.5", "2.5"},
        {"true as text", R"({"f": true})", "true", "true", "true"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json json = field_of(row.command);
        const Command cmd(json);
        EXPECT_EQ(cmd.text("f", "dflt"), row.text);
        EXPECT_EQ(cmd.text_if_set("f"), row.if_set);
        EXPECT_EQ(cmd.text_if_present("f"), row.if_present);
    }
    // An empty token counts as missing, just like the falsy values above, and the caller's message
    // is passed on word for word.
    const Json empty = field_of(R"({"token": ""})");
    try {
        Command(empty).required_text("token", "missing token");
        // Reached only if nothing was thrown; without it the test would pass silently, since the
        // check on the message sits in the catch block.
        ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "missing token");
    }
}

TEST(AgentFields, Numbers) {
    // number_if_present("n"): a value, nothing (absent or null), or a failure.
    const std::optional<std::optional<double>> fails = std::nullopt;
    // Typed as the inner optional on purpose. Put into a row it gives an outer optional that holds
    // an empty inner one, meaning "returns nothing", while a bare `std::nullopt` would empty the
    // outer one and mean "throws".
    const std::optional<double> nothing = std::nullopt;
    struct Row {
        const char* name;
        const char* command;
        std::optional<long long> integer;                        // integer("n", 8); nullopt: fails
        std::optional<double> number;                            // number("n", 24.0); nullopt: fails
        std::optional<std::optional<double>> number_if_present;  // nullopt: fails
    };
    // Zero and false give the default in `integer` and `number`, but `number_if_present` returns
    // 0.0 for zero and refuses false. Numeric text is trimmed and parsed. The last rows sit on the
    // edge of 64 bits: 2^63 is one more than a signed integer can hold, so `integer` must throw
    // rather than wrap to a negative number, while `number` still returns it as a double.
    const std::vector<Row> rows = {
        {"absent", R"({})", 8, 24.0, nothing},
        {"null", R"({"n": null})", 8, 24.0, nothing},
        {"zero is the default, or a value where present counts", R"({"n": 0})", 8, 24.0, 0.0},
        {"false is the default, and no number where present counts", R"({"n": false})", 8, 24.0, fails},
        {"true is neither", R"({"n": true})", std::nullopt, std::nullopt, fails},
        {"integer", R"({"n": 4})", 4, 4.0, 4.0},
        {"real without fraction", R"({"n": 16.0})", 16, 16.0, 16.0},
        {"real is no integer", R"({"n": 29.97})", std::nullopt, 29.97, 29.97},
        {"negative real is no integer", R"({"n": -2.5})", std::nullopt, -2.5, -2.5},
        {"numeric text", R"({"n": " 16 "})", 16, 16.0, 16.0},
        {"real text", R"({"n": "25.5"})", std::nullopt, 25.5, 25.5},
        {"2^63 stays positive, past 64 bits", R"({"n": 9223372036854775808})", std::nullopt, 9223372036854775808.0,
         9223372036854775808.0},
        {"2^64-1 is not -1", R"({"n": 18446744073709551615})", std::nullopt, 18446744073709551615.0,
         18446744073709551615.0},
        {"the largest", R"({"n": 9223372036854775807})", 9223372036854775807LL, 9223372036854775807.0,
         9223372036854775807.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json json = field_of(row.command);
        const Command cmd(json);
        if (row.integer)
            EXPECT_EQ(cmd.integer("n", 8), *row.integer);
        else
            EXPECT_THROW(cmd.integer("n", 8), base::ValueError);
        // The comparison allows for rounding. The largest signed value, 2^63-1, has no exact
        // double and becomes 2^63, and the expected literal rounds in the same way.
        if (row.number)
            EXPECT_DOUBLE_EQ(cmd.number("n", 24.0), *row.number);
        else
            EXPECT_THROW(cmd.number("n", 24.0), base::ValueError);
        if (row.number_if_present)
            EXPECT_EQ(cmd.number_if_present("n"), *row.number_if_present);
        else
            EXPECT_THROW(cmd.number_if_present("n"), base::ValueError);
    }

    // Failures name the field and quote its value as JSON, so a text keeps its quotes and a list
    // its brackets. `fps()` takes no field name, yet its message has to say which field was wrong.
    const Json bad = field_of(R"({"fps": "fast", "concurrency": [1]})");
    try {
        Command(bad).fps();
        ADD_FAILURE() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "fps must be a number, not \"fast\"");
    }
    try {
        Command(bad).integer("concurrency", 8);
        ADD_FAILURE() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "concurrency must be an integer, not [1]");
    }
}

// Two different refusals are told apart here. A value that is no whole number fails as "must be an
// integer"; a whole number outside the range fails as "must be between", even when it does not fit
// in 64 bits. So 1.5 gets the first message and 1e300 the second.
TEST(AgentFields, IntegersInARangeAreRefusedQuotingTheValueAsSent) {
    struct Row {
        const char* name;
        const char* command;
        std::variant<long long, std::string> want;  // the value, or the failure's text
    };
    // The rows use the range 5 to 5120 with 64 as the default. Big values have to be quoted as
    // they were sent: had 2^64-1 been forced into a signed integer first, the message would say -1
    // instead of 18446744073709551615. A digit text keeps its quotes in the message.
    const std::vector<Row> rows = {
        {"default", R"({})", 64LL},
        {"in range", R"({"n": 5120})", 5120LL},
        {"as text", R"({"n": "16"})", 16LL},
        {"below", R"({"n": 4})", std::string("n must be between 5 and 5120, not 4")},
        {"2^63", R"({"n": 9223372036854775808})", std::string("n must be between 5 and 5120, not 9223372036854775808")},
        {"2^64-1", R"({"n": 18446744073709551615})",
         std::string("n must be between 5 and 5120, not 18446744073709551615")},
        {"-2^63", R"({"n": -9223372036854775808})",
         std::string("n must be between 5 and 5120, not -9223372036854775808")},
        {"a digit text past 64 bits", R"({"n": "99999999999999999999"})",
         std::string(R"(n must be between 5 and 5120, not "99999999999999999999")")},
        {"a real past 64 bits", R"({"n": 1e300})", std::string("n must be between 5 and 5120, not 1e+300")},
        {"a fraction", R"({"n": 1.5})", std::string("n must be an integer, not 1.5")},
        {"true", R"({"n": true})", std::string("n must be an integer, not true")},
        {"a list", R"({"n": [64]})", std::string("n must be an integer, not [64]")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json json = field_of(row.command);
        const Command cmd(json);
        // The alternative held by the variant decides the check: a number means the call must
        // return it, a text means the call must throw with that message.
        if (const auto* value = std::get_if<long long>(&row.want)) {
            EXPECT_EQ(cmd.integer_between("n", 64, 5, 5120), *value);
        } else {
            try {
                cmd.integer_between("n", 64, 5, 5120);
                ADD_FAILURE() << "no error";
            } catch (const base::ValueError& e) {
                EXPECT_EQ(e.what(), std::get<std::string>(row.want));
            }
        }
    }
    // Raised: any number below the range counts as its least, however far below.
    for (const char* text : {R"({"n": -2})", R"({"n": -9223372036854775808})", R"({"n": "-99999999999999999999"})"}) {
        SCOPED_TRACE(text);
        const Json json = field_of(text);
        // With `Below::raised` the lower limit replaces anything smaller: in the range 1 to 32, -2
        // becomes 1. That must hold as well for a digit text too low for 64 bits, so the sign has
        // to survive even when the value does not fit.
        EXPECT_EQ(Command(json).integer_between("n", 8, 1, 32, Command::Below::raised), 1);
    }
}

TEST(AgentFields, PathsHoldingANulOrBytesThatAreNotUtf8AreRefusedNamingTheField) {
    struct Row {
        const char* name;
        std::string value;
        // By the time a `Command` exists, such bytes have already become U+FFFD in the JSON, so
        // the value alone cannot show it. This flag, passed to the constructor, carries that
        // knowledge.
        bool replaced;  // the line held bytes that are not UTF-8
        std::optional<std::string> error;
    };
    // The last two replacement rows hold identical bytes and differ only in the flag: a U+FFFD
    // that App really sent is a valid path. The NUL row gives its length, 8 + 1 + 10 = 19, because
    // a string built from the bare literal would stop at the NUL. In the message the NUL is shown
    // as \x00, so the text stays printable.
    const std::vector<Row> rows = {
        {"a plain path", "/media/a/DAY 01", false, std::nullopt},
        {"a path with accents", "/media/a/Día 01", false, std::nullopt},
        {"a NUL", std::string("/media/a\0/elsewhere", 19), false,
         R"(offload holds a NUL byte: '/media/a\x00/elsewhere')"},
        {"a replaced byte", "/media/a\xEF\xBF\xBD", true, "offload is not valid UTF-8: '/media/a\xEF\xBF\xBD'"},
        {"a U+FFFD that was sent as such", "/media/a\xEF\xBF\xBD", false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The same value goes through each path field in turn, because they are read by different
        // methods and must all apply the same rule.
        for (const char* field : {"offload", "offloads", "work", "state_dir"}) {
            SCOPED_TRACE(field);
            Json json = Json::object();
            json[field] = std::string(field) == "offloads" ? Json::array({row.value}) : Json(row.value);
            const Command cmd(json, row.replaced);
            // Brings the different readers to one call that returns a string. It is a callable
            // rather than a value because the failing rows need the throw to happen inside the
            // matcher.
            const auto read = [&] {
                if (std::string(field) == "offload" || std::string(field) == "offloads") return cmd.offloads().front();
                if (std::string(field) == "work") return cmd.work_dir().string();
                return cmd.path(field);
            };
            if (!row.error) {
                EXPECT_EQ(read(), row.value);
                continue;
            }
            std::string want = *row.error;
            // The expected text is written for `offload`. Its first seven characters are swapped
            // for the field under test, so the row for `work` expects "work holds a NUL byte:
            // ...".
            want.replace(0, std::string("offload").size(), field);
            // The matcher calls `read` itself and checks both the type and the whole message.
            EXPECT_THAT(read, ::testing::ThrowsMessage<base::Error>(want));
        }
    }
}

// Here 0 is a real answer, unlike in `integer`, where it gives way to the default. Only absent,
// null and the empty text count as missing and raise the caller's message.
TEST(AgentFields, RequiredIntegerTakesZero) {
    const Json zero = field_of(R"({"around": 0})");
    EXPECT_EQ(Command(zero).required_integer("around", "slates_fine needs 'around'"), 0);
    for (const char* text : {R"({})", R"({"around": null})", R"({"around": ""})"}) {
        SCOPED_TRACE(text);
        const Json json = field_of(text);
        try {
            Command(json).required_integer("around", "slates_fine needs 'around'");
            ADD_FAILURE() << "no error";
        } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), "slates_fine needs 'around'");
        }
    }
}

// The three readers part ways on null and on falsy values. `flag` is plain truthiness, with absent
// as false. `flag_or` uses its default only when the field is absent, so null is false even if the
// default is true. `flag_unless_false` turns false for the literal false alone, so 0, null and the
// empty text leave it on. Any text that is not empty is true, "no" included.
TEST(AgentFields, Flags) {
    struct Row {
        const char* name;
        const char* command;
        bool flag;               // flag("f")
        bool flag_or_true;       // flag_or("f", true)
        bool flag_unless_false;  // flag_unless_false("f")
    };
    const std::vector<Row> rows = {
        {"absent", R"({})", false, true, true},
        {"null", R"({"f": null})", false, false, true},
        {"false stays false", R"({"f": false})", false, false, false},
        {"true", R"({"f": true})", true, true, true},
        {"zero", R"({"f": 0})", false, false, true},
        {"one", R"({"f": 1})", true, true, true},
        {"empty text", R"({"f": ""})", false, false, true},
        {"a text is true", R"({"f": "no"})", true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json json = field_of(row.command);
        const Command cmd(json);
        EXPECT_EQ(cmd.flag("f"), row.flag);
        EXPECT_EQ(cmd.flag_or("f", true), row.flag_or_true);
        EXPECT_EQ(cmd.flag_unless_false("f"), row.flag_unless_false);
    }
}

TEST(AgentFields, ObjectsAndArrays) {
    // One command mixes well-formed fields with fields of the wrong shape, since most of these
    // readers pass over a wrong shape quietly instead of failing.
    const Json json = field_of(R"({
        "review": {"a": 1}, "rules": [1], "picks": "x",
        "messages": [{"role": "user"}, 2, "x", null, {"role": "assistant"}], "packets": {"a": 1},
        "box": [1, 2.5, 3, 4], "bad_box": [1, "2"], "null_box": null})");
    const Command cmd(json);
    EXPECT_EQ(cmd.object("review"), Json({{"a", 1}}));
    // A list where an object is expected gives the same answer as an absent field, so a caller
    // cannot tell the two apart.
    EXPECT_EQ(cmd.object("rules"), std::nullopt);
    EXPECT_EQ(cmd.object("absent"), std::nullopt);
    EXPECT_EQ(cmd.object_or_empty("picks"), Json::object());
    EXPECT_EQ(cmd.object_or_empty("review"), Json({{"a", 1}}));
    // Of the five entries only the two objects are kept, in their order; the number, the text and
    // the null are dropped without an error.
    EXPECT_EQ(dump_json(cmd.objects("messages")), R"([{"role": "user"}, {"role": "assistant"}])");
    EXPECT_EQ(cmd.objects("packets"), Json::array());
    // Whole and fractional numbers may be mixed; all come back as doubles.
    EXPECT_EQ(cmd.numbers("box"), (std::vector<double>{1, 2.5, 3, 4}));
    EXPECT_EQ(cmd.numbers("null_box"), std::nullopt);
    EXPECT_EQ(cmd.numbers("absent"), std::nullopt);
    // This reader is strict: the text "2" is refused inside the list, although `integer` and
    // `number` accept numeric text. The message quotes the whole list, not just the bad entry.
    try {
        cmd.numbers("bad_box");
        ADD_FAILURE() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "bad_box must be an array of numbers, not [1, \"2\"]");
    }
}

TEST(AgentFields, OffloadList) {
    struct Row {
        const char* name;
        const char* command;
        std::vector<std::string> expected;
    };
    // The mixed row, traced: "/a" comes first from `offload`; "/b" is added; " /a" is trimmed and
    // is then a repeat; the empty text, the null and the blanks are dropped; the second "/b" is a
    // repeat; 7 becomes "7". That leaves "/a", "/b", "7". An `offloads` that is not a list is
    // ignored, not refused.
    const std::vector<Row> rows = {
        {"none", R"({})", {}},
        {"offload only, trimmed", R"({"offload": "  /Volumes/A/DAY 03 "})", {"/Volumes/A/DAY 03"}},
        {"offload first, then offloads; blanks, nulls and repeats dropped",
         R"({"offloads": ["/b", " /a", "", null, "  ", "/b", 7], "offload": "/a"})",
         {"/a", "/b", "7"}},
        {"offloads not a list", R"({"offloads": "/x"})", {}},
        {"empty offload", R"({"offload": "", "offloads": ["/c"]})", {"/c"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json json = field_of(row.command);
        EXPECT_EQ(Command(json).offloads(), row.expected);
    }
    // The list is present but holds only a blank, so nothing is left after trimming. What counts
    // for `required_offloads` is the cleaned list, not whether the field was sent.
    const Json none = field_of(R"({"offloads": [" "]})");
    try {
        Command(none).required_offloads("scan needs 'offload'");
        ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "scan needs 'offload'");
    }
}

TEST(AgentFields, ServerWorkFolderAndRate) {
    // `getenv` returns null for an unset variable, and a string must not be built from null.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Stops the test here, because the rows below build their expected paths from this value.
    ASSERT_FALSE(home.empty());
    struct Row {
        const char* name;
        const char* command;
        std::string work;
        double fps;
    };
    // A tilde is expanded only when it stands alone or is followed by a slash. "~bob/x" therefore
    // stays as it is and remains a relative path. A rate of 0 counts as unset and gives 24.
    const std::vector<Row> rows = {
        {"defaults", R"({})", home + "/QZ_node", 24.0},
        {"null and zero", R"({"work": null, "fps": 0})", home + "/QZ_node", 24.0},
        {"home alone", R"({"work": "~", "fps": 25})", home, 25.0},
        {"under home", R"({"work": "~/runs/QZ", "fps": 23.976})", home + "/runs/QZ", 23.976},
        {"absolute", R"({"work": "/srv/qz"})", "/srv/qz", 24.0},
        {"another user's home is not guessed", R"({"work": "~bob/x"})", "~bob/x", 24.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json json = field_of(row.command);
        const Command cmd(json);
        EXPECT_EQ(cmd.work_dir(), std::filesystem::path(row.work));
        EXPECT_DOUBLE_EQ(cmd.fps(), row.fps);
    }
    const Json json = field_of(R"({"server": "https://v.example", "token": "t", "day": "DAY12-U2"})");
    const auto s = Command(json).server_fields();
    EXPECT_EQ(s.server, "https://v.example");
    EXPECT_EQ(s.token, "t");
    // `project` was not sent; it comes back as an empty text, without an error.
    EXPECT_EQ(s.project, "");
    EXPECT_EQ(s.day, "DAY12-U2");
}

// ---- output ----

TEST_F(AgentTest, EventsAreSingleLinesOfUtf8) {
    EXPECT_TRUE(agent.emit(make_event("log", {{"message", "Tarjeta A001 — sonido ✓"}, {"watch", "DAY03"}})));
    // File names on disk may hold any bytes. The two bad bytes each become one U+FFFD, so the line
    // stays valid UTF-8, and the newline in the note is escaped, because a raw one would split the
    // event into two lines for the reader.
    EXPECT_TRUE(agent.emit(make_event("file", {{"path", "CLIP\xFF\xFE.mov"}, {"note", "two\nlines"}})));
    agent.emit_log("plain");
    // The sink is a function that takes just a message; the watch name it was made with is added
    // to each event after the message.
    agent.log_sink("w1")("from a sink");
    const auto lines = out.snapshot();
    // Fatal on purpose: the indexes below would run past the end if a line were missing.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "{\"event\": \"log\", \"message\": \"Tarjeta A001 — sonido ✓\", \"watch\": \"DAY03\"}\n");
    EXPECT_EQ(lines[1],
              "{\"event\": \"file\", \"path\": \"CLIP\xEF\xBF\xBD\xEF\xBF\xBD.mov\", \"note\": \"two\\nlines\"}\n");
    EXPECT_EQ(lines[2], "{\"event\": \"log\", \"message\": \"plain\"}\n");
    EXPECT_EQ(lines[3], "{\"event\": \"log\", \"message\": \"from a sink\", \"watch\": \"w1\"}\n");
}

TEST_F(AgentTest, AFailedWriteEndsTheOutput) {
    // The first event is accepted and the second is refused, which is the failure this test needs.
    out.fail_from = 1;
    EXPECT_TRUE(agent.emit(make_event("idle")));
    EXPECT_FALSE(agent.output_failed());
    EXPECT_FALSE(agent.emit(make_event("idle")));
    EXPECT_TRUE(agent.output_failed());
    // Two attempts so far, one accepted and one refused. The third `emit` must return false
    // without reaching the writer, so the count stays the same.
    const int calls = out.calls;
    EXPECT_FALSE(agent.emit(make_event("idle")));
    EXPECT_EQ(out.calls, calls) << "nothing more is written once App has gone";
}

TEST(AgentOutput, LinesOfManyThreadsNeverMix) {
    // A writer that puts each line down in two pieces: without the agent's lock, lines of
    // different threads would interleave.
    std::string stream;
    // This writer takes no lock of its own and appends to a plain string, so it depends entirely
    // on the agent calling it for one line at a time.
    Agent agent({.out = [&stream](std::string_view line) {
        const auto half = line.size() / 2;
        stream.append(line.substr(0, half));
        // Offers the processor to another thread halfway through a line, the moment at which
        // mixing would show.
        std::this_thread::yield();
        stream.append(line.substr(half));
        return true;
    }});
    constexpr int kThreads = 3, kEach = 3000;
    {
        // The inner scope ends by destroying the `jthread`s, which joins them. Only after that may
        // `stream` be read without a lock.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&agent, t] {
                for (int i = 0; i < kEach; ++i)
                    agent.emit(make_event("progress", {{"watch", std::to_string(t)}, {"done", i}, {"rate", 1.5}}));
            });
    }
    // The `done` value expected next from each thread. Lines of different threads may alternate
    // freely, but each thread's own must count up from 0 without a gap.
    std::vector<int> next(kThreads, 0);
    std::size_t start = 0, count = 0;
    // Steps from newline to newline. Two mixed halves would either fail to parse or break the
    // count of a thread.
    for (std::size_t nl; (nl = stream.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
        const Json event = parse_json(std::string_view(stream).substr(start, nl - start));
        const int t = std::stoi(event["watch"].get<std::string>());
        ASSERT_EQ(event["done"], next[t]) << "lines of one thread stay in their order";
        ++next[t];
    }
    // Nothing may remain after the last newline, or a line was cut short.
    EXPECT_EQ(start, stream.size());
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kEach));
}

// `guard` is for work that has no reply to carry its failure: a throw becomes an `error` event,
// with the given fields after the message. A throw that is not an exception gets the fixed text,
// and work that ends normally writes nothing, so three calls give two lines.
TEST_F(AgentTest, GuardTurnsAThrowIntoAnErrorEvent) {
    agent.guard([] { throw base::Error("could not read the folder: gone"); }, {{"watch", "w1"}, {"card", "A001"}});
    agent.guard([] { throw 7; });
    agent.guard([] {});
    const auto lines = out.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "{\"event\": \"error\", \"message\": \"could not read the folder: gone\", \"watch\": \"w1\", \"card\": "
              "\"A001\"}\n");
    EXPECT_EQ(lines[1], "{\"event\": \"error\", \"message\": \"unexpected failure\"}\n");
}

// ---- run, in process ----

struct Pipe {
    // The reading end, then the writing end. -1 marks an end that is not open, so that it is not
    // closed again.
    int fd[2] = {-1, -1};
    // Close-on-exec keeps both ends out of child programs; one that inherited the writing end
    // would keep the input from ever ending. The check is EXPECT because the ASSERT macros return
    // from the function, which a constructor does not allow.
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        close_write();
        if (fd[0] >= 0) ::close(fd[0]);
    }
    // Blocks when the pipe is full. A test that writes before it calls `run` on the same thread
    // must therefore send only a little, and long input needs a thread of its own.
    void write(std::string_view s) { ASSERT_EQ(::write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // May be called more than once: the number is reset to -1 so the destructor does not close a
    // descriptor that may have been given out again.
    void close_write() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
};

// Shortens each line to its event name, plus the id where there is one, so a reply to id 1 reads
// "reply:1". Tests can then state a whole conversation as a short list.
std::vector<std::string> event_names(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        const Json e = parse_json(line);
        out.push_back(e["event"].get<std::string>() + (e.contains("id") ? ":" + dump_json(e["id"]) : ""));
    }
    return out;
}

TEST(AgentLineReader, LinesAreTheSameHoweverTheBytesArriveAndLongOnesAreDropped) {
    // A limit of 8 bytes: a line of 8 is kept, one of 9 is dropped, also when the reads split it.
    const std::string input = "ab\n\n12345678\n123456789\n" + std::string(100, 'z') + "\nlast";
    // An empty line is still handed on, an overlong one is reported once in its place, and "last"
    // comes through although no newline ends it.
    const std::vector<std::string> want = {"ab", "", "12345678", "[overlong]", "[overlong]", "last"};
    // The pieces run from one byte at a time to everything at once, so a newline and the limit
    // fall at different places within a read.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, input.size()}) {
        SCOPED_TRACE(chunk);
        LineReader reader(8);
        std::vector<std::string> got;
        const LineReader::Handler take = [&](std::string_view line, bool overlong) {
            got.push_back(overlong ? "[overlong]" : std::string(line));
            return true;
        };
        for (std::size_t at = 0; at < input.size(); at += chunk)
            EXPECT_TRUE(reader.feed(std::string_view(input).substr(at, chunk), take));
        // Hands on the unfinished last line; `feed` alone cannot know that no more bytes will
        // follow.
        reader.finish(take);
        EXPECT_EQ(got, want);
    }
    // The handler stops the reading: the lines after it in the same bytes are not handed on.
    LineReader reader(8);
    std::vector<std::string> got;
    // `feed` returns false once the handler has asked to stop. The line that caused the stop was
    // itself handed on, so "quit" is in the result and "b" is not.
    EXPECT_FALSE(reader.feed("a\nquit\nb\n", [&](std::string_view line, bool) {
        got.emplace_back(line);
        return line != "quit";
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "quit"}));
}

TEST_F(AgentTest, ALinePastTheWiresLimitIsDroppedAndTheNextOneAnswered) {
    Pipe in;
    // The line is far longer than a pipe holds, so it must be written on another thread while
    // `run` drains it; writing it first would block forever.
    std::thread writer([&in] {
        in.write(std::string(protocol::max_line_bytes + 1, ' '));
        in.write("\n{\"cmd\": \"ping\", \"id\": 1}\n");
        in.close_write();
    });
    // Returns 0, since a dropped line is reported as an event and does not end or fail the
    // conversation.
    EXPECT_EQ(agent.run(in.fd[0]), 0);
    writer.join();
    const auto lines = out.snapshot();
    EXPECT_THAT(event_names(lines), ::testing::ElementsAre("ready", "error", "reply:1"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(parse_json(lines[1])["message"], "line longer than 16 MiB, dropped");
}

// App reads lines up to the same limit: a longer reply would never be read as one.
TEST_F(AgentTest, AReplyPastTheWiresLimitIsAnErrorNamingTheCommand) {
    // The blob alone is as long as a line may be, so the keys and quotes around it push the reply
    // over the limit.
    agent.add_command("big", [](const Command&) { return Json{{"blob", std::string(protocol::max_line_bytes, 'x')}}; });
    // A second, ordinary command shows that the conversation goes on after the reply that was too
    // long.
    agent.add_command("small", [](const Command&) { return Json::object(); });
    Pipe in;
    in.write("{\"cmd\": \"big\", \"id\": 1}\n{\"cmd\": \"small\", \"id\": 2}\n");
    in.close_write();
    EXPECT_EQ(agent.run(in.fd[0]), 0);
    const auto lines = out.snapshot();
    EXPECT_THAT(event_names(lines), ::testing::ElementsAre("ready", "reply:1", "reply:2"));
    ASSERT_EQ(lines.size(), 3u);
    // The handler succeeded, yet the answer has to be a failure with the same id, so that App is
    // not left waiting for it.
    EXPECT_EQ(lines[1],
              "{\"event\": \"reply\", \"id\": 1, \"ok\": false, \"error\": \"the reply to 'big' would be longer "
              "than the wire's 16 MiB\"}\n");
}

// A command "hold" that is answered once `release` is kept.
void add_hold(Agent& agent, std::promise<void>& release) {
    // A promise gives out its future only once, so call this once for each promise. The shared
    // future can be copied along with the handler and waited on from a const lambda, and it
    // returns at once after the release.
    agent.add_command("hold", [released = release.get_future().share()](const Command&) {
        released.wait();
        return Json::object();
    });
}

// A ping is answered while another command is being handled; the rest keep their order. Once
// the input has ended and App's end of the output is closed, the hang-up is called at once, and
// after a `quit` too: the input is still watched while the command before the quit runs.
TEST(AgentRun, APingIsAnsweredWhileACommandRunsAndAGoneAppIsSeen) {
    struct Row {
        std::string name;
        std::string input;
        std::optional<std::string> before_gone;  // the event seen before App goes
        std::vector<std::string> events;
    };
    const std::vector<Row> rows = {
        {"a ping while a command runs",
         "{\"cmd\": \"hold\", \"id\": 1}\n{\"cmd\": \"ping\", \"id\": 2}\n",
         "reply:2",
         {"ready", "reply:2", "reply:1"}},
        // Nothing after the quit is a command.
        {"gone after its quit",
         "{\"cmd\": \"hold\", \"id\": 1}\n{\"cmd\": \"quit\", \"id\": 2}\n{\"cmd\": \"ping\", \"id\": 3}\n",
         std::nullopt,
         {"ready", "reply:1", "reply:2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row builds its own agent instead of using the fixture's, because this one needs
        // `out_fd` and `on_hangup`, and the promises can be used only once.
        Captured out;
        Pipe app;  // stands for App's end of the output: its reading end is closed below
        std::promise<void> hung_up;
        // A second call of the hang-up handler would throw, as a promise takes its value once.
        // Events still go to `out`, not into the pipe, so replies made after App has gone can be
        // checked below.
        Agent agent({.out = out.writer(), .out_fd = app.fd[1], .on_hangup = [&hung_up] { hung_up.set_value(); }});
        std::promise<void> release;
        add_hold(agent, release);
        Pipe in;
        // `run` blocks until the conversation ends, so it is served on another thread while this
        // one writes the input and plays App.
        auto served = std::async(std::launch::async, [&] { return agent.run(in.fd[0]); });
        in.write(row.input);
        if (row.before_gone) {
            const auto has = [&](std::string_view name) {
                const auto names = event_names(out.snapshot());
                return std::find(names.begin(), names.end(), name) != names.end();
            };
            while (!has(*row.before_gone)) std::this_thread::yield();
            // "hold" cannot have been answered, since its promise is still unkept; the ping really
            // did overtake it.
            EXPECT_FALSE(has("reply:1"));
        }
        in.close_write();
        ::close(app.fd[0]);
        // Already closed by hand, so the destructor of `app` must not close it again.
        app.fd[0] = -1;
        // Waits before the release on purpose: the hang-up has to be noticed while "hold" is still
        // running. An agent that looked only between two commands would leave the test stuck here.
        hung_up.get_future().wait();
        release.set_value();
        EXPECT_EQ(served.get(), 0);
        EXPECT_EQ(event_names(out.snapshot()), row.events);
    }
}

// While a command is being handled, the lines read ahead of it are held to a bound that counts
// every byte read for them and the record of each, whatever the line: short lines that are no
// JSON, empty objects and lines past the wire's limit alike. Past it the input is held back (the
// writer waits), and a ping behind the flood is answered only once the command is done.
TEST(AgentRun, LinesReadAheadAreHeldToTheirBoundWhateverTheyAre) {
    constexpr std::size_t bound = 2 * protocol::max_line_bytes;
    struct Row {
        std::string name;
        std::string line;
        std::size_t count;
        std::string event;  // how each answer to a line of the flood begins
    };
    // With the 16 MiB that the messages name, the bound is 33554432 bytes. The first row then
    // sends 33554 + 2000 = 35554 lines of 1001 bytes, about 2 MB too many; the second sends 262144
    // + 100000 = 362144 objects, which pass it through their records and not their three bytes;
    // the third needs only four lines. An empty object has no `cmd`, so it is answered as a failed
    // command with a null id.
    const std::vector<Row> rows = {
        // Each past the bound by more than a pipe and a read hold (what a line costs is its bytes
        // and a record of about 128), so that the writer cannot be done while the input is held.
        {"lines that are not JSON", std::string(1000, 'x') + "\n", bound / 1000 + 2000,
         R"({"event": "error", "message": "line is not JSON"})"},
        {"empty objects", "{}\n", bound / 128 + 100000, R"({"event": "reply", "id": null, "ok": false)"},
        {"lines past the wire's limit", std::string(protocol::max_line_bytes + 1, ' ') + "\n", 4,
         R"({"event": "error", "message": "line longer than 16 MiB, dropped"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the two commands' replies are kept; the flood's answers are counted.
        std::mutex mutex;
        std::vector<std::string> kept;
        std::size_t flood_answers = 0;
        const LineWriter out = [&](std::string_view line) {
            std::lock_guard lock(mutex);
            // Told apart without a parse: the flood's answers are many.
            const bool flood = line.starts_with(row.event);
            if (flood)
                ++flood_answers;
            else
                kept.push_back(event_names({std::string(line)}).front());
            return true;
        };
        // Guards only the two flags below and is kept apart from `mutex`, which guards what the
        // writer collects.
        std::mutex state;
        std::condition_variable moved;
        bool held = false, all_written = false;
        // Told when the agent stops reading ahead, which gives the test a definite moment to wait
        // for instead of a delay.
        Agent agent({.out = out, .on_input_held = [&] {
                         std::lock_guard lock(state);
                         held = true;
                         moved.notify_all();
                     }});
        std::promise<void> release;
        add_hold(agent, release);
        Pipe in;
        auto served = std::async(std::launch::async, [&] { return agent.run(in.fd[0]); });
        std::thread writer([&] {
            in.write("{\"cmd\": \"hold\", \"id\": 1}\n");
            std::string batch;
            for (std::size_t i = 0; i < row.count; ++i) {
                batch += row.line;
                // Short lines are gathered into writes of about 1 MiB to save system calls. The
                // second condition sends the remainder after the last line.
                if (batch.size() >= (1u << 20) || i + 1 == row.count) {
                    in.write(batch);
                    batch.clear();
                }
            }
            // Sent last, so it lies behind the whole flood and cannot be read, let alone answered
            // early, while the input is held.
            in.write("{\"cmd\": \"ping\", \"id\": 2}\n");
            std::lock_guard lock(state);
            all_written = true;
            moved.notify_all();
        });
        {
            std::unique_lock lock(state);
            // Waits for either flag, so an agent that reads everything ahead makes the checks
            // below fail instead of hanging the test.
            moved.wait(lock, [&] { return held || all_written; });
            EXPECT_TRUE(held) << "the whole flood was read ahead";
            EXPECT_FALSE(all_written);
        }
        // The lock on `state` has been given up by now. The writer thread takes it before it ends,
        // so joining while holding it would never return.
        release.set_value();
        // Joined before the pipe is closed, as the thread may still be writing to that descriptor.
        writer.join();
        in.close_write();
        EXPECT_EQ(served.get(), 0);
        std::lock_guard lock(mutex);
        // Holding the input back must not lose anything: each line of the flood still gets its own
        // answer.
        EXPECT_EQ(flood_answers, row.count);
        EXPECT_THAT(kept, ::testing::ElementsAre("ready", "reply:1", "reply:2"));
    }
}

TEST_F(AgentTest, RunAnswersInOrderAndEndsWithTheInput) {
    int steps = 0;
    agent.add_shutdown_step([&steps] { ++steps; });
    Pipe in;
    // One write covers the line forms: a blank line gets no answer, a leading tab and a trailing
    // carriage return are accepted, a list and a bare number are valid JSON but no commands and
    // give `error` events, and the last ping is answered although the input ends without a
    // newline.
    in.write(
        "{\"cmd\": \"ping\", \"id\": 1}\n   \n\t{\"cmd\":\"ping\",\"id\":2}\r\n[1,2]\n3\n{\"cmd\": \"ping\", \"id\": "
        "3}");
    in.close_write();
    EXPECT_EQ(agent.run(in.fd[0]), 0);
    EXPECT_THAT(event_names(out.snapshot()),
                ::testing::ElementsAre("ready", "reply:1", "reply:2", "error", "error", "reply:3"));
    EXPECT_EQ(steps, 1) << "the end of input stops the background work once";
}

TEST_F(AgentTest, QuitIsAnsweredAndNothingAfterItIsRead) {
    std::vector<std::string> steps;
    // Records at which point each call came, by asking whether the quit had been registered yet.
    agent.add_shutdown_step([&steps, this] { steps.push_back(agent.quit_requested() ? "after" : "before reply"); });
    Pipe in;
    // Both lines are in the pipe before `run` starts, so the ping is there to be read and still
    // must get no answer.
    in.write("{\"cmd\": \"quit\", \"id\": 1}\n{\"cmd\": \"ping\", \"id\": 2}\n");
    // The input stays open: quit alone ends the conversation.
    EXPECT_EQ(agent.run(in.fd[0]), 0);
    EXPECT_THAT(event_names(out.snapshot()), ::testing::ElementsAre("ready", "reply:1"));
    // The steps run twice on a quit, first before `quit_requested` turns true and again
    // afterwards, so a step must bear being called more than once. When the input simply ends they
    // run once.
    EXPECT_THAT(steps, ::testing::ElementsAre("before reply", "after"));
}

TEST_F(AgentTest, AnOutputFailureOnAnotherThreadEndsTheConversation) {
    out.fail_from = 1;  // `ready` goes out, nothing after it
    int steps = 0;
    agent.add_shutdown_step([&steps] { ++steps; });
    Pipe in;  // stays open and silent: only the failed write can end run()
    // `in` is declared before the future, so it outlives the serving thread: the future of
    // `std::async` waits for its thread when destroyed.
    auto served = std::async(std::launch::async, [this, &in] { return agent.run(in.fd[0]); });
    while (out.snapshot().empty()) std::this_thread::yield();
    // The refused write happens on this thread while `run` waits on silent input, so the failure
    // has to wake it; otherwise `served.get()` would never return. The shutdown step runs once on
    // this path, as at the end of input.
    EXPECT_FALSE(agent.emit(make_event("idle")));
    EXPECT_EQ(served.get(), 0);
    EXPECT_EQ(steps, 1);
}

}  // namespace
}  // namespace qz::agent
