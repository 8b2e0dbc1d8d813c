#pragma once
// The assistant's read-only tools: what the language model on the server may ask about the open
// shoot day, answered on this machine with metadata only (timecodes, frame numbers, names,
// levels in dB, log lines). No frame and no sample leaves the machine, and no tool changes the
// day: the only thing written is slate_closing's private scratch folder, removed afterwards.
//
//   ToolContext ctx({.offloads = {"/media/ana/DISK_A/DAY05"}, .project_id = "p1", .day = "DAY05"},
//                   prober);                      // the probe the agent's day checks share
//   ctx.set_log_lines([&] { return run_log(); });
//   const std::string text = run_tool(ctx, "clip_detail", {{"clip", "A001C003"}});
//
// A tool call comes from the server and is treated as outside input: names are only compared
// with the probed clips and WAVs, numbers must be finite, and a tool's answer is bounded
// (MAX_TOOL_CHARS). The day is read inside its folders only: a link is followed only when it
// resolves inside a day folder (base::LinkConfinement), so a link to "/" never walks the
// machine. All tool texts are Spanish whatever the operator's language.
//
// The probe (every clip and WAV through ffprobe, the pre-check, the scene and take sources) is
// made once per context; callers on other threads wait for it, and a failed probe is tried
// again by the next call.
//
// The conversation itself is ask(): the agent's agent_chat and the node's command line both put
// their questions through it.
//
//   const Answer a = ask({.server = url, .token = t, .project = "p1", .day = "DAY05",
//                         .question = "¿Por qué A001C003 no suena?"},
//                        [&] { return context; }, [](const std::string& name, const Json&) { show(name); });

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"
#include "qz_dailies_node/slates/slate.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::agent_tools {

using base::Json;
using precheck::ClipInfo;
using precheck::WavInfo;

//! Longest tool answer, in characters; longer ones are cut and marked.
inline constexpr std::size_t MAX_TOOL_CHARS = 60000;
//! Appended to a cut answer.
inline constexpr std::string_view CUT_MARK = "… [recortado]\"}";
inline constexpr std::size_t MAX_REPORTS = 60;
inline constexpr std::size_t MAX_LEVELS = 400;
inline constexpr double DEFAULT_LEVEL_STEP_S = 5.0;
inline constexpr int MAX_CLAPS = 8;
inline constexpr double CLAP_WINDOW_S = 40.0;
inline constexpr long long DEFAULT_LOG_LINES = 60;
inline constexpr long long MAX_LOG_LINES = 200;
inline constexpr std::size_t MAX_RENDERED_FILES = 40;
//! slate_closing's scratch folders begin so, in the system's temporary folder.
inline constexpr std::string_view SCRATCH_PREFIX = "qz_slate_";

//! What the probe of a day gives; the tools read only this and the day files.
struct DayProbe {
    precheck::Precheck precheck;  //!< its `fps` is the day's rate
    std::vector<ClipInfo> clips;
    std::vector<WavInfo> wavs;
    //! The scene and take sources of every clip, in clip order.
    std::vector<scene_take::ClipSources> sources;
};

//! Probes the day folders at a default clip rate. Throws what probing throws.
using Prober = std::function<DayProbe(const std::vector<std::filesystem::path>& day_dirs, double fps)>;

//! What a conversation is about.
struct Subject {
    std::vector<std::string> offloads;  //!< the day folders, in order
    std::filesystem::path work_dir;     //!< empty: "~/QZ_node"
    std::string project_id;
    std::string day;
    double fps = 24.0;
};

//! One conversation subject and its cached probe. The log lines and the slate reader may be
//! replaced while tools run on other threads.
class ToolContext {
public:
    ToolContext(Subject subject, Prober prober);

    const Subject& subject() const { return subject_; }
    std::vector<std::filesystem::path> day_dirs() const;

    //! The lines log_tail shows (the current local run's support log).
    void set_log_lines(std::function<std::vector<std::string>()> lines);
    std::vector<std::string> log_lines() const;
    //! The server's slate reader; empty for none.
    void set_locate(slate::Reader locate);
    slate::Reader locate() const;
    //! How slate_closing decodes frames (tests give a stand-in).
    void set_extractor(slate::Extractor extract);
    slate::Extractor extractor() const;

    //! The probe, made on the first call; callers meanwhile wait for it. A failure is thrown to
    //! the caller that probed and is not kept.
    std::shared_ptr<const DayProbe> probe();
    //! The probe when it has been made; null before.
    std::shared_ptr<const DayProbe> probed() const;
    //! The day's metadata snapshot (corpus::capture) of the probed clips and WAVs, made on the
    //! first call like the probe: names_preview then replays without walking the day again.
    std::shared_ptr<const Json> snapshot();
    //! corpus::replay of the snapshot with these picks; the last replay is kept and given again
    //! while the picks stay the same.
    Json replayed(const Json& picks);

    //! The day's working folder when the day was processed on this machine (the local-run
    //! registry's `day_dir` for "{project}/{day}"), else nullopt. Never throws.
    std::optional<std::filesystem::path> day_dir() const;

private:
    Subject subject_;
    Prober prober_;
    std::mutex probing_;  // held while probing: a second caller waits for the first
    mutable std::mutex mutex_;
    std::shared_ptr<const DayProbe> probe_;
    std::shared_ptr<const Json> snapshot_;
    std::string replayed_picks_;
    std::shared_ptr<const Json> replayed_;
    std::function<std::vector<std::string>()> log_lines_;
    slate::Reader locate_;
    slate::Extractor extract_;
};

//! One tool: the input (always an object) to its answer.
using ToolFunction = std::function<Json(ToolContext& context, const Json& input)>;

struct Tool {
    std::string_view name;
    ToolFunction run;
};

//! The eight tools, in their order.
const std::vector<Tool>& TOOLS();

//! The tool's answer as JSON text (non-ASCII kept), at most MAX_TOOL_CHARS characters plus
//! CUT_MARK. An unknown name gives {"error": "herramienta desconocida: {name}"}, a tool that
//! throws {"error": "{kind}: {message}"}; an input that is not an object counts as {}. Never
//! throws.
std::string run_tool(ToolContext& context, std::string_view name, const Json& input);

// --- The conversation ---------------------------------------------------------------------------

//! Exchanges with the server per question.
inline constexpr int MAX_EXCHANGES = 12;
//! Limit of one exchange.
inline constexpr std::chrono::seconds ASSISTANT_TIMEOUT{120};
//! Characters of a refusal's body kept in the error.
inline constexpr std::size_t REFUSAL_CHARS = 300;

//! One question about a shoot day to the server's assistant.
struct Question {
    std::string server;
    std::string token;
    std::string project;
    std::string day;
    std::string question;
    //! The conversation so far, as the last answer gave it back.
    Json messages = Json::array();
    std::string lang = "es";
    std::string model = "deep";
};

struct Answer {
    //! The text blocks of the last answer, joined by spaces.
    std::string answer;
    //! The conversation with this question and its answers added.
    Json messages;
    //! {name, input} of every tool called, in order.
    Json tools;
};

//! Told of each tool call before the tool runs: its name and its input (an object).
using ToolCalled = std::function<void(const std::string& name, const Json& input)>;

//! The question to its answer: POST {server}/projects/{project}/nimbara/days/{day}/agent with
//! {messages, lang, model}, ASSISTANT_TIMEOUT, the bearer token; the answer's tool calls are run
//! in order on the context (asked for once the question is found sound) and their results sent
//! back, at most MAX_EXCHANGES times. Throws base::Error "agent_chat needs a question" for a
//! question that is empty once trimmed, "Varnex ({status}): {body}" for a refused turn or one
//! that holds no object, what route_segment throws for the project or day, transport failures.
Answer ask(const Question& question, const std::function<std::shared_ptr<ToolContext>()>& context,
           const ToolCalled& called = {}, std::shared_ptr<http::Transport> transport = nullptr);

// The tools. Each throws base::ValueError for an input of the wrong type and what reading the
// day throws; run_tool turns both into the answer's `error`.
Json day_summary(ToolContext& context, const Json& input);
Json clip_detail(ToolContext& context, const Json& input);
Json wav_levels(ToolContext& context, const Json& input);
Json find_claps(ToolContext& context, const Json& input);
Json slate_closing(ToolContext& context, const Json& input);
Json log_tail(ToolContext& context, const Json& input);
Json delivery_check(ToolContext& context, const Json& input);
Json names_preview(ToolContext& context, const Json& input);

namespace detail {

//! "HH:MM:SS:FF" of absolute frames at the rate rounded half to even (hours not wrapped).
std::string tc(std::int64_t frames, double fps);

//! The clip named so, else the first whose name begins with it; null when none.
const ClipInfo* find_clip(const std::vector<ClipInfo>& clips, std::string_view name);

//! The WAV named so ignoring case, else the first whose lower-case name begins with the
//! lower-case name less a final ".wav"; null when none.
const WavInfo* find_wav(const std::vector<WavInfo>& wavs, std::string_view name);

}  // namespace detail

}  // namespace qz::node::agent_tools
