// A day's slate end to end: a drawn slate clip with a timecode and a WAV with a clap and a bext
// time reference, probed by the real ffprobe, measured through the Varnex stand-in's slate
// reader and the real ffmpeg, written as a rule that the sync corrections apply; and the same
// rule from the operator's packets and a tap on the closing frame.
#include "qz_dailies_node/slates/slate.hpp"

#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_dailies_node/analysis/sync_fixes.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/slate_fixture.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz::node::slate {
namespace {

namespace fs = std::filesystem;

class SlateDay : public ::testing::Test {
protected:
    void SetUp() override {
        // The sticks close at frame 50 of a clip starting at 01:00:00:00. The sound starts two
        // seconds earlier; its clap at 3.9375 s sounds at clip frame 46.5, so the sound is three
        // frames early: round(50 - 0.5 - 46.5) = +3.
        scene_.closing = 50;
        clip_path_ = test::make_scene_clip(dir_ / "day" / "A001C001.mov", scene_, 96, 24.0, "01:00:00:00");
        wav_path_ = test::write_clap_wav(
            dir_ / "day" / "S001.wav",
            {.seconds = 8.0, .claps = {{.sample = 189000, .amp = 0.8}}, .time_reference = std::uint64_t{3598} * 48000});
        server_.start();
        server_.set_slate_truth("p1", {.closed_frame = 50,
                                       .box = std::vector<double>(scene_.box.begin(), scene_.box.end()),
                                       .scene = "12A",
                                       .take = "3"});
        precheck::clear_probe_cache();
        pc_ = precheck::run_precheck({clip_path_}, {wav_path_}, 24.0);
        clip_ = precheck::probe_clip(clip_path_, 24.0);
        wav_ = precheck::probe_wav(wav_path_, 24.0);
    }

    test::TempDir dir_;
    test::SlateScene scene_;
    fs::path clip_path_, wav_path_;
    standin::varnex::Server server_{{.token = "tok"}};
    precheck::Precheck pc_;
    ClipInfo clip_;
    WavInfo wav_;
};

TEST_F(SlateDay, MeasuredThroughTheReaderToASyncRule) {
    ASSERT_EQ(pc_.full, (std::vector<std::string>{"A001C001"}));
    ASSERT_EQ(clip_.start, 86400);
    ASSERT_EQ(wav_.start, 86352);
    const Reader read = varnex_reader(server_.url(), "tok", "p1");
    const auto measures = measure_day(pc_, {clip_}, {wav_}, read, dir_ / "work");
    ASSERT_EQ(measures.size(), 1u);
    const Measure& m = measures[0];
    EXPECT_EQ(measure_status_text(m.status), "measured") << m.note;
    EXPECT_EQ(m.closed_frame, 50);
    EXPECT_DOUBLE_EQ(*m.clap_frame_tc, 46.5);
    EXPECT_EQ(m.offset_frames, 3);
    EXPECT_EQ(m.scene, "12A");
    EXPECT_GE(m.confidence, 0.75);
    EXPECT_TRUE(fs::exists(m.sheet));
    EXPECT_FALSE(server_.requests_to("POST", "/projects/p1/nimbara/slate-read").empty());

    const auto rules_path = write_rules(dir_ / "day" / "sync_offsets.json", rules_from(measures));
    const auto fixes = sync_fixes::SyncFixes::load(rules_path);
    EXPECT_EQ(fixes.offset_for("S001.wav", wav_.start, 24.0), 3);
    save_measures(dir_ / "work" / "measures.json", measures);
    EXPECT_EQ(base::read_json_file(dir_ / "work" / "measures.json")[0]["offset_frames"], 3);
}

TEST_F(SlateDay, PacketsAndATapGiveTheSameRule) {
    const Reader locate = varnex_reader(server_.url(), "tok", "p1");
    const fs::path out = dir_ / "slates";
    prepare_day(pc_, {clip_}, {wav_}, out, default_extractor(), locate);
    EXPECT_FALSE(fs::exists(out / "_tmp"));
    std::vector<SlatePacket> packets;
    for (const auto& d : base::read_json_file(out / "packets.json")) packets.push_back(SlatePacket::from_dict(d));
    ASSERT_EQ(packets.size(), 1u);
    const SlatePacket& p = packets[0];
    EXPECT_EQ(measure_status_text(p.status), "pending") << p.note;
    EXPECT_EQ(p.kind, "verify");
    EXPECT_EQ(p.scene, "12A");
    EXPECT_EQ(p.expected_frame, 47);  // round(46.5 + 0.5)
    ASSERT_FALSE(p.tiles.empty());
    EXPECT_TRUE(fs::exists(p.tiles.front()));
    EXPECT_EQ(p.guess, 50);
    const base::Json result = apply_picks(packets, {{"A001C001", 50}}, pc_.fps);
    EXPECT_EQ(result["rules"], base::Json::array({{{"wav", "S001.wav"}, {"frames", 3}}}));
}

}  // namespace
}  // namespace qz::node::slate
