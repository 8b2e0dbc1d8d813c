// Slate benchmark, side by side with the tools a user would reach for:
//  - read_mono over a day of 8-channel 24-bit WAVs against `sox <wav> -t f32 -c 1 - remix 1`
//    (target: sox's speed), and the peak memory of reading them one after another (target: the
//    largest mono array + 64 MiB);
//  - find_claps over whole files against a naive search that sums the background anew for each
//    window and sorts every window (target: 10 times faster);
//  - a 72-tile sheet: extract_frames + contact_sheet against one ffmpeg run with select, scale
//    and tile (target: at most 1.3 times its time), and contact_sheet alone against ffmpeg tiling
//    the same JPEGs (target: 1.5 times faster);
//  - a 15-frame strip at the head of a 10-minute clip with -frames:v (extract_frames) and
//    without it.
// QZ_BENCH_WAVS (default 60) and QZ_BENCH_WAV_S (default 180) scale the sound day.

#include "base/process.hpp"
#include "qz_dailies_node/slates/slate.hpp"

#include <fmt/format.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace slate = qz::node::slate;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secs(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

int env_int(const char* name, int fallback) {
    // An unset variable and an empty one both give the fallback.
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

void write_wav(const fs::path& path, int seconds, unsigned seed) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 8;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error(sf_strerror(nullptr));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    // One second of interleaved sound, 48,000 frames of 8 samples, reused so that memory does not
    // grow with the file's length.
    std::vector<float> block(48000 * 8);
    for (int s = 0; s < seconds; ++s) {
        for (auto& v : block) v = noise(rng);
        // Each burst starts half a second into its block, at 5.5 s, 25.5 s and so on. It lasts 144
        // frames, or 3 ms, and the step of 8 puts it on the first channel alone.
        if (s % 20 == 5)  // a clap every 20 s
            for (int i = 0; i < 144; ++i) block[static_cast<std::size_t>(24000 + i) * 8] = (i % 2 ? -0.8f : 0.8f);
        // This call counts frames, not samples, so 48,000 writes the whole block.
        sf_writef_float(f, block.data(), 48000);
    }
    sf_close(f);
}

// The background summed anew for every window and every window sorted.
std::vector<slate::Clap> naive_claps(const std::vector<float>& mono, int rate, int limit) {
    // Windows of 1 ms: 48 samples at 48 kHz. The lower bound of 1 avoids a division by zero at
    // rates under 1000. Samples after the last full window are dropped.
    const std::size_t win = static_cast<std::size_t>(std::max(1, rate / 1000));
    const std::size_t n = mono.size() / win;
    std::vector<double> env(n), score(n);
    for (std::size_t i = 0; i < n; ++i) {
        float m = 0;
        for (std::size_t k = 0; k < win; ++k) m = std::max(m, std::fabs(mono[i * win + k]));
        env[i] = m;
    }
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0;
        // Sums up to 50 windows before this one, which is itself left out. Near the start there
        // are fewer, yet the sum is still divided by 50, as if silence came before the file.
        for (std::size_t k = i >= 50 ? i - 50 : 0; k < i; ++k) sum += env[k];
        const double prev = sum / 50.0;
        // Loudness times its rise over the background, with the rise capped at 50. A peak of 0.8
        // over a background of 0.01 rises about 79 times, is capped, and scores 40. The small
        // constant keeps the division finite after pure silence.
        score[i] = env[i] * std::min(env[i] / (prev + 0.0001), 50.0);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Capped peaks of equal height tie, and the stable sort then keeps the earlier window first.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return score[a] > score[b]; });
    std::vector<std::size_t> accepted;
    for (auto i : order) {
        // The search ends at the first window under the minimum amplitude in score order, or once
        // the limit is reached.
        if (env[i] < slate::MIN_CLAP_AMP || static_cast<int>(accepted.size()) >= limit) break;
        bool far = true;
        // A window must lie more than 300 windows from each accepted one. A 3 ms burst at 5.5 s
        // fills windows 5500 to 5502, and only the best of them is kept. Subtracting the smaller
        // index avoids unsigned wraparound.
        for (auto j : accepted) far = far && (i > j ? i - j : j - i) > 300;
        if (far) accepted.push_back(i);
    }
    std::vector<slate::Clap> out;
    // Window 5500 of 48 samples at 48 kHz gives 5.5 s. The claps come out by score, not by time.
    for (auto i : accepted) out.push_back({static_cast<double>(i * win) / rate, env[i], score[i]});
    return out;
}

// A nonzero exit throws, and main does not catch it, so the bench stops rather than print a time
// for a failed tool.
void run(const std::vector<std::string>& argv) {
    const auto r = qz::base::run_process(argv, {.timeout = 1200s});
    if (r.exit_code != 0) throw std::runtime_error(fmt::format("{} failed: {}", argv[0], r.err));
}

}  // namespace

int main() {
    const int wavs = env_int("QZ_BENCH_WAVS", 60);
    const int wav_s = env_int("QZ_BENCH_WAV_S", 180);
    const fs::path root = fs::temp_directory_path() / fmt::format("qz-slate-bench-{}", ::getpid());
    fs::create_directories(root);
    const auto sox = qz::base::find_program("sox");
    const auto ffmpeg = qz::base::find_program("ffmpeg");
    // Checked before the sound day is written, since the sheets cannot do without ffmpeg; a
    // missing sox only skips its own row.
    if (!ffmpeg) {
        fmt::print("ffmpeg is missing\n");
        return 1;
    }

    // --- Sound ---
    fmt::print("sound day: {} WAVs, 8 channels, 24-bit, {} s each\n", wavs, wav_s);
    std::vector<fs::path> files;
    for (int i = 0; i < wavs; ++i) {
        files.push_back(root / fmt::format("S{:03d}.wav", i));
        write_wav(files.back(), wav_s, static_cast<unsigned>(i));
    }
    // Reading in a child of its own, so its peak memory is the reader's alone.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const auto t0 = Clock::now();
        std::size_t largest = 0;
        // Only the size is kept, so each array is freed before the next file is read and the peak
        // reflects one file at a time.
        for (const auto& f : files) largest = std::max(largest, slate::read_mono(f).samples.size() * sizeof(float));
        const double t = secs(t0, Clock::now());
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        // Linux reports ru_maxrss in KiB, hence the factor. The child then leaves by _exit, so
        // output the parent had buffered before the fork is not flushed twice.
        const std::string line = fmt::format("{} {} {}", t, largest, ru.ru_maxrss * 1024L);
        (void)!::write(fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The zeroed buffer, read to one byte short of its size, stays terminated for sscanf. The read
    // returns once the child writes or exits, because the parent has closed its own write end.
    char buf[256] = {};
    (void)!::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    double read_s = 0;
    std::size_t largest = 0;
    long peak = 0;
    std::sscanf(buf, "%lf %zu %ld", &read_s, &largest, &peak);
    // The first file's size stands for all of them, as they share length and format.
    fmt::print("read_mono:           {:8.2f} s  ({:.0f} MB/s of WAV)\n", read_s,
               static_cast<double>(fs::file_size(files[0])) * wavs / read_s / 1e6);
    if (sox) {
        const auto t0 = Clock::now();
        // One process per file, so sox's time includes its start each time.
        for (const auto& f : files) run({sox->string(), f.string(), "-t", "f32", "-c", "1", "-", "remix", "1"});
        fmt::print("sox remix 1:         {:8.2f} s\n", secs(t0, Clock::now()));
    } else {
        fmt::print("sox:                 not installed\n");
    }
    // A 180 s file at 48 kHz makes a mono array of 33.0 MiB, which puts the bound at 97.0 MiB.
    fmt::print("peak RSS of reading: {:8.1f} MiB (largest mono array {:.1f} MiB + 64 MiB = {:.1f} MiB)\n",
               peak / 1048576.0, largest / 1048576.0, largest / 1048576.0 + 64);

    {
        // Read outside the timed loops, so both searches work on the same samples already in
        // memory.
        const auto mono = slate::read_mono(files[0]);
        const int reps = 5;
        auto t0 = Clock::now();
        std::size_t found = 0;
        for (int i = 0; i < reps; ++i) found += slate::find_claps(mono.samples, mono.rate, 0, std::nullopt, 12).size();
        const double fast = secs(t0, Clock::now()) / reps;
        t0 = Clock::now();
        std::size_t found_naive = 0;
        for (int i = 0; i < reps; ++i) found_naive += naive_claps(mono.samples, mono.rate, 12).size();
        const double naive = secs(t0, Clock::now()) / reps;
        fmt::print("find_claps, {} s:   {:8.4f} s; naive {:8.4f} s ({:.1f}x); claps {} / {}\n", wav_s, fast, naive,
                   naive / fast, found / reps, found_naive / reps);
    }
    // At the default sizes the WAVs take about 12 GB, so they go before the clips are made.
    for (const auto& f : files) fs::remove(f);

    // --- Sheets ---
    const fs::path clip = root / "A001C001.mov";
    // 288 frames, of which each fourth is shown, fill the 72 tiles of an 8 by 9 sheet.
    run({ffmpeg->string(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-frames:v",
         "288", "-c:v", "mjpeg", "-q:v", "3", clip.string()});
    std::vector<std::int64_t> numbers;
    const int reps = 3;
    double ours = 0, theirs = 0, sheet_only = 0, ff_tile = 0;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        const auto frames = slate::extract_frames(clip, 0, 288, root / "x", 720);
        std::vector<fs::path> shown;
        numbers.clear();
        // Takes frames 0, 4, up to 284, keeping each path and its number at the same index.
        for (std::size_t i = 0; i < frames.size(); i += 4) {
            shown.push_back(frames[i]);
            numbers.push_back(static_cast<std::int64_t>(i));
        }
        auto t1 = Clock::now();
        slate::contact_sheet(shown, numbers, root / "sheet.jpg", 8, 360);
        auto t2 = Clock::now();
        ours += secs(t0, t2);
        sheet_only += secs(t1, t2);
        // Selects the same 72 frames by number. The tile filter emits a whole sheet as one frame,
        // so a single output frame is enough.
        run({ffmpeg->string(), "-v", "error", "-y", "-i", clip.string(), "-vf",
             "select='not(mod(n\\,4))',scale=360:-1,tile=8x9", "-frames:v", "1", (root / "ff_sheet.jpg").string()});
        auto t3 = Clock::now();
        theirs += secs(t2, t3);
        // The image pattern needs names numbered without gaps, so the shown frames are copied
        // under new ones. This falls between t3 and t4 and is charged to neither side.
        fs::create_directories(root / "t");
        for (std::size_t i = 0; i < shown.size(); ++i)
            fs::copy_file(shown[i], root / "t" / fmt::format("t_{:03d}.jpg", i), fs::copy_options::overwrite_existing);
        auto t4 = Clock::now();
        run({ffmpeg->string(), "-v", "error", "-y", "-i", (root / "t" / "t_%03d.jpg").string(), "-vf",
             "scale=360:-1,tile=8x9", "-frames:v", "1", (root / "ff_tiles.jpg").string()});
        ff_tile += secs(t4, Clock::now());
    }
    // Ours over theirs, so lower is better; the next ratio is turned round, so higher is better.
    fmt::print("72-tile sheet:       extract_frames + contact_sheet {:.3f} s; one ffmpeg {:.3f} s ({:.2f}x)\n",
               ours / reps, theirs / reps, ours / theirs);
    fmt::print("contact_sheet alone: {:.3f} s; ffmpeg tiling the JPEGs {:.3f} s ({:.2f}x faster)\n", sheet_only / reps,
               ff_tile / reps, ff_tile / sheet_only);

    const fs::path longclip = root / "long.mov";
    // 600 s at 24 frames per second make 14,400 frames, of which the strip needs 15.
    run({ffmpeg->string(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24", "-t", "600",
         "-c:v", "mjpeg", "-q:v", "5", longclip.string()});
    auto t0 = Clock::now();
    slate::extract_frames(longclip, 0, 15, root / "head", 720);
    const double with = secs(t0, Clock::now());
    // ffmpeg does not create its output folder, so it is made here, before the clock restarts.
    fs::create_directories(root / "head2");
    t0 = Clock::now();
    // The filter passes frames 0 to 14, but without a frame limit ffmpeg goes on decoding to the
    // end of the clip, and that is the cost measured here.
    run({ffmpeg->string(), "-v", "error", "-y", "-i", "file:" + longclip.string(), "-vf",
         "select='between(n\\,0\\,14)',scale=720:-1", "-vsync", "0", (root / "head2" / "f_%07d.jpg").string()});
    const double without = secs(t0, Clock::now());
    fmt::print("15-frame head strip of 10 min: with -frames:v {:.3f} s; without {:.3f} s\n", with, without);
    // With an error code, a failed cleanup does not throw after the results are printed.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
