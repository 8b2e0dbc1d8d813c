// Crafted input through the built programs, as an outsider would send it: agent lines nested
// far too deep, special files and poisoned tickets, a storage server echoing the session token.
// Each must end in a clear error and the program must go on or end cleanly: no crash, no hang,
// no header of the sender's choosing on the wire, no part of a secret in any output.
#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_uploader/hashing.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace qz {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Feeds malformed, oversized and out-of-range input to the agent and to the command-line programs,
// and compares what they answer with expected texts. The agent tests keep one core process for a
// whole table of rows: a row's line goes in, its answer is checked, and a ping shows that the core
// still serves before the next row follows. The command-line tests start a new process for a row,
// mostly through the BadInputCli fixture. There a RecordingServer takes the place of storage, and
// its list of requests tells whether a refusal came before or after the network was used.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    // Openers, then the inner text, then as many closers: nested(3, "[", "1", "]") gives [[[1]]].
    // The text grows in plain loops and never passes through a Json value, so a depth of 200,000
    // costs the test no recursion of its own.
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// A ticket of a day's credentials, as the ticket command writes it.
Json ticket(std::string session_token = "session-token-T") {
    // These values are the baseline that the ticket tests change one key at a time, so a refusal
    // can be put down to the changed key. The expiration lies far ahead, which keeps an expired
    // ticket from being the reason a row fails.
    return Json{{"access_key_id", "ASIATEMP"},
                {"secret_access_key", "secret-key-XYZ"},
                {"session_token", std::move(session_token)},
                {"expiration", "2099-01-01T00:00:00Z"},
                {"bucket", "qz-ingest"},
                {"prefix", "projects/p1/ocf/DAY01/"},
                {"region", "us-east-1"},
                {"report_url", nullptr}};
}

// A command as its line without the closing brace, for the id to follow.
std::string open_line(const Json& command) {
    // The dump ends in a closing brace; without it the sender can append a comma, the id and a new
    // brace. {"cmd":"status"} becomes {"cmd":"status" and later {"cmd":"status", "id":
    // "hostile-0"}. The command needs at least one key, since an empty object would leave a brace
    // followed by a comma.
    std::string line = base::dump_json(command);
    line.pop_back();
    return line;
}

// --- the agent ---------------------------------------------------------------------------------

TEST(BadInputAgent, LinesNestedTooDeeplyAreNotJsonAndTheCoreGoesOn) {
    const std::string arrays = nested(200000, "[", "1", "]");
    struct Row {
        std::string name;
        std::string line;
    };
    // The limit is 256 levels and the command's own object counts as one. The last row therefore
    // has 256 arrays inside the object, 257 levels in all, the smallest depth that is refused. The
    // row of unclosed brackets has no end at all, so a parser has to give up on the way down and
    // not at a matching bracket.
    const std::vector<Row> rows = {
        {"a ping whose id is 200,000 deep", R"({"cmd":"ping","id":)" + arrays + "}"},
        {"a start whose offload is 200,000 deep", R"({"cmd":"start","id":2,"offload":)" + arrays + "}"},
        {"objects 200,000 deep", R"({"cmd":"ping","id":)" + nested(200000, R"({"a":)", "1", "}") + "}"},
        {"200,000 brackets never closed", std::string(200000, '[')},
        {"one level past the limit", R"({"cmd":"ping","id":)" + nested(256, "[", "1", "]") + "}"},
    };
    auto core = test::AgentProcess::start_core();
    ASSERT_TRUE(core->wait_event(test::is_event("ready")));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows all produce the same error event, so the search has to start at the lines that
        // arrive after this point. Without it the second row would be satisfied by the first row's
        // error.
        const std::size_t from = core->line_count();
        // The line goes out as raw text because building it as a Json value would need the same
        // deep nesting in the test, and the unclosed row is no JSON value to begin with. The
        // newline is what ends a command.
        ASSERT_TRUE(core->send_raw(row.line + "\n"));
        const auto error = core->wait_event(test::is_event("error"), from);
        ASSERT_TRUE(error) << core->error_text();
        // The whole event is compared, so an extra field would fail the row too. There is no id in
        // it: the line could not be parsed, and so no id could be taken from it.
        EXPECT_EQ(*error, (Json{{"event", "error"}, {"message", "line is not JSON"}}));
        const auto reply = core->request({{"cmd", "ping"}});
        ASSERT_TRUE(reply) << "the core did not answer after the line";
        EXPECT_EQ((*reply)["ok"], true);
        EXPECT_EQ((*reply)["version"], "0.1.2");
        // Nothing but the error answered the deep line: no reply for it.
        const auto events = core->events();
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].value("event", "") != "reply") continue;
            EXPECT_EQ(events[i]["id"], (*reply)["id"]);
        }
    }
    // A value at the limit is still a command like any other.
    const auto at_limit = core->request({{"cmd", "ping"}, {"id", base::parse_json(nested(255, "[", "7", "]"))}});
    // 255 arrays inside the command's object make exactly 256 levels, one fewer than the last
    // refused row. The pair pins the limit from both sides, so moving it by one in either
    // direction fails the test.
    ASSERT_TRUE(at_limit);
    EXPECT_EQ((*at_limit)["ok"], true);
    core->send({{"cmd", "quit"}, {"id", "bye"}});
    EXPECT_EQ(core->wait_exit(), 0);
}

// The rows share one core process, so a refusal that left the core stuck would show up in the ping
// after it. The FIFO has no writer, which means a plain blocking open for reading would wait
// forever, and /dev/zero never reaches an end of file. Both have to be turned down by their file
// type, before their content is read.
TEST(BadInputAgent, StartWithASpecialOrPoisonedTicketFailsAndTheCoreGoesOn) {
    test::TempDir dir;
    const fs::path offload = dir / "offload";
    fs::create_directories(offload);
    const fs::path fifo = dir / "ticket.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The file itself is well-formed JSON, because the encoder writes the line break in the token
    // as an escape. The break exists only once the value is decoded, so the check has to look at
    // the decoded text. In an HTTP request a CR LF ends a header line, and what follows it would
    // be read as a header of its own.
    const fs::path poisoned =
        test::write_file(dir / "ticket.json", base::dump_json(Json{{"access_key_id", "ASIATEMP"},
                                                                   {"secret_access_key", "secret-key-XYZ"},
                                                                   {"session_token", "TOK\r\nx-amz-acl: public-read"},
                                                                   {"expiration", "2099-01-01T00:00:00Z"},
                                                                   {"bucket", "qz-ingest"},
                                                                   {"prefix", "projects/p1/ocf/DAY01/"},
                                                                   {"region", "us-east-1"}}));
    struct Row {
        std::string name;
        fs::path ticket;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a FIFO", fifo, "cannot read " + fifo.string() + ": not a regular file"},
        {"/dev/zero", "/dev/zero", "cannot read /dev/zero: not a regular file"},
        {"a header in the session token", poisoned, "'session_token' holds a line break or NUL"},
    };
    auto core = test::AgentProcess::start_core();
    ASSERT_TRUE(core->wait_event(test::is_event("ready")));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply =
            core->request({{"cmd", "start"}, {"offload", offload.string()}, {"ticket", row.ticket.string()}});
        ASSERT_TRUE(reply) << "the core did not answer";
        EXPECT_EQ((*reply)["ok"], false);
        // The full text is compared. For the ticket with the line break it names the key and
        // leaves the value out.
        EXPECT_EQ((*reply)["error"], row.error);
        const auto ping = core->request({{"cmd", "ping"}});
        ASSERT_TRUE(ping);
        EXPECT_EQ((*ping)["ok"], true);
    }
    // Asked after the last row, this covers the whole table at once: a start that was refused but
    // had already registered its watch would still be listed here.
    const auto status = core->request({{"cmd", "status"}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["watches"], Json::array()) << "no watch was opened";
    core->send({{"cmd", "quit"}, {"id", "bye"}});
    EXPECT_EQ(core->wait_exit(), 0);
}

// A one-page PDF whose text holds `word` on a line of its own (drawn small enough to stay on the
// page), then a take and its note as a script supervisor's report lays them out.
void write_script_pdf(const fs::path& path, const std::string& word) {
    // The font size keeps the long word on the page: a Helvetica x is half an em wide, so 200,000
    // of them at 0.004 points take 200,000 × 0.004 × 0.5 = 400 points. Starting at x = 10 the word
    // ends near 410, inside the page width of 612.
    const std::string content = "BT /F1 0.004 Tf 10 700 Td (" + word +
                                ") Tj ET\nBT /F1 12 Tf 10 600 Td (12 1 A001 x) Tj ET\n"
                                "BT /F1 12 Tf 10 580 Td (Notas C001 ok) Tj ET";
    // The order matters, because an object's number is its position plus one and the references
    // are written out by hand: catalog 1, page tree 2, page 3, content 4, font 5. Inserting an
    // object in the middle means renumbering the "n 0 R" references after it. The stream's length
    // is taken from the content, so the text itself can change freely.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
        ">> >>",
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Recorded before the object is appended, so the offset is the byte where its "n 0 obj"
        // line begins. The cross-reference table needs exactly that position.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = pdf.size();
    // The table counts one entry more than there are objects, since entry 0 is the head of the
    // free list: five objects give a size of 6, here and in the trailer. Its entries have a fixed
    // width of 20 bytes, which is why the offsets are padded to ten digits and a space stands
    // before the line end.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (const auto offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    test::write_file(path, pdf);
}

// Covers values that are well-formed JSON but costly or meaningless: very long words, very many
// keys, rates that are no rates. Rows without an error must succeed, because size alone is no
// reason to refuse them. As the core is shared, one row that kept it busy for good would fail its
// own wait and the ping.
TEST(BadInputAgent, HostileValuesAreAnsweredAndTheCoreGoesOn) {
    test::TempDir dir;
    const fs::path offload = dir / "offload";
    fs::create_directories(offload);
    const fs::path day = dir / "day";
    write_script_pdf(day / "script_report.pdf", std::string(200000, 'x'));
    const fs::path ticket_file = test::write_file(dir / "ticket.json", base::dump_json(ticket("TOK")));
    const auto text = open_line;
    // Only the schedule differs between these commands; the folder exists and the ticket can be
    // read, so the schedule is what the refusal has to be about.
    const auto start = [&](const std::string& schedule) {
        return text(Json{
            {"cmd", "start"}, {"offload", offload.string()}, {"ticket", ticket_file.string()}, {"schedule", schedule}});
    };
    // Written out: the test's own map would take the time the core must not.
    std::string many = R"({"cmd": "ping")";
    // Produces {"cmd": "ping", "k0": 0, "k1": 1 and so on up to k199999, without the closing
    // brace, the same open form that open_line returns. The loop that sends the rows can then
    // treat this one like the others.
    for (int i = 0; i < 200000; ++i) many += fmt::format(R"(, "k{}": {})", i, i);
    const std::string digits(100000, '9');
    const std::string spaces(200000, ' ');
    struct Row {
        std::string name;
        std::string line;
        std::optional<std::string> error;  // none: the command succeeds
    };
    // The errors quote the offending value in full, so the row with 1 << 20 digits expects a reply
    // of more than 1,048,576 characters. "nan" travels as text because JSON has no such number.
    // 2^64 is one past the largest unsigned 64-bit integer, so the parser keeps it as a
    // floating-point value and the message shows 1.8446744073709552e+19.
    const std::vector<Row> rows = {
        {"a script report of one 200,000-character word", text({{"cmd", "scene_check"}, {"offload", day.string()}}),
         std::nullopt},
        {"a window of 100,000 digits", start("08:00-19:00=" + digits),
         "schedule: invalid rate: '" + digits + "' (examples: 20MB/s, 500kb/s, 0)"},
        {"a window of 200,000 spaces", start("08:00" + spaces + "-19:00=1MB"),
         "schedule: invalid window: '08:00" + spaces + "-19:00=1MB' (format HH:MM-HH:MM=20MB/s)"},
        {"a window of 1 MB", start(std::string(1 << 20, '8')),
         "schedule: invalid window: '" + std::string(1 << 20, '8') + "' (format HH:MM-HH:MM=20MB/s)"},
        {"a line of 200,000 keys", many, std::nullopt},
        {"a pre-check at a rate that is no number",
         text({{"cmd", "precheck"}, {"offload", day.string()}, {"fps", "nan"}}),
         "fps must be a frame rate above 0, not nan"},
        {"a pre-check at -24 fps", text({{"cmd", "precheck"}, {"offload", day.string()}, {"fps", -24}}),
         "fps must be a frame rate above 0, not -24"},
        {"slates applied at -1 fps", text({{"cmd", "slates_apply"}, {"packets", Json::array()}, {"fps", -1}}),
         "fps must be a frame rate above 0, not -1"},
        {"a pre-check at 1e308 fps", text({{"cmd", "precheck"}, {"offload", day.string()}, {"fps", 1e308}}),
         "fps must be a frame rate above 0 and up to 1000000000, not 1e+308"},
        {"a pre-check at 2^64 fps",
         text({{"cmd", "precheck"}, {"offload", day.string()}, {"fps", Json::parse("18446744073709551616")}}),
         "fps must be a frame rate above 0 and up to 1000000000, not 1.8446744073709552e+19"},
        {"slates applied at 1e308 fps", text({{"cmd", "slates_apply"}, {"packets", Json::array()}, {"fps", 1e308}}),
         "fps must be a frame rate above 0 and up to 1000000000, not 1e+308"},
    };
    auto core = test::AgentProcess::start_core();
    ASSERT_TRUE(core->wait_event(test::is_event("ready")));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // An id of its own for each row ties the reply to the line: an answer that came late from
        // an earlier row cannot be taken for this one's.
        const std::string id = fmt::format("hostile-{}", i);
        // Completes the open line: the doubled brace in the format is one literal closing brace.
        // The id comes last, so the core has to get through the whole long value before it reaches
        // it.
        ASSERT_TRUE(core->send_raw(fmt::format(R"({}, "id": "{}"}})", row.line, id) + "\n"));
        const auto reply = core->wait_reply(id, 300s);
        ASSERT_TRUE(reply) << "the core did not answer: " << core->error_text();
        if (row.error) {
            EXPECT_EQ((*reply)["ok"], false);
            EXPECT_EQ((*reply)["error"], *row.error);
        } else {
            // The cut at 400 characters keeps a failure readable, since a reply can be as long as
            // the value it quotes.
            EXPECT_EQ((*reply)["ok"], true) << base::dump_json(*reply).substr(0, 400);
        }
        const auto ping = core->request({{"cmd", "ping"}});
        ASSERT_TRUE(ping) << "the core did not answer a ping after it";
        EXPECT_EQ((*ping)["ok"], true);
    }
    const auto status = core->request({{"cmd", "status"}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["watches"], Json::array()) << "no watch was opened";
    core->send({{"cmd", "quit"}, {"id", "bye"}});
    EXPECT_EQ(core->wait_exit(), 0);
}

// Each row is a command that must be refused with one exact message, except the last, whose empty
// error marks a line dropped for its length. Some rows first need a scripted server answer or a
// file on disk, and their `before` step arranges it. The day folder is shared by the rows, and at
// the end it must hold no state folder.
TEST(BadInputAgent, PathsNumbersAndAnswersOfTheWrongShapeAreRefusedAndTheCoreGoesOn) {
    using standin::varnex::Reply;
    test::TempDir dir;
    const fs::path day = dir / "DAY01";
    fs::create_directories(day / "elsewhere");
    const fs::path work = dir / "work";
    const fs::path ticket_file = test::write_file(dir / "ticket.json", base::dump_json(ticket("TOK")));
    standin::varnex::Server varnex({.token = "t0k"});
    varnex.start();
    const std::string review_route = "/projects/p1/nimbara/days/DAY01/review";
    const auto text = open_line;
    // The length is given because the text starts with a NUL: one byte for it and ten for
    // "/elsewhere" make 11. Without the count the string would be taken as empty. Cut at the NUL,
    // the path would name the day folder, which exists, so code working with C strings would carry
    // on with a folder other than the one asked for.
    const std::string nul_path = day.string() + std::string("\0/elsewhere", 11);
    // In the messages the NUL appears as the four visible characters \x00 between quotes, not as a
    // raw byte.
    const std::string quoted_nul = "'" + day.string() + "\\x00/elsewhere'";
    const auto start = [&](Json extra) {
        Json command{{"cmd", "start"}, {"offload", day.string()}, {"ticket", ticket_file.string()}};
        // Keys in `extra` are added to the base command or replace a key already there. The row
        // with the NUL path relies on the second case to swap the offload, while the others add an
        // option to a command that is otherwise complete.
        for (auto& [k, v] : extra.items()) command[k] = v;
        return text(command);
    };
    const Json server{{"server", varnex.url()}, {"token", "t0k"}, {"project", "p1"}, {"day", "DAY01"}};
    const auto review = [&] {
        Json command{{"cmd", "review_pre"}, {"offload", day.string()}, {"work", work.string()}};
        for (auto& [k, v] : server.items()) command[k] = v;
        return text(command);
    };
    const std::string agent_route = "/projects/p1/nimbara/days/DAY01/agent";
    const auto chat = [&] {
        Json command{
            {"cmd", "agent_chat"}, {"offload", day.string()}, {"work", work.string()}, {"question", "¿todo bien?"}};
        for (auto& [k, v] : server.items()) command[k] = v;
        return text(command);
    };
    struct Row {
        std::string name;
        std::string line;
        std::string error;
        // Runs just before the row's line is sent and not while the table is built. The order
        // counts: two rows script different answers for the same route, and two others write
        // different content to the same local_runs.json, so preparing them all in advance would
        // mix them up.
        std::function<void()> before = {};
    };
    // Many numbers sit at the edges of 64-bit integers. 2^63 is one more than a signed integer
    // holds, and 2^64-1 read as signed would be -1, so a conversion done before the range check
    // would quote another number in the message. The expected texts show the number exactly as it
    // was sent.
    const std::vector<Row> rows = {
        {"a scan of a path with a NUL", text({{"cmd", "scan"}, {"offload", nul_path}}),
         "offload holds a NUL byte: " + quoted_nul},
        {"a start on a path with a NUL", start({{"offload", nul_path}}), "offload holds a NUL byte: " + quoted_nul},
        {"slates into a folder named after a NUL", text({{"cmd", "slates_prepare"}, {"offloads", {nul_path}}}),
         "offloads holds a NUL byte: " + quoted_nul},
        {"a work folder with a NUL", text({{"cmd", "local_probe"}, {"work", nul_path}}),
         "work holds a NUL byte: " + quoted_nul},
        // Raw bytes, as no JSON encoder writes them: the line is not UTF-8.
        {"a scan of a path that is not UTF-8", R"({"cmd": "scan", "offload": ")" + day.string() + "\xff\"",
         "offload is not valid UTF-8: '" + day.string() + "\xEF\xBF\xBD'"},
        {"2^63 parts at a time", start({{"concurrency", Json::parse("9223372036854775808")}}),
         "concurrency must be between 1 and 32, not 9223372036854775808"},
        {"2^64-1 parts at a time", start({{"concurrency", Json::parse("18446744073709551615")}}),
         "concurrency must be between 1 and 32, not 18446744073709551615"},
        {"parts of 2^63 MiB", start({{"part_size_mib", Json::parse("9223372036854775808")}}),
         "part_size_mib must be between 5 and 5120, not 9223372036854775808"},
        {"parts of 1.5 MiB", start({{"part_size_mib", 1.5}}), "part_size_mib must be an integer, not 1.5"},
        {"an interval that is true", start({{"interval", true}}), "interval must be a number, not true"},
        {"a limit of 2^64 bytes a second", start({{"limit", "18446744073709551616"}}),
         "limit: invalid rate: '18446744073709551616' (at most 1000GB/s)"},
        {"a limit of 2^64-1 bytes a second", start({{"limit", "18446744073709551615"}}),
         "limit: invalid rate: '18446744073709551615' (at most 1000GB/s)"},
        {"a limit of 10^23 MB a second", start({{"limit", "99999999999999999999999MB"}}),
         "limit: invalid rate: '99999999999999999999999MB' (at most 1000GB/s)"},
        {"a window past the largest rate", start({{"schedule", "08:00-19:00=2000GB/s"}}),
         "schedule: invalid rate: '2000GB/s' (at most 1000GB/s)"},
        {"a settle time of 1e308 s", start({{"settle", 1e308}}),
         "settle must be a number of seconds from 0 to 86400, not 1e+308"},
        {"a pre-check tolerance below 0",
         text({{"cmd", "precheck"}, {"offload", day.string()}, {"tolerance_frames", -1}}),
         "tolerance_frames must be between 0 and 100000, not -1"},
        {"a slate strip around frame 2^62",
         text({{"cmd", "slates_fine"},
               {"clip", "A001C001"},
               {"clip_path", (day / "A001C001.mov").string()},
               {"around", 4611686018427387904LL},
               {"out_dir", (dir / "strips").string()}}),
         "around must be between 0 and 100000000, not 4611686018427387904"},
        {"a slate strip around frame -5",
         text({{"cmd", "slates_fine"},
               {"clip", "A001C001"},
               {"clip_path", (day / "A001C001.mov").string()},
               {"around", -5},
               {"out_dir", (dir / "strips").string()}}),
         "around must be between 0 and 100000000, not -5"},
        // Nothing ever writes to it: a decoder opening it would wait for good.
        {"a slate strip of a FIFO",
         text({{"cmd", "slates_fine"},
               {"clip", "A001C002"},
               {"clip_path", (day / "A001C002.mov").string()},
               {"around", 10},
               {"out_dir", (dir / "strips").string()}}),
         (day / "A001C002.mov").string() + ": no es un archivo regular",
         [&] { ASSERT_EQ(::mkfifo((day / "A001C002.mov").c_str(), 0600), 0); }},
        {"a review of the wrong shape", review(),
         "la respuesta de la revisión no es válida (" + review_route + "): 'summary' no es un texto",
         [&] {
             // All three fields have the wrong type, yet the message names only 'summary': a
             // single problem is reported, not a list of them.
             varnex.script("POST", review_route,
                           Reply::json(200, {{"summary", 5}, {"findings", "x"}, {"blocking", "yes"}}));
         }},
        {"a review of 9 MiB", review(), review_route + ": answer larger than 8 MiB",
         [&] {
             // 9 << 20 is 9,437,184 characters against a cap of 8,388,608 bytes. The body is
             // complete JSON with a closing quote and brace, so its size is the only thing to
             // refuse it for.
             varnex.script("POST", review_route,
                           Reply{.body = R"({"summary": ")" + std::string(9 << 20, 's') + R"("})"});
         }},
        {"an assistant's content that is a text", chat(),
         "la respuesta del asistente no es válida (" + agent_route + "): 'content' no es una lista",
         [&] {
             varnex.script("POST", agent_route, Reply::json(200, {{"content", "x"}}));
         }},
        {"an assistant's blocks of the wrong shape", chat(),
         "la respuesta del asistente no es válida (" + agent_route + "): 'content[0].type' no es un texto",
         [&] {
             // None of the three blocks is usable: one has a number as its type, one is null and
             // one is a list. The message points at content[0].type, the first of them.
             varnex.script("POST", agent_route,
                           Reply::json(200, {{"content", Json::array({Json{{"type", 7}}, nullptr, Json::array()})}}));
         }},
        {"a registry of runs that is no object", text({{"cmd", "local_probe"}, {"work", work.string()}}),
         "registro de ejecuciones ilegible: " + (work / "local_runs.json").string() + ": no es un objeto JSON",
         [&] { test::write_file(work / "local_runs.json", "[1, 2]"); }},
        {"a run whose ok is a text", text({{"cmd", "local_probe"}, {"work", work.string()}}),
         (work / "local_runs.json").string() + ": la ejecución 'p1/DAY01' no es válida: 'ok' no es true, false ni null",
         [&] { test::write_file(work / "local_runs.json", R"({"p1/DAY01": {"day": "DAY01", "ok": "yes"}})"); }},
        {"a line past the wire's limit", std::string(17 << 20, ' ') + R"({"cmd": "ping")", ""},
    };
    auto core = test::AgentProcess::start_core();
    ASSERT_TRUE(core->wait_event(test::is_event("ready")));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        if (row.before) row.before();
        const std::string id = fmt::format("hostile-{}", i);
        const std::size_t from = core->line_count();
        ASSERT_TRUE(core->send_raw(fmt::format(R"({}, "id": "{}"}})", row.line, id) + "\n"));
        // The line starts with 17 << 20 = 17,825,792 spaces, past the limit of 16,777,216 bytes.
        // Without the spaces it would be a valid ping, so only the length speaks against it. Since
        // the line is dropped, its id is not known to the core, and the answer is an event to
        // search for from this row's first line on, not a reply to wait for by id.
        if (row.error.empty()) {
            const auto error = core->wait_event(test::is_event("error"), from);
            ASSERT_TRUE(error) << core->error_text();
            EXPECT_EQ(*error, (Json{{"event", "error"}, {"message", "line longer than 16 MiB, dropped"}}));
        } else {
            const auto reply = core->wait_reply(id);
            ASSERT_TRUE(reply) << "the core did not answer: " << core->error_text();
            EXPECT_EQ((*reply)["ok"], false) << base::dump_json(*reply).substr(0, 400);
            EXPECT_EQ((*reply)["error"], row.error);
        }
        const auto ping = core->request({{"cmd", "ping"}});
        ASSERT_TRUE(ping) << "the core did not answer a ping after it";
        EXPECT_EQ((*ping)["ok"], true);
    }
    const auto status = core->request({{"cmd", "status"}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["watches"], Json::array()) << "no watch was opened";
    EXPECT_FALSE(fs::exists(day / ".qz_uploader")) << "a refused start opens no state store";
    core->send({{"cmd", "quit"}, {"id", "bye"}});
    EXPECT_EQ(core->wait_exit(), 0);
}

// --- the ingest command line --------------------------------------------------------------------

// An S3-like server on loopback that records every request and answers as told (by default an
// ETag for everything).
class RecordingServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // When the constructor returns, the server is already accepting connections, so endpoint() can
    // be handed to a program at once. A handler passed in replaces the default answer completely,
    // but the request is recorded either way.
    explicit RecordingServer(Handler handler = {}) : handler_(std::move(handler)) {
        const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers only the recording. The handler runs after it is released, so a
                // slow handler does not hold up other requests or a call to seen().
                std::lock_guard lock(mutex_);
                // Stored as method and target with a space between them, for example "PUT
                // /bucket/key". The tests compare against this form.
                seen_.push_back(req.method + " " + req.target);
            }
            if (handler_) {
                handler_(req, res);
            } else {
                res.set_header("ETag", "\"e\"");
                res.set_content("", "application/xml");
            }
        };
        // The pattern matches any path, so a request cannot slip past the record for want of a
        // route. httplib sends HEAD requests through the Get handlers as well.
        server_.Get(".*", answer);
        server_.Put(".*", answer);
        server_.Post(".*", answer);
        server_.Delete(".*", answer);
        // Binding comes first and on this thread, so the port is known before the listening thread
        // starts. The system picks a free one, which lets tests run side by side without agreeing
        // on a number.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // stop() makes listen_after_bind() return. The jthread joins when it is destroyed, and that
    // join would wait forever if the server were still listening.
    ~RecordingServer() { server_.stop(); }
    std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
    std::vector<std::string> seen() const {
        // Returns a copy made under the lock, because the server's threads may still be adding
        // requests while the test reads. The mutex is mutable so that this const method can take
        // it.
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    Handler handler_;
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// A token-like text that no other output holds by chance.
std::string long_token(std::size_t n) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string token;
    // A fixed start makes the token the same on each run, so a failure can be repeated. It must
    // not be zero: the shifts and XORs below would then give zero forever and the token would be a
    // row of 'A's.
    std::uint64_t x = 0x2545F4914F6CDD1Dull;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The alphabet has 26 + 26 + 10 + 2 = 64 characters, so the remainder is a valid index and
        // simply takes the low six bits of the state.
        token += alphabet[x % alphabet.size()];
    }
    return token;
}

// The longest run of `secret` that `text` holds.
std::size_t longest_run(std::string_view text, std::string_view secret) {
    // For each start in the secret only lengths above the best so far are tried, and the first one
    // missing ends that start, because a longer piece contains the shorter one. With the text
    // "xxabcx" and the secret "zabcd", the start at 'a' finds "a", "ab" and "abc" but not "abcd";
    // later starts have too few characters left to beat 3, and 3 is returned.
    std::size_t best = 0;
    for (std::size_t start = 0; start < secret.size(); ++start)
        for (std::size_t len = best + 1; start + len <= secret.size(); ++len) {
            if (text.find(secret.substr(start, len)) == std::string_view::npos) break;
            best = len;
        }
    return best;
}

// Gives each test a temporary folder of its own with a card that verifies, and a way to run the
// uploader cut off from the machine's settings. GoogleTest builds a new fixture object per test,
// so files written by one test do not reach the next.
class BadInputCli : public ::testing::Test {
protected:
    BadInputCli() {
        // A card of one clip with its MHL v1 manifest.
        card_ = dir_ / "A001";
        // The text is exactly 16 characters long, and the manifest below states that size as a
        // literal. Changing the text means changing the size too; the md5 follows by itself, since
        // it is computed from the file.
        test::write_file(card_ / "A001C001.mov", "clip one of A001");
        const auto md5 = uploader::hashing::file_hashes(card_ / "A001C001.mov", {"md5"}).at("md5");
        test::write_file(card_ / "A001.mhl",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n"
                         "  <hash><file>A001C001.mov</file><size>16</size><md5>" +
                             md5 + "</md5></hash>\n</hashlist>\n");
    }

    fs::path write_ticket(const Json& t, const std::string& name = "ticket.json") {
        return test::write_file(dir_ / name, base::dump_json(t, {.indent = 2}));
    }

    // The program with the arguments, storage and STS at `server`, no keys of the machine's own.
    base::ProcessResult run(const std::vector<std::string>& args, const RecordingServer& server,
                            std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {(test::binary_dir() / "qz-uploader").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Both service addresses lead to the recording server, and HOME lies inside the temporary
        // folder, so credentials kept in the real home are not found. The variables listed as
        // unset could otherwise bring in keys, a profile, a token or another language from the
        // shell that runs the tests. After 120 s the run counts as timed out.
        base::ProcessOptions options{
            .timeout = 120s,
            .cwd = dir_.path(),
            .env = {{"QZ_S3_ENDPOINT", server.endpoint()},
                    {"QZ_STS_ENDPOINT", server.endpoint()},
                    {"HOME", (dir_ / "home").string()},
                    {"TZ", "UTC"}},
            .unset_env = {"QZ_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_SHARED_CREDENTIALS_FILE", "QZ_LANG"}};
        // Comes after the defaults, so a test can replace one of them as well as add to them. The
        // storage address test uses this to point both endpoints elsewhere.
        for (auto& [k, v] : env) options.env[k] = v;
        return base::run_process(argv, options);
    }

    test::TempDir dir_;
    fs::path card_;
};

TEST_F(BadInputCli, SpecialFilesAsTicketsEndWithAClearError) {
    const fs::path fifo = dir_ / "ticket.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder.json");
    {
        // The stream's own block closes the file before the program is run, so the whole content
        // is on disk by then. The file is a valid ticket followed by 2,097,152 spaces; JSON allows
        // white space at the end, so it is refused for its size and not for its content.
        std::ofstream big(dir_ / "big.json", std::ios::binary);
        big << base::dump_json(ticket()) << std::string(2 << 20, ' ');
    }
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"upload with a FIFO",
         {"upload", card_.string(), "--ticket", fifo.string()},
         "Error: cannot read " + fifo.string() + ": not a regular file"},
        {"upload with /dev/zero",
         {"upload", card_.string(), "--ticket", "/dev/zero"},
         "Error: cannot read /dev/zero: not a regular file"},
        {"upload with a folder",
         {"upload", card_.string(), "--ticket", (dir_ / "folder.json").string()},
         "Error: cannot read " + (dir_ / "folder.json").string() + ": not a regular file"},
        {"upload with a ticket of 2 MiB",
         {"upload", card_.string(), "--ticket", (dir_ / "big.json").string()},
         "Error: cannot read " + (dir_ / "big.json").string() + ": larger than 1 MiB"},
        {"watch with a FIFO",
         {"watch", dir_.path().string(), "--ticket", fifo.string()},
         "Error: cannot read " + fifo.string() + ": not a regular file"},
        {"close-day with /dev/zero",
         {"close-day", "--ticket", "/dev/zero"},
         "Error: cannot read /dev/zero: not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row starts with an empty list, so whatever is in it afterwards was
        // sent by this one run.
        RecordingServer server;
        const auto r = run(row.args, server);
        // This is the check that matters for the FIFO rows: a program that opened it for reading
        // would wait for a writer until the time limit cut it off.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(row.error));
        EXPECT_THAT(server.seen(), ::testing::IsEmpty());
    }
}

TEST_F(BadInputCli, PoisonedTicketsAreRefusedBeforeAnyRequest) {
    const std::string injected = "TOK\r\nx-amz-acl: public-read";
    struct Row {
        std::string name;
        std::string key;
        Json value;
        std::string error;
    };
    // The NUL row gives the length 5 so that the string goes on past the NUL: three letters, the
    // NUL and an x. The climbing prefix begins like the day's own but resolves to
    // projects/p1/p2/ocf/DAY01, so comparing only its beginning would not catch it. Segments have
    // to be looked at one by one.
    const std::vector<Row> rows = {
        {"CR LF in the session token", "session_token", injected, "Error: 'session_token' holds a line break or NUL"},
        {"a bare LF in the session token", "session_token", "TOK\nx-amz-acl: public-read",
         "Error: 'session_token' holds a line break or NUL"},
        {"NUL in the session token", "session_token", std::string("TOK\0x", 5),
         "Error: 'session_token' holds a line break or NUL"},
        {"CR LF in the access key id", "access_key_id", injected, "Error: 'access_key_id' holds a line break or NUL"},
        {"CR LF in the region", "region", "us-east-1\r\nx-amz-acl: public-read",
         "Error: 'region' holds a line break or NUL"},
        {"a prefix climbing out of the day", "prefix", "projects/p1/ocf/DAY01/../../p2/ocf/DAY01",
         R"(Error: 'prefix' has an empty, "." or ".." segment)"},
        {"a prefix with an empty segment", "prefix", "projects//ocf/DAY01/",
         R"(Error: 'prefix' has an empty, "." or ".." segment)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh ticket and changes one key, so the error it expects can
        // only come from that key.
        Json t = ticket();
        t[row.key] = row.value;
        const auto path = write_ticket(t);
        // Both commands that take a ticket here must check it themselves. watch normally goes on
        // round after round; a bad ticket has to end it with exit code 1 instead of being tried
        // again at each interval.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"upload", card_.string(), "--ticket", path.string()},
                 {"watch", dir_.path().string(), "--ticket", path.string(), "--interval", "0.1"}}) {
            SCOPED_TRACE(args[0]);
            RecordingServer server;
            const auto r = run(args, server);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_THAT(r.out + r.err, HasSubstr(row.error));
            // The message may name the key but not repeat its value. The text looked for here is
            // part of the values that carry a line break.
            EXPECT_THAT(r.out + r.err, Not(HasSubstr("public-read")));
            EXPECT_THAT(server.seen(), ::testing::IsEmpty()) << "a request reached the server";
        }
    }
}

// Project and day become segments of the ticket's prefix, and that is why the error speaks of
// 'prefix' though neither option has that name. A day of ".." puts a ".." segment there, and
// "p1//x" an empty one. Role, bucket, region and keys are all given, so nothing else is missing
// that could stop the command first.
TEST_F(BadInputCli, ATicketForAPrefixOutsideTheDayIsNotIssued) {
    struct Row {
        std::string name;
        std::string project;
        std::string day;
    };
    const std::vector<Row> rows = {
        {"a day of two dots", "p1", ".."},
        {"a project of two dots", "..", "DAY01"},
        {"a project climbing out", "p1/../../other", "DAY01"},
        {"a project with an empty segment", "p1//x", "DAY01"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingServer sts;
        const auto r = run({"ticket", "--role-arn", "arn:aws:iam::123456789012:role/qz-ingest", "--bucket", "qz-ingest",
                            "--region", "eu-west-1", "--project", row.project, "--day", row.day},
                           sts, {{"AWS_ACCESS_KEY_ID", "AKIAADMIN"}, {"AWS_SECRET_ACCESS_KEY", "admin-secret"}});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(R"(Error: 'prefix' has an empty, "." or ".." segment)"));
        EXPECT_THAT(sts.seen(), ::testing::IsEmpty()) << "STS was asked";
        // The program runs with dir_ as its working folder, so a ticket written under this bare
        // name would turn up here.
        EXPECT_FALSE(fs::exists(dir_ / "ticket.json"));
    }
}

// A user name and password in the storage address: refused, and never shown.
TEST_F(BadInputCli, AStorageAddressWithAPasswordIsRefusedWithoutShowingIt) {
    const auto path = write_ticket(ticket());
    RecordingServer server;
    const std::string address = "http://admin:pw@127.0.0.1:9";
    // Both endpoints are replaced by the address with the password, so the recording server only
    // fills a parameter and gets no traffic. The address must be turned down when it is read, with
    // the user name and the password both masked as ***.
    const auto r = run({"upload", card_.string(), "--ticket", path.string(), "--state-dir", (dir_ / "state").string()},
                       server, {{"QZ_S3_ENDPOINT", address}, {"QZ_STS_ENDPOINT", address}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("invalid storage address: http://***@127.0.0.1:9"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("admin"))) << r.out << r.err;
    // The colon is part of the search because the two letters alone could also occur in a printed
    // path.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(":pw"))) << r.out << r.err;
}

TEST_F(BadInputCli, ATokenEchoedByStorageLeavesNoRunOfItselfInAnyOutput) {
    const std::string token = long_token(800);
    // Every request is refused with a message quoting the token it carried, as a proxy or a
    // misconfigured endpoint may do.
    RecordingServer server([](const httplib::Request& req, httplib::Response& res) {
        res.status = 403;
        res.set_content(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InvalidToken</Code><Message>The "
            "provided token is malformed or otherwise invalid: " +
                req.get_header_value("X-Amz-Security-Token") + "</Message></Error>",
            "application/xml");
    });
    const auto path = write_ticket(ticket(token));
    const fs::path state = dir_ / "state";
    const auto r = run({"upload", card_.string(), "--ticket", path.string(), "--state-dir", state.string()}, server);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Without a request there would be no echo, and the checks below would pass without having
    // tested anything.
    EXPECT_FALSE(server.seen().empty()) << "storage was never asked";
    // Shows that the server's message did reach the output with the token taken out of it. Leaving
    // out the whole message would also hide the token, but would fail here.
    EXPECT_THAT(r.out, HasSubstr("[redacted]"));
    // A limit of zero could not be met: single letters and short pairs from an 800-character token
    // also occur in ordinary text. Runs of up to 8 characters pass, and a longer one counts as a
    // piece of the token that got through, for instance when a message is cut in the middle of it
    // before the token is replaced.
    EXPECT_LE(longest_run(r.out + r.err, token), 8u) << r.out << r.err;
    // The state's error column, the card report and everything else written under the state
    // folder, byte for byte.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(state)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        SCOPED_TRACE(entry.path().string());
        EXPECT_LE(longest_run(base::read_file(entry.path()), token), 8u);
    }
    // Guards the loop above, which would pass on an empty folder without comparing anything.
    EXPECT_GE(files, 2u) << "the state store and the card's report";
}

TEST_F(BadInputCli, ServerAnswersNestedTooDeeplyEndWithAClearError) {
    using standin::varnex::Reply;
    constexpr const char* token = "bearer-9c1e-SECRET";
    const std::string deep = nested(200000, "[", "1", "]");
    // The nesting is too deep to take the detail out of this body, so the refusal shows the raw
    // text instead, cut at 200 characters. Those are the 11 characters of {"detail": with its
    // space, followed by 189 opening brackets.
    const std::string deep_detail = R"({"detail": )" + deep + "}";
    struct Row {
        std::string name;
        std::string command;
        std::string route;
        Reply reply;
        std::string error;
    };
    // The rows cover the two commands that talk to this server, with success and refusal statuses.
    // The bodies of 9 MiB are complete JSON, so they are refused for passing the 8 MiB cap and not
    // for being cut off.
    const std::vector<Row> rows = {
        {"credentials answer 200,000 deep", "upload", "/projects/p1/ingest/sessions",
         Reply{.body = R"({"access_key_id": )" + deep + "}"},
         "Varnex answered the credentials request with invalid JSON: nested deeper than 256 levels"},
        {"credentials refused with a detail 200,000 deep", "upload", "/projects/p1/ingest/sessions",
         Reply{.status = 403, .body = deep_detail},
         "Varnex did not issue credentials (403): " + deep_detail.substr(0, 200)},
        {"close refused with a detail 200,000 deep", "close-day", "/projects/p1/nimbara/days/DAY01/close",
         Reply{.status = 409, .body = deep_detail},
         "Varnex did not close the day (409): " + deep_detail.substr(0, 200)},
        // Read no further than the cap, whatever the server would go on sending.
        {"credentials answer of 9 MiB", "upload", "/projects/p1/ingest/sessions",
         Reply{.body = R"({"access_key_id": ")" + std::string(9 << 20, 'A') + R"("})"},
         "/projects/p1/ingest/sessions: answer larger than 8 MiB"},
        {"close answer of 9 MiB", "close-day", "/projects/p1/nimbara/days/DAY01/close",
         Reply{.body = R"({"detail": ")" + std::string(9 << 20, 'x') + R"("})"},
         "/projects/p1/nimbara/days/DAY01/close: answer larger than 8 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        standin::varnex::Server varnex({.token = token});
        varnex.start();
        varnex.always("POST", row.route, row.reply);
        RecordingServer storage;
        // Only upload takes a card; close-day works from the project and the day alone. The
        // connection options after that are the same for both.
        std::vector<std::string> args = {row.command};
        if (row.command == "upload") args.push_back(card_.string());
        args.insert(args.end(), {"--server", varnex.url(), "--token", token, "--project", "p1", "--day", "DAY01"});
        const auto r = run(args, storage);
        // Recursion through 200,000 levels can use up the stack, and the system would then end the
        // process with a signal. Checking for that apart from the exit code tells a crash from an
        // orderly error.
        EXPECT_EQ(r.signal, 0) << "ended by a signal";
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(row.error));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(token)));
        EXPECT_THAT(storage.seen(), ::testing::IsEmpty());
    }
}

TEST_F(BadInputCli, TheServersTextReachesTheTerminalQuotedAndItsCountsChecked) {
    using standin::varnex::Reply;
    constexpr const char* token = "bearer-9c1e-SECRET";
    // ESC [2J clears a terminal's screen, and ESC ]0; up to the BEL character sets its window
    // title. The status begins with "queued" but is not equal to it, so the first row still
    // expects exit code 1.
    const std::string escapes = "queued\x1b[2J\x1b]0;pwn\x07";
    struct Row {
        std::string name;
        Json record;
        std::string line;
        int exit_code;
    };
    // The exit code follows the status and not the counts: 0 where the status is exactly "queued",
    // even with an impossible 5 of 3 cards, and 1 in the other rows. Counts that are negative, not
    // whole numbers or larger than their total are shown as received and called no counts. In the
    // raw strings \x1b is four visible characters, the form in which the control byte has to be
    // printed.
    const std::vector<Row> rows = {
        {"a status that clears the screen and retitles the window",
         {{"status", escapes}, {"cards_ok", 3}, {"cards_total", 3}},
         R"(Day DAY01: 3/3 cards verified · status 'queued\x1b[2J\x1b]0;pwn\x07')",
         1},
        {"counts that are no counts",
         {{"status", "blocked"}, {"cards_ok", -5}, {"cards_total", 1e308}},
         "Day DAY01: Varnex gave card counts that are no counts (-5/1e+308) · status blocked",
         1},
        {"counts and a status of other types",
         {{"status", {1}}, {"cards_ok", "x"}, {"cards_total", Json::object()}},
         "Day DAY01: Varnex gave card counts that are no counts (x/{}) · status [1] (not a text)",
         1},
        {"more cards verified than there are",
         {{"status", "queued"}, {"cards_ok", 5}, {"cards_total", 3}},
         "Day DAY01: Varnex gave card counts that are no counts (5/3) · status queued",
         0},
        {"a label with a line break",
         {{"label", "DAY 01\nFAKE"}, {"status", "queued"}, {"cards_ok", 1}, {"cards_total", 1}},
         R"(Day 'DAY 01\nFAKE': 1/1 cards verified · status queued)",
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        standin::varnex::Server varnex({.token = token});
        varnex.start();
        varnex.always("POST", "/projects/p1/nimbara/days/DAY01/close", Reply::json(200, row.record));
        RecordingServer storage;
        const auto r = run(
            {"close-day", "--server", varnex.url(), "--token", token, "--project", "p1", "--day", "DAY01"}, storage);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(row.line));
        // Both streams are searched for the raw byte, because the quoted form alone would not rule
        // out that the text was printed a second time unquoted.
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("\x1b"))) << "an escape reached the terminal";
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("\x07")));
    }
}

// A storage whose card listing pages on for ever, with a new token on every page or the same one
// again: the listing ends once the card's files could fill no more pages, the card fails saying
// why, and its report is still sent.
TEST_F(BadInputCli, AListingThatNeverEndsItsPagesFailsTheCardAndItsReportIsSent) {
    // 1,001 frames and their manifest fill at most two pages of 1,000 keys.
    const fs::path card = dir_ / "B001";
    std::string hashes;
    // The names run from F0000.dpx to F1000.dpx, and with the manifest the card holds 1,002 files.
    // At 1,000 keys a page that is just over one page, so two pages is the most an honest listing
    // could need.
    for (int i = 0; i < 1001; ++i) {
        const std::string name = fmt::format("F{:04}.dpx", i);
        const fs::path frame = test::write_file(card / name, fmt::format("frame {}", i));
        hashes += fmt::format("  <hash><file>{}</file><size>{}</size><md5>{}</md5></hash>\n", name,
                              fs::file_size(frame), uploader::hashing::file_hashes(frame, {"md5"}).at("md5"));
    }
    test::write_file(card / "B001.mhl", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n" +
                                            hashes + "</hashlist>\n");
    const auto path = write_ticket(ticket());
    struct Row {
        std::string name;
        bool same_token;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"a new token on every page", false, "the storage listed more than 2 page(s) for the 1002 file(s) of the card"},
        {"the same token again", true, "the storage repeated a continuation token"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Atomic because the handler runs on the server's threads while the test reads the count
        // on its own.
        std::atomic<int> listings{0};
        RecordingServer server([&](const httplib::Request& req, httplib::Response& res) {
            // Only the listing is answered with endless pages. Other requests get the default ETag
            // answer, so uploads and the report go through and the listing is the one thing that
            // can fail the card.
            if (req.method == "GET" && req.has_param("list-type")) {
                const int n = ++listings;
                // Each page has no keys, says it is cut short and names a token to go on with. One
                // row gives page-1, then page-2; the other gives "again" both times.
                res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>"
                                            "<KeyCount>0</KeyCount><IsTruncated>true</IsTruncated>"
                                            "<NextContinuationToken>{}</NextContinuationToken></ListBucketResult>",
                                            row.same_token ? "again" : fmt::format("page-{}", n)),
                                "application/xml");
                return;
            }
            res.set_header("ETag", "\"e\"");
            res.set_content("", "application/xml");
        });
        // The loop variable refers to an element of the vector, so the pointer difference is the
        // row's index and the folders are state-0 and state-1. Separate folders keep the second
        // upload from starting with what the first one stored.
        const fs::path state = dir_ / ("state-" + std::to_string(&row - rows.data()));
        const auto r = run({"upload", card.string(), "--ticket", path.string(), "--state-dir", state.string()}, server);
        EXPECT_EQ(r.signal, 0) << "ended by a signal";
        EXPECT_EQ(r.exit_code, 1) << r.out.substr(0, 2000) << r.err;
        // Both rows stop after the second listing, for different reasons: one because a third page
        // could hold nothing more of the card, the other because the second answer repeats the
        // token just used.
        EXPECT_EQ(listings, 2);
        EXPECT_THAT(r.out, HasSubstr("  Failed F1000.dpx: " + row.reason + "\n"));
        EXPECT_THAT(r.out, HasSubstr("Report in S3: projects/p1/ocf/DAY01/_reports/B001.json\n"));
        // The target begins with the bucket and goes on with the ticket's prefix. Seeing the PUT
        // at the server proves that the report was sent, which the printed line by itself does
        // not.
        EXPECT_THAT(server.seen(), ::testing::Contains("PUT /qz-ingest/projects/p1/ocf/DAY01/_reports/B001.json"));
    }
}

TEST_F(BadInputCli, ArgumentsThatAreNotUtf8AreRefusedNamingTheOptionBeforeAnyWork) {
    const auto path = write_ticket(ticket());
    // The byte 0xFF does not occur in valid UTF-8, so the argument is refused whatever stands
    // around it. The messages show it as the visible text \xff.
    const std::string bad = dir_.path().string() + "/A001\xff";
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a card", {"verify", bad}, "card is not valid UTF-8: '" + dir_.path().string() + "/A001\\xff'"},
        {"a state folder",
         {"upload", card_.string(), "--ticket", path.string(), "--state-dir", bad},
         "--state-dir is not valid UTF-8: '" + dir_.path().string() + "/A001\\xff'"},
        {"a day folder to watch", {"watch", bad, "--ticket", path.string()}, "offload is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingServer server;
        const auto r = run(row.args, server);
        // A bad argument ends with 2, unlike the 1 of an unusable ticket or a refused upload, so a
        // calling script can tell the two apart.
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.error));
        EXPECT_THAT(server.seen(), ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(card_ / ".qz_uploader")) << "no state was opened";
    }
}

TEST_F(BadInputCli, NumbersOutsideTheirRangeAreRefusedBeforeAnyRequest) {
    const auto path = write_ticket(ticket());
    const std::string digits(100000, '9');
    struct Row {
        std::string name;
        std::vector<std::string> args;
        int exit_code;
        std::string error;
    };
    // This helper and the next two start from a complete command line and append the row's
    // options. What the program complains about is then the appended value and not something left
    // out.
    const auto watch = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"watch", dir_.path().string(), "--ticket", path.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const auto upload = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"upload", card_.string(), "--ticket", path.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const auto ticket_for = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"ticket",    "--role-arn", "arn:aws:iam::123456789012:role/ingest",
                                         "--bucket",  "qz-ingest",  "--region",
                                         "eu-west-1", "--project",  "p1",
                                         "--day",     "DAY01"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // An existing folder with nothing in it, so the snapshot rows fail on their frame rate and not
    // on the path, and the one valid rate ends in "0 clips".
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    // The messages quote the argument as it was typed: 1e308 stays 1e308 here, while the agent
    // prints the parsed number as 1e+308. The part sizes of 4 and 5121 are the first values
    // outside the range of 5 to 5120. Only the last row succeeds, with exit code 0.
    const std::vector<Row> rows = {
        {"an interval below 0", watch({"--interval", "-1"}), 2, "interval must be a number of seconds above 0, not -1"},
        {"an interval of 0", watch({"--interval", "0"}), 2, "interval must be a number of seconds above 0, not 0"},
        {"an interval that is no number", watch({"--interval", "nan"}), 2,
         "interval must be a number of seconds above 0, not nan"},
        {"an endless interval", watch({"--interval", "inf"}), 2,
         "interval must be a number of seconds above 0, not inf"},
        {"a settle time below 0", watch({"--settle", "-5"}), 2,
         "settle must be a number of seconds from 0 to 86400, not -5"},
        {"100,000 parts at a time", upload({"--concurrency", "100000"}), 2,
         "concurrency must be between 1 and 32, not 100000"},
        {"no part at a time", watch({"--concurrency", "0"}), 2, "concurrency must be between 1 and 32, not 0"},
        // Every value is read before any work, the manifest's lookup included: a bad one is a bad
        // argument (2, with the usage), whichever option it is.
        {"a window of 100,000 digits", upload({"--schedule", "08:00-19:00=" + digits}), 2,
         "qz-uploader: error: --schedule: invalid rate: '" + digits + "' (examples: 20MB/s, 500kb/s, 0)"},
        {"a window of 100,000 characters", upload({"--schedule", std::string(100000, '1') + ":00-19:00=1MB"}), 2,
         "qz-uploader: error: --schedule: invalid window: '" + std::string(100000, '1') +
             ":00-19:00=1MB' (format HH:MM-HH:MM=20MB/s)"},
        {"a window that never comes", watch({"--schedule", "25:00-26:00=1MB/s"}), 2,
         "--schedule: invalid window: '25:00-26:00=1MB/s' (format HH:MM-HH:MM=20MB/s)"},
        {"a limit that is no rate", upload({"--limit", "50 Mbit/s"}), 2,
         "--limit: invalid rate: '50 Mbit/s' (examples: 20MB/s, 500kb/s, 0)"},
        // Past 64 bits a count of bytes would wrap to 0, which is no limit.
        {"a limit of 2^64", upload({"--limit", "18446744073709551616"}), 2,
         "--limit: invalid rate: '18446744073709551616' (at most 1000GB/s)"},
        {"a limit of 2^64-1", upload({"--limit", "18446744073709551615"}), 2,
         "--limit: invalid rate: '18446744073709551615' (at most 1000GB/s)"},
        {"a limit of 10^23 MB", upload({"--limit", "99999999999999999999999MB"}), 2,
         "--limit: invalid rate: '99999999999999999999999MB' (at most 1000GB/s)"},
        {"a settle time of 1e308", watch({"--settle", "1e308"}), 2,
         "settle must be a number of seconds from 0 to 86400, not 1e308"},
        {"a part size below 0", upload({"--part-size", "-1"}), 2, "part size must be between 5 and 5120, not -1"},
        {"a part size of 0", upload({"--part-size", "0"}), 2, "part size must be between 5 and 5120, not 0"},
        {"a part smaller than S3 takes", watch({"--part-size", "4"}), 2, "part size must be between 5 and 5120, not 4"},
        {"a part larger than S3 takes", upload({"--part-size", "5121"}), 2,
         "part size must be between 5 and 5120, not 5121"},
        {"2^64 parts at a time", upload({"--concurrency", "18446744073709551616"}), 2,
         "concurrency must be between 1 and 32, not 18446744073709551616"},
        {"parts of 1e308 MiB", upload({"--part-size", "1e308"}), 2, "part size must be between 5 and 5120, not 1e308"},
        {"a snapshot at 1e308 fps",
         {"snapshot", empty.string(), "--fps", "1e308"},
         2,
         "--fps: a frame rate above 0 and up to 1000000000 is needed: 1e308"},
        {"a snapshot at 2^64 fps",
         {"snapshot", empty.string(), "--fps", "18446744073709551616"},
         2,
         "--fps: a frame rate above 0 and up to 1000000000 is needed: 18446744073709551616"},
        {"credentials for 1e308 hours", ticket_for({"--hours", "1e308"}), 2,
         "--hours: hours must be between 1 and 12, not 1e308"},
        // White space around a number is dropped before it is read: each value below converts,
        // and the next option's bad one is what is refused.
        {"parts at a time with a blank after them", upload({"--concurrency", "5 ", "--limit", "50 Mbit/s"}), 2,
         "--limit: invalid rate: '50 Mbit/s' (examples: 20MB/s, 500kb/s, 0)"},
        {"a part size with a tab before it", watch({"--part-size", "\t64", "--concurrency", "0"}), 2,
         "--concurrency: concurrency must be between 1 and 32, not 0"},
        {"an interval with a blank after it", watch({"--interval", "5 ", "--settle", "-5"}), 2,
         "--settle: settle must be a number of seconds from 0 to 86400, not -5"},
        {"a settle time with a tab after it", watch({"--settle", "5\t", "--concurrency", "0"}), 2,
         "--concurrency: concurrency must be between 1 and 32, not 0"},
        {"hours with blanks around them", ticket_for({"--hours", " 5 ", "more"}), 2,
         "qz-uploader: error: The following argument was not expected: more"},
        {"a frame rate with a blank after it",
         {"snapshot", empty.string(), "--fps", "24 ", "-o", (dir_ / "empty.snapshot.json").string()},
         0,
         "empty.snapshot.json: 0 clips"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingServer server;
        const auto r = run(row.args, server);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0) << "ended by a signal";
        EXPECT_EQ(r.exit_code, row.exit_code) << r.out.substr(0, 400) << r.err.substr(0, 400);
        EXPECT_THAT(r.out + r.err, HasSubstr(row.error));
        // The usage belongs to bad arguments alone, so the row that succeeds is left out of this
        // check.
        if (row.exit_code == 2) EXPECT_THAT(r.err, HasSubstr("Usage: qz-uploader "));
        EXPECT_THAT(server.seen(), ::testing::IsEmpty());
    }
    // The program goes on: the same card verifies.
    RecordingServer server;
    // Uses the fixture's untouched card, to show that the refused runs left nothing behind that
    // gets in the way of an ordinary one.
    const auto plain = run({"verify", card_.string(), "--state-dir", (dir_ / "state").string()}, server);
    EXPECT_EQ(plain.exit_code, 0) << plain.out << plain.err;
}

TEST_F(BadInputCli, AManifestThatCannotBeReadVerifiesNothing) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The elements are balanced, 100,000 opened and as many closed, so the document is well-formed
    // and its depth is the only reason to refuse it.
    std::string deep = head;
    for (int i = 0; i < 100000; ++i) deep += "<hashlist>";
    for (int i = 0; i < 100000; ++i) deep += "</hashlist>";
    struct Row {
        std::string name;
        std::string mhl;
        std::string reason;  // after the manifest's path
    };
    const std::vector<Row> rows = {
        {"garbage", "\x01\x02 not xml <<<", "malformed XML"},
        {"cut off", head + "<hashlist version=\"1.1\">\n  <hash><file>A001C001.mov</file><size>16", "malformed XML"},
        {"empty", "", "malformed XML"},
        {"a list of nothing", head + "<hashlist/>", "the manifest lists no files"},
        {"100,000 deep", deep, "nested deeper than 256 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path card = dir_ / "X001";
        // The rows reuse one card folder. It is removed first, so that each row starts with just
        // its own clip and manifest.
        fs::remove_all(card);
        test::write_file(card / "X001C001.mov", "clip one of X001");
        test::write_file(card / "X001.mhl", row.mhl);
        RecordingServer server;
        const auto r = run({"verify", card.string(), "--state-dir", (dir_ / "state").string()}, server);
        EXPECT_EQ(r.signal, 0) << "ended by a signal";
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("No MHL in " + card.string() + ": " + (card / "X001.mhl").string()));
        EXPECT_THAT(r.out, HasSubstr(row.reason));
        // A manifest that cannot be used must not end in a summary line: "0 verified" would read
        // as a check that was carried out and found nothing wrong.
        EXPECT_THAT(r.out, Not(HasSubstr("0 verified")));
    }
}

// A manifest's digest of 70 KB that clears the screen, and an entry path of 70 KB that retitles
// the window: both programs' verify name them quoted and cut, in a few lines.
TEST_F(BadInputCli, AManifestsHostileDigestAndPathReachTheTerminalQuotedAndCut) {
    // The card sits one level below OCF because the two programs take different folders: the
    // uploader is given the card itself, the node the folder that holds the cards. That is why the
    // node's line puts H001/ before the path.
    const fs::path card = dir_ / "OCF" / "H001";
    test::write_file(card / "H001C001.mov", "clip one of H001");
    const std::string digest = "\x1b[2J" + std::string(70000, 'a');
    const std::string path = std::string(70000, 'B') + "\x1b]0;x\x07.mov";
    test::write_file(card / "H001.mhl",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n"
                     "  <hash><file>H001C001.mov</file><size>16</size><md5>" +
                         digest + "</md5></hash>\n  <hash><file>" + path +
                         "</file><size>16</size><md5>0123</md5></hash>\n</hashlist>\n");
    // The text is cut after 300 characters of the original: the escape sequence counts as 4 and
    // leaves room for 296 times 'a'. The J appears in lower case because the digest is shown in
    // lower case.
    const std::string shown_digest = "\\x1b[2j" + std::string(296, 'a') + "…";
    // The cut after 300 characters leaves out the control characters at the end of the path. The
    // node still gives them as its reason, so the check works on the whole path and not on the
    // shortened text.
    const std::string shown_path = "'" + std::string(300, 'B') + "…'";
    struct Row {
        std::string name;
        std::vector<std::string> argv;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"the uploader's verify",
         {test::uploader_program().string(), "verify", card.string(), "--state-dir", (dir_ / "state").string()},
         {"md5 mismatch: MHL " + shown_digest + " · computed ",
          "  MHL entry " + shown_path + ": the path cannot be a file of the card"}},
        {"the node's verify",
         {test::node_program().string(), "verify", (dir_ / "OCF").string()},
         {"md5 no coincide: manifiesto " + shown_digest + " · calculado ",
          "  ✗ H001/" + shown_path + ": nombre con caracteres de control"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Started directly and not through run(), which always launches the uploader; here the
        // program is part of the row. No server address is passed on.
        const auto r = base::run_process(row.argv, {.timeout = 120s,
                                                    .cwd = dir_.path(),
                                                    .env = {{"HOME", (dir_ / "home").string()}},
                                                    .unset_env = {"QZ_LANG"}});
        EXPECT_EQ(r.exit_code, 1) << r.out.substr(0, 2000) << r.err;
        for (const auto& line : row.lines) EXPECT_THAT(r.out, HasSubstr(line));
        // Digest and path have 70,000 characters each, so printing either of them whole even once
        // would go far beyond this bound.
        EXPECT_LT(r.out.size() + r.err.size(), 8192u);
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("\x1b"))) << "an escape reached the terminal";
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("\x07")));
    }
}

TEST_F(BadInputCli, SpecialFilesAsOutputsAreLeftInPlace) {
    const fs::path fifo = dir_ / "snapshot.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path day = dir_ / "DAY01";
    fs::create_directories(day);
    struct Row {
        std::string name;
        fs::path out;
    };
    // Each of these would misbehave in its own way if simply opened for writing: the FIFO waits
    // for a reader, /dev/null swallows the data and reports success, and /dev/full fails on the
    // write. The expected message is the same for all three, so the refusal has to come from the
    // file type.
    const std::vector<Row> rows = {{"a FIFO", fifo}, {"/dev/null", "/dev/null"}, {"/dev/full", "/dev/full"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        struct stat before {};
        // lstat looks at the path itself without following a link. A program that wrote a
        // temporary file and renamed it over the target would leave a regular file with another
        // inode, and comparing mode and inode before and after the run shows that.
        ASSERT_EQ(::lstat(row.out.c_str(), &before), 0);
        RecordingServer server;
        const auto r = run({"snapshot", day.string(), "-o", row.out.string()}, server);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        // The ingest command line speaks English, its refusals included.
        EXPECT_THAT(r.out, HasSubstr("Error: " + row.out.string() + ": not a regular file; not written\n"));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("archivo")));
        struct stat after {};
        ASSERT_EQ(::lstat(row.out.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

}  // namespace
}  // namespace qz
