// The assistant over the controller's core: an answer with its tools and the history, a question
// while busy, a cleared conversation, and failures as error messages.
#include "tests/app/state/controller_rig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QSignalSpy>

namespace qz::app::assistant_test {
namespace {

using namespace std::chrono_literals;
using test::FakeCore;
using test::parse;
using test::Rig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flattens each message into one string for the matchers: the role, a "!" for an error, the text,
// then the tools in brackets, joined by commas. A message without tools gets no brackets, as in
// "user: q1".
std::vector<std::string> chatOf(const UploadController& c) {
    std::vector<std::string> out;
    for (const auto& m : c.assistant().chat()) {
        std::string tools;
        for (const auto& t : m.tools) tools += (tools.empty() ? "" : ",") + t;
        out.push_back(m.role + (m.error ? "!" : "") + ": " + m.text + (tools.empty() ? "" : " [" + tools + "]"));
    }
    return out;
}

//! The agent_chat lines the fake was sent.
std::vector<Json> chatsSent(const Rig& rig) {
    std::vector<Json> out;
    // Searches the raw text before parsing, so it counts on compact JSON with no space after the
    // colon.
    for (const auto& line : rig.sent())
        if (line.find(R"("cmd":"agent_chat")") != std::string::npos) out.push_back(Json::parse(line));
    return out;
}

// Both questions get the same scripted reply. The stray 3 among its tools and the "x" among its
// messages are skipped, and the messages left from the first reply are what the second question
// sends as its history.
TEST(Assistant, AnAnswerItsToolsAndTheHistory) {
    Rig rig(parse(R"({"on":{"agent_chat":[
        {"line":{"event":"agent_tool","name":"day_summary"}},
        {"reply":{"answer":"Sound is 2 frames late.","tools":[{"name":"day_summary"},{"name":"wav_levels"},3],
                  "messages":[{"role":"user","content":"q1"},{"role":"assistant","content":"a1"},"x"]}}]}})"));
    std::vector<std::string> trails;
    // The trail is empty again once the answer is in, so it is recorded at each notification;
    // these snapshots are the later proof that it was set.
    QObject::connect(&rig.controller->assistant(), &Observable::changed,
                     [&] { trails.push_back(rig.controller->assistant().agentTrail()); });
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "q1", "s", "t", "es"));
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "q2", "s", "t", "es"));
    EXPECT_THAT(chatOf(*rig.controller),
                ElementsAre("user: q1", "assistant: Sound is 2 frames late. [day_summary,wav_levels]", "user: q2",
                            "assistant: Sound is 2 frames late. [day_summary,wav_levels]"));
    // One snapshot per question. Announcing the answer before the trail is cleared would push the
    // count past 2.
    EXPECT_EQ(std::count(trails.begin(), trails.end(), "day_summary"), 2) << "the trail while the question runs";
    EXPECT_EQ(rig.controller->assistant().agentTrail(), "");
    EXPECT_FALSE(rig.controller->assistant().agentBusy());
    const auto chats = chatsSent(rig);
    // Fatal on a mismatch, since the lines below index both entries.
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0]["messages"].dump(), "[]");
    EXPECT_EQ(chats[1]["messages"].dump(), R"([{"role":"user","content":"q1"},{"role":"assistant","content":"a1"}])")
        << "the core's history, objects only";
}

TEST(Assistant, AQuestionWhileBusyIsDropped) {
    Rig rig(parse(R"({"on":{"agent_chat":[{"reply":{"answer":"a"}}]}})"));
    // Does not disturb the count at the end: chatsSent picks out agent_chat lines, and the one it
    // finds is the first question's.
    test::await(rig.controller->assistant().warmAgent({"/a"}, "p1", "DAY03"));
    bool done = false;
    // Captures nothing on purpose: a coroutine keeps its parameters in its own frame, but captures
    // stay in the lambda object. The controller and the flag are still references, so both have to
    // outlive the question.
    const auto ask = [](UploadController& c, std::string q, bool& flag) -> QCoro::Task<> {
        auto asking = c.assistant().askAgent({"/a"}, "p1", "DAY03", q, "s", "t", "en");
        co_await asking;
        flag = true;
    };
    // Not awaited: a QCoro task runs at once up to its first suspension, so the busy flag is
    // already set when the call returns. Dropping the task does not cancel the coroutine, which
    // goes on in the event loop and sets `done`.
    ask(*rig.controller, "first", done);
    ASSERT_TRUE(rig.controller->assistant().agentBusy());
    // Comes back while the first question is still open, and leaves neither a chat message nor a
    // command behind.
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "second", "s", "t", "en"));
    EXPECT_THAT(chatOf(*rig.controller), ElementsAre("user: first"));
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_THAT(chatOf(*rig.controller), ElementsAre("user: first", "assistant: a"));
    EXPECT_EQ(chatsSent(rig).size(), 1u);
}

// Clears while the second question is under way. Its late reply brings the same "old talk" again,
// which must not become the history of the third question.
TEST(Assistant, AClearedConversationStaysCleared) {
    Rig rig(
        parse(R"({"on":{"agent_chat":[{"reply":{"answer":"a","messages":[{"role":"user","content":"old talk"}]}}]}})"));
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "q1", "s", "t", "en"));
    bool done = false;
    const auto ask = [](UploadController& c, bool& flag) -> QCoro::Task<> {
        auto asking = c.assistant().askAgent({"/a"}, "p1", "DAY03", "q2", "s", "t", "en");
        co_await asking;
        flag = true;
    };
    ask(*rig.controller, done);  // its command is out; the answer waits for the event loop
    rig.controller->assistant().clearAgent();
    EXPECT_THAT(rig.controller->assistant().chat(), IsEmpty()) << "empty at once";
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_THAT(chatOf(*rig.controller), ElementsAre("assistant: a")) << "the answer alone";
    test::await(rig.controller->assistant().askAgent({"/a"}, "p1", "DAY03", "q3", "s", "t", "en"));
    const auto chats = chatsSent(rig);
    ASSERT_EQ(chats.size(), 3u);
    // This question went out before the clear, so it still carries the one message from the first
    // reply.
    EXPECT_EQ(chats[1]["messages"].size(), 1u);
    EXPECT_EQ(chats[2]["messages"].dump(), "[]") << "the cleared talk is not sent again";
}

// Each row asks one question of its own fake core. The failure does not leave askAgent as an
// exception: it becomes the second chat message, after the question, and the assistant is free
// again.
TEST(Assistant, FailuresBecomeErrorMessages) {
    struct Row {
        const char* name;
        const char* script;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"no answer in time", R"({"on":{"agent_chat":[]}})", "The core did not answer \"agent_chat\" in time."},
        {"the core's error", R"({"on":{"agent_chat":[{"reply":{"ok":false,"error":"model unavailable"}}]}})",
         "model unavailable"},
        {"messages not a list", R"({"on":{"agent_chat":[{"reply":{"answer":"a","messages":"x"}}]}})",
         "type error: \"messages\" must be a list, not text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::app();
        FakeCore fake(Json::parse(row.script));
        CommandLimits limits;
        // The row without a reply has to run into this limit, while the other rows must get their
        // reply within it. A longer value slows the test; a much shorter one could turn the other
        // rows into time-outs.
        limits.agentChat = 300ms;
        UploadController controller(
            {.agentFactory = [] { return AgentClient::spawn({.timeouts = test::quick()}); }, .limits = limits});
        test::await(controller.assistant().askAgent({"/a"}, "p1", "DAY03", "q", "s", "t", "en"));
        ASSERT_EQ(controller.assistant().chat().size(), 2u);
        EXPECT_EQ(controller.assistant().chat()[1].text, row.text);
        EXPECT_TRUE(controller.assistant().chat()[1].error);
        EXPECT_FALSE(controller.assistant().agentBusy());
        // Ends this row's core before the next row sets up its own fake.
        test::await(controller.shutdown());
    }
}

}  // namespace
}  // namespace qz::app::assistant_test
