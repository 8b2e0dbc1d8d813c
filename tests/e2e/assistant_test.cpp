// The assistant through the built `qz-uploader-core agent` over real pipes: a warm-up, then a
// question whose answer calls a tool; the `agent_tool` event comes before the reply, and the
// tool's result reaches the Varnex stand-in with the next turn.

#include "base/json.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;

// Plays a two-turn conversation between a real core process and a scripted server. The first
// queued turn asks for a tool, so the core has to run it on the DAY05 folder and post again; the
// second turn is plain text and ends the chat. The same connection fields go into the warm-up and
// the question. The test then checks the answer, the order of the events and the second request
// the server received.
TEST(AssistantThroughTheCore, ToolEventThenTheReply) {
    if (!have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    TempDir tmp;
    const fs::path day = tmp / "DAY05";
    make_clip(day / "CAM_A" / "A001C001.mov", {.frames = 48, .timecode = "10:00:00:00", .width = 32, .height = 32});
    // The time reference counts samples from midnight: 35,999 s times 48,000 is 1,727,952,000,
    // which is 09:59:59. Four seconds from there reach 10:00:03, so the sound is already running
    // when the clip starts at 10:00:00:00.
    write_wav(day / "SOUND" / "T01.WAV",
              {.bext = Bext{.time_reference = static_cast<std::uint64_t>((10 * 3600 - 1) * 48000)}, .seconds = 4});
    fs::create_directories(tmp / "home");
    standin::varnex::Server server{{.token = "tok"}};
    server.start();
    server.add_assistant_turn(Json::array(
        {{{"type", "text"}, {"text", "Miro el clip."}},
         {{"type", "tool_use"}, {"id", "t1"}, {"name", "clip_detail"}, {"input", {{"clip", "A001C001"}}}}}));
    server.add_assistant_turn(Json::array({{{"type", "text"}, {"text", "T01.WAV lo cubre entero."}}}));

    auto core = AgentProcess::start_core({.env = {{"HOME", (tmp / "home").string()}}});
    ASSERT_TRUE(core->wait_event(is_event("ready")));
    const Json fields{
        {"offload", day.string()}, {"server", server.url()}, {"token", "tok"}, {"project", "p1"}, {"day", "DAY05"}};
    Json warm = fields;
    warm["cmd"] = "agent_warm";
    const auto warming = core->request(warm);
    ASSERT_TRUE(warming);
    EXPECT_EQ((*warming)["warming"], true);

    Json ask = fields;
    ask["cmd"] = "agent_chat";
    ask["id"] = 42;
    ask["question"] = "¿Tiene sonido A001C001?";
    // Taken before the question is sent, so the ready event and the warm-up's reply stay out of
    // the order checked below.
    const std::size_t from = core->line_count();
    ASSERT_TRUE(core->send(ask));
    const auto reply = core->wait_reply(42, std::chrono::seconds(120));
    ASSERT_TRUE(reply);
    ASSERT_TRUE((*reply)["ok"]) << reply->dump();
    EXPECT_EQ((*reply)["answer"], "T01.WAV lo cubre entero.");
    EXPECT_EQ((*reply)["tools"], Json::array({{{"name", "clip_detail"}, {"input", {{"clip", "A001C001"}}}}}));

    // The tool's event, between the command and its reply, in that order.
    std::vector<std::string> order;
    const auto events = core->events();
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].is_object() && events[i].value("event", "") != "log") order.push_back(events[i]["event"]);
    EXPECT_EQ(order, (std::vector<std::string>{"agent_tool", "reply"}));

    const auto turns = server.requests_to("POST", "/projects/p1/nimbara/days/DAY05/agent");
    ASSERT_EQ(turns.size(), 2u);
    // The first turn's request ends with the question; the second adds the assistant's turn and
    // then the tool's result, at index 2. That result is JSON held in a string, hence the second
    // parse.
    const Json result = base::parse_json(turns[1].json()["messages"][2]["content"][0]["content"].get<std::string>());
    EXPECT_EQ(result["clip"], "A001C001");
    EXPECT_EQ(result["resolve_would_sync_with"], "T01.WAV");

    core->send({{"cmd", "quit"}, {"id", 99}});
    EXPECT_EQ(core->wait_exit(), 0);
}

}  // namespace
}  // namespace qz::test
