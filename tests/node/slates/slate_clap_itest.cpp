// Slate measurement: claps in WAVs written by libsndfile, the server's reader against the Varnex
// stand-in, the two-pass reading with a fake reader over drawn frames, measures, rules and the
// operator's lines.
#include "qz_dailies_node/slates/slate.hpp"

#include "base/json.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/slate_fixture.hpp"
#include "tests/support/support.hpp"
#include "varnex/varnex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace qz::node::slate {

namespace {

namespace fs = std::filesystem;
namespace varnex = standin::varnex;
using ::testing::HasSubstr;

// Rounds to the millisecond so that results can be compared with plain literals: sample 256000 at
// 48000 a second is 5.33333…, which becomes 5.333. The order of the claps is kept, so callers also
// check the ranking.
std::vector<double> times(const std::vector<Clap>& claps) {
    std::vector<double> out;
    for (const auto& c : claps) out.push_back(std::round(c.t * 1000.0) / 1000.0);
    return out;
}

// --- Measure statuses ---------------------------------------------------------------------------

TEST(MeasureStatus, TextsBothWays) {
    struct Row {
        std::string text;
        std::optional<MeasureStatus> status;  // none: outside the set
    };
    const std::vector<Row> rows = {
        {"pending", MeasureStatus::pending},
        {"measured", MeasureStatus::measured},
        {"no_clap", MeasureStatus::no_clap},
        {"no_slate", MeasureStatus::no_slate},
        {"error", MeasureStatus::error},
        {"Measured", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Names are matched exactly: a capital letter or an empty text gives no status, and in
        // particular the empty text does not turn into pending.
        EXPECT_EQ(measure_status_named(row.text), row.status);
        if (row.status) {
            EXPECT_EQ(measure_status_text(*row.status), row.text);
            Measure m;
            m.status = *row.status;
            // The dictionary must carry the same text, since that is the form in which a measure
            // leaves the program.
            EXPECT_EQ(m.as_dict()["status"], row.text);
        }
    }
}

// --- read_mono and find_claps ------------------------------------------------------------------

TEST(ReadMono, KeepsChannelZeroOfEveryPcmWidth) {
    test::TempDir dir;
    struct Row {
        const char* name;
        int format;
    };
    const std::vector<Row> rows = {{"16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                   {"24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                                   {"32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
                                   {"RF64 24-bit", SF_FORMAT_RF64 | SF_FORMAT_PCM_24}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Four channels; the clap on channel 0 only, a louder bang on channel 2 that must not count.
        const auto wav = test::write_clap_wav(
            dir / fmt::format("{}.wav", row.format),
            {.channels = 4,
             .format = row.format,
             .seconds = 3.0,
             .claps = {{.sample = 72000, .amp = 0.7, .channel = 0}, {.sample = 100000, .amp = 0.9, .channel = 2}}});
        const Mono m = read_mono(wav);
        EXPECT_EQ(m.rate, 48000);
        // Three seconds at 48000 make 144000 samples. Samples of four channels left interleaved
        // would be 576000. The check is an ASSERT because the next line indexes into the vector.
        ASSERT_EQ(m.samples.size(), 144000u);
        // The tolerance leaves room for the coarsest width: one step of 16-bit sound is 1/32768,
        // about 0.00003.
        EXPECT_NEAR(m.samples[72000], 0.7, 0.001);
        const auto claps = find_claps(m.samples, m.rate);
        ASSERT_EQ(claps.size(), 1u);
        // Sample 72000 / 48000 is 1.5 s. The bang on channel 2 would be found at about 2.083 s, so
        // a mix of channels would give a second clap.
        EXPECT_DOUBLE_EQ(claps[0].t, 1.5);
        EXPECT_NEAR(claps[0].amp, 0.7, 0.001);
    }
}

TEST(ReadMono, RefusesEightBitFloatAndNonWavFiles) {
    test::TempDir dir;
    // libsndfile can open eight-bit sound, so this refusal is read_mono's own and has its own
    // message. For the other two files only the type of the error is fixed.
    const auto eight = test::write_clap_wav(dir / "8.wav", {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8});
    try {
        read_mono(eight);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "WAV de 8 bits no soportado");
    }
    const auto flt = test::write_clap_wav(dir / "f.wav", {.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT});
    EXPECT_THROW(read_mono(flt), base::Error);
    test::write_file(dir / "x.wav", "not a wav");
    EXPECT_THROW(read_mono(dir / "x.wav"), base::Error);
}

TEST(FindClaps, EdgeCases) {
    test::TempDir dir;
    const int R = 48000;
    struct Row {
        const char* name;
        std::vector<test::ClapAt> claps;
        double t0;
        std::optional<double> t1;
        std::vector<double> want;
    };
    // Expected times are in the order find_claps returns them. The short segment is 2.029 - 1.97 =
    // 59 ms and yields nothing although it contains the clap at 2.0. The early onset lies at 0.25
    // s of the file, so a t0 of 0.2 does not save it. Of two claps 12000 samples apart the louder
    // one stands for both; at 16800 samples both are kept, the second at 2.35 s.
    const std::vector<Row> rows = {
        {"one clap", {{.sample = 2 * R}}, 0.0, {}, {2.0}},
        {"segment shorter than 60 ms", {{.sample = 2 * R}}, 1.97, 2.029, {}},
        {"t1 before t0", {{.sample = 2 * R}}, 3.0, 1.0, {}},
        {"onset in the first half second, whatever t0", {{.sample = R / 4}}, 0.2, {}, {}},
        {"250 ms apart: one", {{.sample = 2 * R, .amp = 0.9}, {.sample = 2 * R + R / 4, .amp = 0.5}}, 0.0, {}, {2.0}},
        {"350 ms apart: two",
         {{.sample = 2 * R, .amp = 0.9}, {.sample = 2 * R + R * 35 / 100, .amp = 0.5}},
         0.0,
         {},
         {2.0, 2.35}},
        {"quiet transients are never claps", {{.sample = 2 * R, .amp = 0.04}}, 0.0, {}, {}},
        {"inside the window only", {{.sample = R}, {.sample = 3 * R}}, 2.0, 4.0, {3.0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The same file name serves for each row, so a row's sound is read before the next one is
        // written.
        const auto wav = test::write_clap_wav(dir / "c.wav", {.seconds = 4.0, .claps = row.claps});
        const Mono m = read_mono(wav);
        EXPECT_EQ(times(find_claps(m.samples, m.rate, row.t0, row.t1)), row.want);
    }
}

TEST(FindClaps, APartReadFromTheStreamFindsWhatTheWholeFileGives) {
    test::TempDir dir;
    const int R = 48000;
    // Eight channels, claps on channel 0 near the windows' edges and a louder one on channel 3
    // that must not count.
    const auto wav = test::write_clap_wav(dir / "long.wav", {.channels = 8,
                                                             .seconds = 9.5,
                                                             .claps = {{.sample = R},
                                                                       {.sample = 3 * R - 10, .amp = 0.6},
                                                                       {.sample = 5 * R + R / 3, .amp = 0.9},
                                                                       {.sample = 6 * R, .amp = 1.0, .channel = 3},
                                                                       {.sample = 9 * R + R / 5}}});
    const Mono whole = read_mono(wav);
    MonoStream stream(wav);
    EXPECT_EQ(stream.rate(), R);
    // The stream counts frames, one sample per channel each, so eight channels do not multiply the
    // length.
    EXPECT_EQ(stream.frames(), static_cast<std::int64_t>(whole.samples.size()));
    struct Window {
        double t0;
        std::optional<double> t1;
    };
    // The windows cover the cases where reading a part could differ from reading the whole: no
    // end, a start just before or just after a clap, an end past the file, and a last one with
    // only 10 ms of sound left.
    for (const auto& w : std::vector<Window>{
             {0.0, {}}, {0.0, 2.0}, {3.0, 6.0}, {2.99, 5.34}, {5.34, {}}, {8.0, 9.5}, {9.0, 100.0}, {9.49, {}}}) {
        SCOPED_TRACE(testing::Message() << w.t0 << ".." << w.t1.value_or(-1));
        // clap_read_start gives the first sample that a search from t0 needs. The same number goes
        // to find_claps_in, which uses it to place the part within the file, so the seek and the
        // search must agree on it.
        const std::int64_t first = clap_read_start(R, w.t0);
        // The end is cut to the file: 100 s would be sample 4800000, while 9.5 s of sound have
        // 456000.
        const std::int64_t last =
            w.t1 ? std::min(stream.frames(), static_cast<std::int64_t>(*w.t1 * R)) : stream.frames();
        // The floor of 0 matters before the cast: a negative difference would become a huge
        // unsigned size.
        std::vector<float> part(static_cast<std::size_t>(std::max<std::int64_t>(0, last - first)));
        stream.seek(first);
        // A read may deliver fewer samples than asked for, so the vector is cut to what arrived;
        // otherwise the zeros behind it would be searched as silence.
        part.resize(stream.read(part.data(), part.size()));
        const auto a = find_claps(whole.samples, R, w.t0, w.t1, 8);
        const auto b = find_claps_in(part, first, R, w.t0, w.t1, 8);
        // Must stop the test on a difference, since the loop indexes both lists by the size of the
        // first.
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Compared exactly, with no tolerance: a clap must get the same time, level and score
            // by either route, or the ranking could depend on how the file was read.
            EXPECT_EQ(a[i].t, b[i].t);
            EXPECT_EQ(a[i].amp, b[i].amp);
            EXPECT_EQ(a[i].score, b[i].score);
        }
    }
    // Shows that the comparison above was not between empty lists, and that claps come by score
    // and not by time: the one of 0.9 at 5.333 s precedes the one of 0.6, whose sample 143990 is
    // 2.9998 s and rounds to 3.0.
    EXPECT_EQ(times(find_claps(whole.samples, R, 2.99, 5.34, 8)), (std::vector<double>{5.333, 3.0}));
}

TEST(FindClaps, VisitingStopsAtTheFirstQuietWindowInScoreOrder) {
    // A loud step that rises slowly scores low; a small sharp click over silence scores high but
    // under the amplitude floor, so the loud window ranked below it is never reached.
    const int R = 1000;  // 1 sample per window
    std::vector<float> mono(3000, 0.0f);
    mono[1000] = 0.04f;                                   // score 0.04 × 50 = 2.0, below 0.05
    for (int i = 0; i < 400; ++i) mono[2000 + i] = 0.5f;  // score ≤ 0.5 × min(0.5/0.5, 50) ≈ 0.5 late on
    mono[2000] = 0.5f;
    const auto claps = find_claps(mono, R);
    // The first window of the step scores 0.5 × 50 = 25 and is taken; nothing after the click.
    ASSERT_EQ(claps.size(), 1u);
    // At 1000 samples a second index 2000 is 2.0 s; the click at 1.0 s is not in the result.
    EXPECT_DOUBLE_EQ(claps[0].t, 2.0);
}

// --- first_closed ------------------------------------------------------------------------------

TEST(FirstClosed, NeedsAnOpenOrMovingFrameFirst) {
    using S = std::vector<StickState>;
    struct Row {
        const char* name;
        std::optional<S> states;
        std::vector<std::int64_t> numbers;
        std::optional<std::int64_t> want;
    };
    // A closing is a change, so a closed frame counts only after one that was open or moving; a
    // clip that starts closed gives nothing. In the unsorted row the states have to be put in
    // frame order first: 10 open, then 12 closed, gives 12 although 13 was listed first. In the
    // last row frame 11 is not among the numbers of the sheet, so its closed state is skipped and
    // 14 is the answer.
    const std::vector<Row> rows = {
        {"none", std::nullopt, {1, 2}, std::nullopt},
        {"open then closed", S{{10, "open"}, {11, "moving"}, {12, "closed"}, {13, "closed"}}, {10, 11, 12, 13}, 12},
        {"unsorted", S{{13, "closed"}, {12, "closed"}, {10, "open"}}, {10, 12, 13}, 12},
        {"closed only", S{{12, "closed"}}, {12}, std::nullopt},
        {"frames not shown are ignored", S{{10, "open"}, {11, "closed"}, {14, "closed"}}, {10, 14}, 14},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(first_closed(row.states, row.numbers), row.want);
    }
}

// --- varnex_reader on the stand-in -------------------------------------------------------------

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        save_jpeg(test::draw_scene_frame({}, 0), sheet_, 80);
    }
    varnex::Server server_{{.token = "tok-1"}};
    test::TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    fs::path sheet_ = dir_ / "A001C001_0_a.jpg";
    // Requests are looked up by this exact path, so a reader that built another one would leave
    // the lookup empty.
    const std::string route_ = "/projects/p1/nimbara/slate-read";
};

TEST_F(ReaderTest, PostsTheSheetWithItsFieldsAndTheCurrentToken) {
    server_.set_slate_truth("p1", {.closed_frame = 105,
                                   .box = std::vector<double>{0.1, 0.2, 0.6, 0.9},
                                   .scene = "12A",
                                   .take = "3",
                                   .roll = "A001",
                                   .fps_written = "24",
                                   .mos = false});
    // The address ends in a slash on purpose: the requests must still arrive at the route without
    // a doubled one. The token given here is not the one the server accepts.
    auto client = std::make_shared<qz::varnex::Client>(server_.url() + "/", nullptr, "old");
    const Reader read = varnex_reader(client, "p1");
    // Works because the reader shares the client and asks it for the token at each request,
    // instead of keeping the token it was made with.
    client->set_token("tok-1");  // a renewal reaches a reader made earlier
    const SlateRead located = read(sheet_, 100, 1, "locate");
    EXPECT_EQ(located.scene, "12A");
    EXPECT_EQ(located.slate_box, (Box{0.1, 0.2, 0.6, 0.9}));
    const SlateRead closing = read(sheet_, 100, 10, "closing");
    // The sheet covers frames 100 to 109, so the truth of 105 falls inside it. The states for the
    // same ten frames must lead first_closed to the same answer.
    EXPECT_EQ(closing.closed_frame, 105);
    ASSERT_TRUE(closing.states);
    EXPECT_EQ(closing.states->size(), 10u);
    EXPECT_EQ(first_closed(closing.states, test::numbers_from(100, 10)), 105);
    const auto reqs = server_.requests_to("POST", route_);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");
    const auto& form = reqs[1].form;
    ASSERT_EQ(form.size(), 4u);
    // Parts are looked up by name, so the test does not depend on their order in the form.
    std::map<std::string, varnex::Recorded::FormPart> parts;
    for (const auto& p : form) parts[p.name] = p;
    EXPECT_EQ(parts["file"].filename, "A001C001_0_a.jpg");
    EXPECT_EQ(parts["file"].content_type, "image/jpeg");
    // The sheet must go out byte for byte; encoding the image again would fail here.
    EXPECT_EQ(parts["file"].content, base::read_file(sheet_));
    EXPECT_EQ(parts["first_frame"].content, "100");
    EXPECT_EQ(parts["count"].content, "10");
    EXPECT_EQ(parts["mode"].content, "closing");
    EXPECT_THAT(reqs[1].header("Content-Type").value_or(""), HasSubstr("multipart/form-data; boundary="));
}

TEST_F(ReaderTest, RefusalsAndAnswersThatAreNotReadings) {
    const Reader read = varnex_reader(server_.url(), "tok-1", "p1");
    struct Row {
        const char* name;
        varnex::Reply reply;
        std::string message;  // empty: only that it fails
    };
    // Longer than the 200 characters of an answer that the message keeps, so a large error page
    // cannot flood the note or the log.
    const std::string long_body(300, 'x');
    // The first rows fix the whole message. With no body, as in the redirect, it ends at the
    // number without a trailing space. In the last two the status is 200 but the body is not an
    // object, and that has to fail as well rather than pass for an empty reading.
    const std::vector<Row> rows = {
        {"404 detail", varnex::Reply::detail(404, "x"), "Varnex respondió 404 x"},
        {"500 of 300 characters", varnex::Reply{.status = 500, .body = long_body, .content_type = "text/plain"},
         "Varnex respondió 500 " + std::string(200, 'x')},
        {"302 is not followed", varnex::Reply::redirect(302, "/elsewhere"), "Varnex respondió 302"},
        {"not JSON at 200", varnex::Reply{.status = 200, .body = "<html>", .content_type = "text/html"}, ""},
        {"an array at 200", varnex::Reply::json(200, base::Json::array({1, 2})), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The reply is scripted before the read it is meant for, so each row meets its own answer.
        server_.script("POST", route_, row.reply);
        try {
            read(sheet_, 1, 1, "closing");
            // Does not throw, so it is not caught below and the other rows still run.
            ADD_FAILURE() << "no failure";
        } catch (const base::Error& e) {
            if (!row.message.empty()) EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

TEST_F(ReaderTest, ReadingsAreChecked) {
    const Reader read = varnex_reader(server_.url(), "tok-1", "p1");
    struct Row {
        const char* name;
        base::Json answer;
        std::optional<Box> box;
        std::optional<std::int64_t> closed;
        double confidence;
    };
    const double inf = std::numeric_limits<double>::infinity();
    (void)inf;
    // Numbers out of range are brought back to 0..1: -0.2 becomes 0, 1.5 becomes 1 and a
    // confidence of 3 becomes 1. A box whose corners are in the wrong order, or which is not four
    // numbers, is dropped whole. A frame may be written as 12.0 but not as 12.5 or as text. A bad
    // field leaves only that field empty and does not fail the reading.
    const std::vector<Row> rows = {
        {"clamped box",
         {{"slate_box", {-0.2, 0.1, 1.5, 0.9}}, {"closed_frame", 12}, {"confidence", 3}},
         Box{0.0, 0.1, 1.0, 0.9},
         12,
         1.0},
        {"box upside down", {{"slate_box", {0.5, 0.9, 0.4, 0.1}}}, std::nullopt, std::nullopt, 0.0},
        {"box of three", {{"slate_box", {0.1, 0.2, 0.3}}}, std::nullopt, std::nullopt, 0.0},
        {"box of texts", {{"slate_box", {"a", 0.2, 0.3, 0.4}}}, std::nullopt, std::nullopt, 0.0},
        {"fractional frame", {{"closed_frame", 12.5}, {"confidence", -1}}, std::nullopt, std::nullopt, 0.0},
        {"whole real frame", {{"closed_frame", 12.0}}, std::nullopt, 12, 0.0},
        {"text frame", {{"closed_frame", "12"}}, std::nullopt, std::nullopt, 0.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.script("POST", route_, varnex::Reply::json(200, row.answer));
        const SlateRead r = read(sheet_, 1, 1, "closing");
        EXPECT_EQ(r.slate_box, row.box);
        EXPECT_EQ(r.closed_frame, row.closed);
        EXPECT_DOUBLE_EQ(r.confidence, row.confidence);
    }
    // Five entries give three states. The bare text is dropped and so is one of the two entries
    // without a usable frame number; the other stays, at frame 0. One bad entry thus does not cost
    // the rest of the list.
    server_.script("POST", route_,
                   varnex::Reply::json(200, {{"states",
                                              {{{"frame", 1}, {"sticks", "open"}},
                                               "bad",
                                               {{"frame", "x"}, {"sticks", "closed"}},
                                               {{"sticks", "moving"}},
                                               {{"frame", 2}, {"sticks", "closed"}}}}}));
    const SlateRead r = read(sheet_, 1, 1, "closing");
    ASSERT_TRUE(r.states);
    // Has to stop the test on a wrong size, because the next line indexes the list.
    ASSERT_EQ(r.states->size(), 3u);
    EXPECT_EQ((*r.states)[1].frame, 0);
}

TEST_F(ReaderTest, AFileNameCannotBreakTheForm) {
    server_.set_slate_truth("p1", {});
    // The quote would end the file name inside its header, and the line break would begin a header
    // of its own, so these three characters must be escaped before they are sent.
    const fs::path odd = dir_ / "a\"b\r\nX: y.jpg";
    fs::copy_file(sheet_, odd);
    const Reader read = varnex_reader(server_.url(), "tok-1", "p1");
    read(odd, 1, 1, "closing");
    const auto reqs = server_.requests_to("POST", route_);
    ASSERT_EQ(reqs.size(), 1u);
    // Still four parts: the name added none and swallowed none.
    ASSERT_EQ(reqs[0].form.size(), 4u);
    // The quote arrives as %22 and the line break as %0D%0A, while the space, the colon and the
    // rest stay as they were.
    for (const auto& part : reqs[0].form)
        if (part.name == "file") EXPECT_EQ(part.filename, "a%22b%0D%0AX: y.jpg");
}

TEST_F(ReaderTest, TheStandInChecksTheForm) {
    // The reader sends the file as it is and does not look inside; it is the server's 415, with
    // its detail, that comes back as the message.
    test::write_file(dir_ / "s.jpg", "not a jpeg");
    server_.set_slate_truth("p1", {});
    const Reader read = varnex_reader(server_.url(), "tok-1", "p1");
    try {
        read(dir_ / "s.jpg", 1, 1, "closing");
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Varnex respondió 415 file is not a JPEG");
    }
    // The project becomes part of the address, so an id with slashes could lead to another route.
    // It is refused when the reader is made, before any request.
    EXPECT_THROW(varnex_reader(server_.url(), "tok-1", "p/../x"), base::Error);
}

// --- The two-pass reading with a fake reader ---------------------------------------------------

// Frames drawn from the scene as an extractor would decode them from the clip.
Extractor drawn_extractor(const test::SlateScene& scene, std::int64_t clip_frames, int* calls = nullptr) {
    // Scene and clip length are captured by copy, so the extractor may outlive the arguments. The
    // counter is a pointer to the test's own variable, which must live as long as the extractor is
    // used.
    return [=](const fs::path&, std::int64_t start, std::int64_t count, const fs::path& out, int) {
        // Counted even when the range turns out to hold no frames, so a count of 0 means that
        // extraction was never tried.
        if (calls) ++*calls;
        fs::create_directories(out);
        std::vector<fs::path> images;
        // A negative start moves to 0 while the count stays, so the range shifts instead of
        // shrinking: start -5 with 10 frames gives frames 0 to 9.
        const std::int64_t s = std::max<std::int64_t>(0, start);
        // Frames past the end of the clip are left out without an error; a start beyond the end
        // gives an empty list.
        for (std::int64_t f = s; f < s + count && f < clip_frames; ++f) {
            // File names count from 1 within the extract, whatever the frame's number in the clip:
            // frame 60 of a range that starts at 60 is f_0000001.jpg.
            images.push_back(out / fmt::format("f_{:07d}.jpg", f - s + 1));
            auto img = test::draw_scene_frame(scene, static_cast<int>(f));
            img = resize_image(img, 160, 90);
            save_jpeg(img, images.back(), 90);
        }
        return images;
    };
}

struct FakeReader {
    // With no value the sticks stay open in each state the fake returns, which is how a slate that
    // never closes is played.
    std::optional<std::int64_t> model_closed;  // where the sticks close for the "model"
    std::optional<Box> box;
    double confidence = 0.9;
    std::string scene = "7", take = "2";
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> calls;

    Reader reader() {
        // The reader points back to this object, so the fake has to outlive it and must not be
        // moved while it is in use.
        return [this](const fs::path& sheet, std::int64_t first, std::int64_t count, const std::string& mode) {
            // The sheet has to exist at the moment of the call, so the check sits here and not
            // after the reading.
            EXPECT_TRUE(fs::exists(sheet));
            calls.emplace_back(mode, first, count);
            SlateRead r;
            if (mode == "locate") {
                r.slate_box = box;
                r.scene = scene;
                r.take = take;
                return r;
            }
            std::vector<StickState> states;
            for (std::int64_t f = first; f < first + count; ++f)
                states.push_back({f, model_closed && f >= *model_closed ? "closed" : "open"});
            // Only the states are filled in and closed_frame stays empty, so the code under test
            // has to work out the closing from the states.
            r.states = states;
            r.confidence = confidence;
            return r;
        };
    }
};

TEST(TwoPass, TheTimecodePassWeighsTheModelAgainstMotion) {
    test::TempDir dir;
    // The drawn sticks close at frame 100, which is what motion finds; the model's answer is set
    // per row to disagree with it by a known amount.
    const test::SlateScene scene{.width = 320, .height = 180, .closing = 100};
    const ClipInfo clip{.name = "A001C001", .path = "A001C001.mov", .start = 0, .frames = 300};
    struct Row {
        const char* name;
        std::int64_t model;
        std::int64_t want;
        double confidence;
        std::string note;
    };
    // Motion says 100 throughout. A model at 101 is within one frame, so its frame stands with
    // 0.9. At 104 motion is 4 frames earlier and wins, with 0.8. At 105 the gap of 5 is too large
    // and the model stands with 0.75, as it does at 98, where motion comes later than the model.
    const std::vector<Row> rows = {
        {"agree within one", 101, 101, 0.9, "modelo en los cuadros del golpe; movimiento coincide"},
        {"motion a little earlier", 104, 100, 0.8, "primer cuadro quieto por movimiento; el modelo marcó 104"},
        {"motion too far", 105, 105, 0.75, "modelo en los cuadros del golpe"},
        {"model earlier", 98, 98, 0.75, "modelo en los cuadros del golpe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeReader fake{.model_closed = row.model, .box = scene.box};
        // The coarse range starts at frame 60 and has 81 frames, so it ends at 140, with the
        // expected closing of 100 in the middle.
        const auto [reading, sheet] = detail::read_two_pass(clip, 60, 81, 100, fake.reader(),
                                                            drawn_extractor(scene, 300), dir.path(), "A001C001_0");
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->closed_frame, row.want);
        EXPECT_DOUBLE_EQ(reading->confidence, row.confidence);
        EXPECT_EQ(reading->note, row.note);
        EXPECT_EQ(reading->scene, "7");
        EXPECT_EQ(sheet, dir / "A001C001_0_tc.jpg");
        // The order is fixed: one call to locate the slate, one over the coarse range and one
        // around the expected frame.
        ASSERT_EQ(fake.calls.size(), 3u);
        EXPECT_EQ(fake.calls[1], std::make_tuple(std::string("closing"), std::int64_t{60}, std::int64_t{81}));
        // Seventeen frames around the expected 100: 8 before, the frame itself and 8 after, so 92
        // to 108.
        EXPECT_EQ(fake.calls[2], std::make_tuple(std::string("closing"), std::int64_t{92}, std::int64_t{17}));
        // The extracted frames are removed once the sheets are made, while the sheet named in the
        // result stays. The rows share one folder, so leftovers could otherwise reach the next
        // row.
        EXPECT_FALSE(fs::exists(dir / "A001C001_0"));
        EXPECT_FALSE(fs::exists(dir / "A001C001_0_loc0"));
    }
}

TEST(TwoPass, FinePassAroundTheCoarseClosingWhenTimecodeIsFarOff) {
    test::TempDir dir;
    const test::SlateScene scene{.closing = 100};
    const ClipInfo clip{.name = "B", .path = "B.mov", .start = 0, .frames = 400};
    // 200 frames → step 3; the model's closing at 100 is not near the expected 20.
    FakeReader fake{.model_closed = 100, .box = scene.box};
    // The expected frame is 20 and the model closes at 100, so a pass around the timecode would
    // look at the wrong frames and the coarse closing has to lead instead.
    const auto [reading, sheet] =
        detail::read_two_pass(clip, 0, 200, 20, fake.reader(), drawn_extractor(scene, 400), dir.path(), "B_0");
    ASSERT_TRUE(reading);
    // The name of the sheet tells which pass decided: _b here, _tc when the pass around the
    // expected frame does.
    EXPECT_EQ(sheet, dir / "B_0_b.jpg");
    EXPECT_EQ(reading->closed_frame, 100);
    // Drawn sticks and model both close at 100, so the result has the confidence of an agreement.
    EXPECT_DOUBLE_EQ(reading->confidence, 0.9);
    EXPECT_EQ(reading->note, "movimiento y modelo coinciden");
}

TEST(TwoPass, NoFramesFails) {
    test::TempDir dir;
    FakeReader fake;
    const ClipInfo clip{.name = "C", .path = "C.mov", .frames = 10};
    try {
        // The range starts at frame 50 of a clip that has 10, so the extractor returns no images.
        // That must end in an error before a sheet is made out of nothing.
        detail::read_two_pass(clip, 50, 10, 55, fake.reader(), drawn_extractor({}, 10), dir.path(), "C_0");
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "no se pudieron extraer cuadros");
    }
}

// --- measure_pair ------------------------------------------------------------------------------

TEST(MeasurePair, MeasuresTheOffsetAndTriesTheNextClapOnALowConfidence) {
    test::TempDir dir;
    const test::SlateScene scene{.closing = 100};
    const int R = 48000;
    // Sound starts 60 frames (2.5 s) before the clip; its clap at 6.5 s sounds at clip frame 96:
    // the sticks close at 100, so the rule is round(100 - 0.5 - 96) = round(3.5) = 4.
    const auto wav_path =
        test::write_clap_wav(dir / "S001.wav", {.seconds = 12.0, .claps = {{.sample = 6 * R + R / 2}}});
    const ClipInfo clip{.name = "A001C001", .path = "A001C001.mov", .start = 1000, .frames = 240};
    // Both starts are frame numbers on the same timecode: 6.5 s × 24 is 156, and 940 + 156 - 1000
    // gives clip frame 96. The 288 frames are the 12 s of the file.
    const WavInfo wav{.name = "S001.wav", .path = wav_path.string(), .start = 940, .frames = 288};
    FakeReader fake{.model_closed = 100, .box = scene.box};
    Measure m =
        measure_pair(clip, wav, 24.0, 0, COVERED_TOLERANCE_S, fake.reader(), drawn_extractor(scene, 240), dir.path());
    EXPECT_EQ(measure_status_text(m.status), "measured") << m.note;
    // The clap is a time in the sound file, while clap_frame_tc is the place in the clip where
    // timecode alone would put it.
    EXPECT_DOUBLE_EQ(*m.clap_t, 6.5);
    EXPECT_DOUBLE_EQ(*m.clap_frame_tc, 96.0);
    EXPECT_EQ(m.closed_frame, 100);
    EXPECT_EQ(m.offset_frames, 4);
    EXPECT_EQ(m.scene, "7");
    // The measured offset goes into the rule unchanged, sign included.
    EXPECT_EQ(rules_from({m}), (std::vector<base::Json>{{{"wav", "S001.wav"}, {"frames", 4}}}));

    FakeReader unsure{.model_closed = 100, .box = scene.box, .confidence = 0.29};
    // With no timecode-pass decision the coarse reading's own confidence counts.
    unsure.model_closed = std::nullopt;
    // The sticks stay open in each frame here, so there is a clap but no closing to pair it with,
    // and the status has to say so instead of giving an offset.
    m = measure_pair(clip, wav, 24.0, 0, COVERED_TOLERANCE_S, unsure.reader(), drawn_extractor(scene, 240), dir.path());
    EXPECT_EQ(measure_status_text(m.status), "no_slate");
    EXPECT_EQ(m.note, "la claqueta no cierra en esos cuadros");
}

TEST(MeasurePair, TheSlatesClapInsideTheClip) {
    const int R = 48000;
    struct Row {
        const char* name;
        std::vector<test::ClapAt> claps;
        std::int64_t wav_start;
        int closing;  // where the drawn sticks come to rest
        double clap_t;
        std::int64_t offset;
    };
    // In the first row 7.354 s × 24 is 176.496, and 940 + 176.496 - 1000 gives 116.496; then 119 -
    // 0.5 - 116.496 = 2.004 rounds to 2. In the second, 832 + 72 - 1000 is -96, and 20 - 0.5 + 96
    // = 115.5 rounds to 116. The half frame is taken off because the sticks met at some point
    // between the last open frame and the first closed one.
    const std::vector<Row> rows = {
        // The recorder starting (0.9 at 1.0 s, clip frame -36) scores above the clap (0.8 at
        // 7.354 s, clip frame 116.496): read at the recorder's start, the closing at 119 would
        // give round(119 - 0.5 + 36) = 154.
        {"the recorder starting louder than the clap",
         {{.sample = R, .amp = 0.9}, {.sample = 352992, .amp = 0.8}},
         940,
         119,
         7.354,
         2},
        // The clap sounds 96 frames before the clip's first frame by timecode; the sticks close at
        // frame 20: the slate is located at frame 0, never before it.
        {"a clap before the clip's first frame", {{.sample = 3 * R}}, 832, 20, 3.0, 116},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder per row, so that no sheet or frame of one row is seen by the next.
        test::TempDir dir;
        const test::SlateScene scene{.closing = row.closing};
        const auto wav_path = test::write_clap_wav(dir / "S001.wav", {.seconds = 12.0, .claps = row.claps});
        const ClipInfo clip{.name = "A001C001", .path = "A001C001.mov", .start = 1000, .frames = 240};
        const WavInfo wav{.name = "S001.wav", .path = wav_path.string(), .start = row.wav_start, .frames = 288};
        FakeReader fake{.model_closed = row.closing, .box = scene.box};
        const Measure m = measure_pair(clip, wav, 24.0, 0, COVERED_TOLERANCE_S, fake.reader(),
                                       drawn_extractor(scene, 240), dir.path());
        EXPECT_EQ(measure_status_text(m.status), "measured") << m.note;
        ASSERT_TRUE(m.clap_t);
        // Sample 352992 / 48000 is 7.354 s; the louder start of the recorder at 1.0 s would miss
        // by far.
        EXPECT_NEAR(*m.clap_t, row.clap_t, 1e-9);
        EXPECT_EQ(m.closed_frame, row.closing);
        EXPECT_EQ(m.offset_frames, row.offset);
        ASSERT_FALSE(fake.calls.empty());
        EXPECT_EQ(std::get<0>(fake.calls[0]), "locate");
        // No request may start before frame 0, even where timecode puts the clap ahead of the
        // clip.
        for (const auto& [mode, first, count] : fake.calls) EXPECT_GE(first, 0) << mode;
    }
}

TEST(MeasurePair, NoClapBadNamesAndFramesOutsideTheClip) {
    test::TempDir dir;
    const auto wav_path = test::write_clap_wav(dir / "S.wav", {.seconds = 5.0});
    const WavInfo wav{.name = "S.wav", .path = wav_path.string(), .start = 0, .frames = 120};
    FakeReader fake;
    // Shared by the first and the last case, so its 0 at the end covers both: neither silence nor
    // a clap outside the clip may cost an extraction.
    int calls = 0;
    Measure m = measure_pair({.name = "A", .path = "A.mov", .frames = 100}, wav, 24.0, 0, 3.0, fake.reader(),
                             drawn_extractor({}, 100, &calls), dir.path());
    EXPECT_EQ(measure_status_text(m.status), "no_clap");
    EXPECT_EQ(m.note, "sin golpe claro en la ventana de la claqueta");
    // The clip's name becomes part of file and folder names in the work folder, so a separator, an
    // empty name or the parent folder would lead outside it. The name is quoted in the note so
    // that the empty one can be seen too.
    for (const std::string bad : {"../x", "a/b", "", ".."}) {
        SCOPED_TRACE(bad);
        m = measure_pair({.name = bad, .path = "A.mov"}, wav, 24.0, 0, 3.0, fake.reader(), drawn_extractor({}, 100),
                         dir.path());
        EXPECT_EQ(measure_status_text(m.status), "error");
        EXPECT_EQ(m.note, fmt::format("nombre de clip inválido: '{}'", bad));
    }
    // A clap far beyond a short clip's end is skipped: nothing extracted, the status stays.
    const auto late = test::write_clap_wav(dir / "L.wav", {.seconds = 30.0, .claps = {{.sample = 48000 * 20}}});
    // At 24 frames a second the clap at 20 s falls on frame 480, while the clip has 10 frames and
    // the tolerance of 3 s adds 72.
    m = measure_pair({.name = "A", .path = "A.mov", .frames = 10}, {.name = "L.wav", .path = late.string()}, 24.0, 0,
                     3.0, fake.reader(), drawn_extractor({}, 10, &calls), dir.path());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(measure_status_text(m.status), "pending");
}

// --- rules and lines ---------------------------------------------------------------------------

TEST(Rules, OffsetsOfOneNeedNoRuleAndTheLinesCountThem) {
    // Builds a finished measure with just the fields the rules and the lines depend on; the rest
    // keep their defaults, which the dump at the end of the test relies on.
    const auto measured = [](const char* clip, std::int64_t offset) {
        Measure m;
        m.clip = clip;
        m.wav = std::string(clip) + ".wav";
        m.status = MeasureStatus::measured;
        m.offset_frames = offset;
        return m;
    };
    Measure missing;
    missing.clip = "D";
    missing.status = MeasureStatus::no_slate;
    missing.note = "sin marcar";
    const std::vector<Measure> ms = {measured("A", 1), measured("B", -1), measured("C", 2), measured("E", -36),
                                     missing};
    // An offset of one frame in either direction counts as in sync, so A and B get no rule. A
    // slate without a measure gives none either, and the order of the measures is kept.
    EXPECT_EQ(rules_from(ms),
              (std::vector<base::Json>{{{"wav", "C.wav"}, {"frames", 2}}, {{"wav", "E.wav"}, {"frames", -36}}}));
    // The language is shared by the whole program, so it has to go back to Spanish before the test
    // ends; otherwise tests that run later would meet English texts.
    i18n::set_language("en");
    // The measured ones are split by the same limit of one frame as the rules: A and B in sync, C
    // and E out, D unverified. A positive offset reads as early and a negative one as late, with
    // the size shown without its sign: 2 / 24 is 0.08 s and 36 / 24 is 1.50 s.
    EXPECT_EQ(describe_measures(ms, 24.0), (std::vector<std::string>{
                                               "Slates: 4 measured of 5 · 2 in sync · 2 out of sync · 1 unverified",
                                               "  C ↔ C.wav: audio early 2 frames (0.08 s) → rule +2",
                                               "  E ↔ E.wav: audio late 36 frames (1.50 s) → rule -36",
                                               "  unverified: D (sin marcar)",
                                           }));
    i18n::set_language("es");
    EXPECT_EQ(describe_measures(ms, 24.0)[2], "  E ↔ E.wav: audio tarde 36 cuadros (1.50 s) → regla -36");
    // Compared as text, so the order of the keys counts as well as their values. A value that was
    // not measured is written as null and not left out.
    EXPECT_EQ(ms[0].as_dict().dump(),
              R"({"clip":"A","wav":"A.wav","clap_t":null,"clap_frame_tc":null,"closed_frame":null,"offset_frames":1,)"
              R"("confidence":0.0,"sheet":"","scene":"","take":"","mos":false,"status":"measured","note":""})");
}

TEST(Rules, WriteRulesAddsMuteOnlyWhenGiven) {
    test::TempDir dir;
    write_rules(dir / "a.json", {{{"wav", "Ñ.wav"}, {"frames", 3}}});
    // Fixes the exact bytes: two spaces of indent, letters beyond ASCII written as they are, and
    // no line break at the end.
    EXPECT_EQ(base::read_file(dir / "a.json"),
              "{\n  \"rules\": [\n    {\n      \"wav\": \"Ñ.wav\",\n      \"frames\": 3\n    }\n  ]\n}");
    // An empty list of sounds to mute is treated like none, so the key is left out and not written
    // as an empty array.
    write_rules(dir / "b.json", {}, std::vector<std::string>{});
    EXPECT_EQ(base::read_json_file(dir / "b.json"), base::Json({{"rules", base::Json::array()}}));
    write_rules(dir / "c.json", {}, std::vector<std::string>{"x.wav"});
    EXPECT_EQ(base::read_json_file(dir / "c.json")["mute"], base::Json({"x.wav"}));
}

TEST(MeasureDay, AnUnreadableWavIsAnErrorWithoutLogOrProgress) {
    test::TempDir dir;
    // The first four letters of a WAV and nothing more, so the file exists but cannot be read as
    // sound.
    test::write_file(dir / "BAD.wav", "RIFF");
    precheck::Precheck pc;
    pc.full = {"A001C001"};
    pc.pairs = {{.clip = "B001C001", .wav = "NOPE.wav"}};  // an unknown sound file: left out
    const std::vector<ClipInfo> clips = {{.name = "A001C001", .path = "a.mov", .start = 0, .frames = 48}};
    const std::vector<WavInfo> wavs = {
        {.name = "BAD.wav", .path = (dir / "BAD.wav").string(), .start = 0, .frames = 48}};
    test::CapturedLog log;
    int calls = 0;
    FakeReader fake;
    // The clip and the sound cover the same frames, so they form a pair. Its failure has to come
    // back as a measure with an error and not as an exception, which would lose the rest of a day.
    const auto ms = measure_day(pc, clips, wavs, fake.reader(), dir / "work", drawn_extractor({}, 48), log.sink(),
                                [&](int, int) { ++calls; });
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(measure_status_text(ms[0].status), "error");
    // Only the start is fixed, because the rest is the reason given by the reader.
    EXPECT_THAT(ms[0].note, ::testing::StartsWith("WAV: "));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(calls, 0);
    // The work folder is made even though no frame was extracted into it.
    EXPECT_TRUE(fs::is_directory(dir / "work"));
}

TEST(SoundCache, KeepsWithinItsBudgetDroppingTheLeastRecent) {
    test::TempDir dir;
    const auto a = test::write_clap_wav(dir / "a.wav", {.seconds = 1.0});
    const auto b = test::write_clap_wav(dir / "b.wav", {.seconds = 1.0});
    // One second takes 48000 × 4 = 192000 bytes and the budget is 288000, so one sound fits and
    // two do not.
    SoundCache cache(48000 * sizeof(float) * 3 / 2);
    const auto first = cache.get(a);
    // Equality here means the same object, so the second request was served from memory.
    EXPECT_EQ(cache.get(a), first);
    // Both sounds would take 384000 bytes, so the one used longer ago has to go, and the size
    // afterwards is that of a single sound.
    cache.get(b);
    EXPECT_EQ(cache.bytes(), 48000 * sizeof(float));
    EXPECT_NE(cache.get(a), first);  // read again
}

}  // namespace

}  // namespace qz::node::slate
