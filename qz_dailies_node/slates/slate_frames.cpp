// The picture side of the slate: frames decoded by ffmpeg or art-cmd, images read and written,
// numbered contact sheets drawn with cairo, and the closing of the sticks found by comparing
// consecutive frames on grey arrays.

#include "qz_dailies_node/slates/slate.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/parallel.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"

#include <cairo.h>
#include <fmt/format.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

namespace qz::node::slate {

namespace fs = std::filesystem;
using base::Error;

namespace {

// --- Resampling --------------------------------------------------------------------------------

// For each output position along one axis, the input indices it covers and their weights
// (fractions of a pixel at the edges), so that every output is a true area mean.
struct Tap {
    int first = 0;
    std::vector<double> weights;
};

// Output o covers the input interval [o * scale, (o + 1) * scale). Shrinking 5 to 2 gives scale
// 2.5: output 0 takes inputs 0, 1 and 2 with overlaps 1, 1 and 0.5, normalised to 0.4, 0.4 and
// 0.2. When enlarging, the interval can lie inside one pixel, which is then simply repeated.
std::vector<Tap> area_taps(int in, int out) {
    std::vector<Tap> taps(static_cast<std::size_t>(out));
    const double scale = static_cast<double>(in) / out;
    for (int o = 0; o < out; ++o) {
        const double a = o * scale;
        const double b = std::min<double>(in, (o + 1) * scale);
        const int first = static_cast<int>(std::floor(a));
        // The interval's end is exclusive, so an end falling exactly on a pixel boundary leaves
        // out the next pixel; the cap keeps rounding from reaching past the input.
        const int last = std::min(in - 1, static_cast<int>(std::ceil(b)) - 1);
        Tap& t = taps[static_cast<std::size_t>(o)];
        t.first = first;
        double total = 0.0;
        for (int i = first; i <= last; ++i) {
            const double w = std::min<double>(b, i + 1) - std::max<double>(a, i);
            t.weights.push_back(std::max(0.0, w));
            total += t.weights.back();
        }
        // Rounding could leave no overlap at all; the single full weight on `first` avoids a
        // division by zero below.
        if (total <= 0.0) {
            t.weights.assign(1, 1.0);
            total = 1.0;
        }
        for (double& w : t.weights) w /= total;
    }
    return taps;
}

// Resizes an interleaved plane of `ch` channels of doubles.
std::vector<double> resize_plane(const std::vector<double>& src, int w, int h, int ch, int ow, int oh) {
    const auto tx = area_taps(w, ow);
    const auto ty = area_taps(h, oh);
    std::vector<double> rows(static_cast<std::size_t>(ow) * h * ch, 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < ow; ++x) {
            const Tap& t = tx[static_cast<std::size_t>(x)];
            for (int c = 0; c < ch; ++c) {
                double acc = 0.0;
                for (std::size_t i = 0; i < t.weights.size(); ++i)
                    acc += t.weights[i] * src[(static_cast<std::size_t>(y) * w + t.first + i) * ch + c];
                rows[(static_cast<std::size_t>(y) * ow + x) * ch + c] = acc;
            }
        }
    std::vector<double> out(static_cast<std::size_t>(ow) * oh * ch, 0.0);
    for (int y = 0; y < oh; ++y) {
        const Tap& t = ty[static_cast<std::size_t>(y)];
        for (int x = 0; x < ow; ++x)
            for (int c = 0; c < ch; ++c) {
                double acc = 0.0;
                // Here the taps step over whole rows of the intermediate plane, so the index moves
                // by ow pixels per weight rather than by one.
                for (std::size_t i = 0; i < t.weights.size(); ++i)
                    acc += t.weights[i] * rows[((t.first + i) * ow + x) * ch + c];
                out[(static_cast<std::size_t>(y) * ow + x) * ch + c] = acc;
            }
    }
    return out;
}

// --- Decoders ----------------------------------------------------------------------------------

Image load_jpeg(const fs::path& path, const std::string& bytes, int min_width) {
    tjhandle h = tjInitDecompress();
    if (!h) throw Error(fmt::format("no se pudo abrir la imagen {}", path.string()));
    int w = 0, ht = 0, sub = 0, cs = 0;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (tjDecompressHeader3(h, data, static_cast<unsigned long>(bytes.size()), &w, &ht, &sub, &cs) != 0 || w <= 0 ||
        ht <= 0) {
        const std::string why = tjGetErrorStr2(h);
        tjDestroy(h);
        throw Error(fmt::format("no se pudo leer la imagen {}: {}", path.string(), why));
    }
    Image img{w, ht, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * ht * 3)};
    const int rc =
        tjDecompress2(h, data, static_cast<unsigned long>(bytes.size()), img.rgb.data(), w, 0, ht, TJPF_RGB, 0);
    // The message is copied before tjDestroy because the text belongs to the handle.
    const std::string why = tjGetErrorStr2(h);
    // A non-zero result can be a mere warning, for instance on damaged data that still decodes;
    // the picture is kept then, and only a fatal error throws.
    const bool fatal = rc != 0 && tjGetErrorCode(h) == TJERR_FATAL;
    tjDestroy(h);
    if (fatal) throw Error(fmt::format("no se pudo leer la imagen {}: {}", path.string(), why));
    return img;
}

// Contact sheet tiles are loaded on several threads, so the global handlers are replaced under a
// once flag.
std::once_flag tiff_quiet;

Image load_tiff(const fs::path& path) {
    // libtiff reports through process-wide handlers that print; errors come back as results.
    std::call_once(tiff_quiet, [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
    });
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) throw Error(fmt::format("no se pudo leer la imagen {}", path.string()));
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The product is taken in 64 bits so that it can't wrap. The cap of 2^28 pixels bounds the
    // raster at 1 GiB, at four bytes a pixel, and also guarantees that either side fits the int
    // fields of Image.
    if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h > (1ull << 28)) {
        TIFFClose(tif);
        throw Error(fmt::format("no se pudo leer la imagen {}", path.string()));
    }
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    // Asking for a top-left origin puts the top row first, as Image expects; libtiff's plain RGBA
    // read starts at the bottom. The final 0 lets it carry on past decoding errors instead of
    // stopping at the first.
    const int ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
    TIFFClose(tif);
    if (!ok) throw Error(fmt::format("no se pudo leer la imagen {}", path.string()));
    Image img{static_cast<int>(w), static_cast<int>(h), std::vector<std::uint8_t>(raster.size() * 3)};
    for (std::size_t i = 0; i < raster.size(); ++i) {
        img.rgb[i * 3] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
        img.rgb[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
        img.rgb[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    }
    return img;
}

// Pixels are read as native-endian 32-bit words with red in bits 16 to 23, green in 8 to 15 and
// blue in 0 to 7; the top byte is dropped. The surface stays owned by the caller.
Image from_cairo(cairo_surface_t* s) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s);
    const int h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    for (int y = 0; y < h; ++y) {
        // Rows are found through the stride, in bytes, because cairo may pad them beyond four
        // bytes a pixel.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = row[x];
            std::uint8_t* o = &img.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            o[0] = static_cast<std::uint8_t>(p >> 16);
            o[1] = static_cast<std::uint8_t>(p >> 8);
            o[2] = static_cast<std::uint8_t>(p);
        }
    }
    return img;
}

Image load_png(const fs::path& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    // On failure cairo returns a surface in an error state rather than null, so the status has to
    // be asked for, and that surface still has to be destroyed.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        const std::string why = cairo_status_to_string(cairo_surface_status(s));
        cairo_surface_destroy(s);
        throw Error(fmt::format("no se pudo leer la imagen {}: {}", path.string(), why));
    }
    // For an 8-bit PNG with transparency cairo holds colours already multiplied by alpha, so
    // dropping the alpha leaves the picture as it would look over black.
    Image img = from_cairo(s);
    cairo_surface_destroy(s);
    return img;
}

// --- Grey regions for the motion analyses ------------------------------------------------------

// How many times the strip's noise floor (its lower-quartile frame difference) the sticks' motion
// must reach: the noise of a static ProRes strip peaks at about six times it, a drawn closing at
// ten or more.
constexpr double CLOSING_OVER_NOISE = 8.0;

struct Grey {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y;
};

// The three weights add up to 65536, so pure white comes out as exactly 255 and the result can't
// overflow its byte.
Grey to_grey(const Image& img) {
    Grey g{img.width, img.height, std::vector<std::uint8_t>(static_cast<std::size_t>(img.width) * img.height)};
    for (std::size_t i = 0; i < g.y.size(); ++i) {
        const std::uint8_t* p = &img.rgb[i * 3];
        // Rec. 601 luma in fixed point, rounded.
        g.y[i] = static_cast<std::uint8_t>((p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16);
    }
    return g;
}

// Corners of a region as fractions of the frame's width and height, with x1 and y1 exclusive. They
// may fall outside 0 to 1; region_of fills what lies beyond the frame.
struct Fractions {
    double x0, y0, x1, y1;
};

// One channel of grey levels kept as doubles, row by row, so that the means from resizing aren't
// rounded before frames are compared.
struct Plane {
    int width = 0;
    int height = 0;
    std::vector<double> v;
};

// The region cut out (pixels beyond the frame read as black) and resized to `out_w` wide; none
// when the cut is narrower or shorter than 8 pixels.
std::optional<Plane> region_of(const Grey& g, const Fractions& f, int out_w) {
    // Fractions are truncated to whole pixels: 0.25 to 0.5 of a frame 1920 wide is columns 480 to
    // 959, a cut of 480.
    const int px0 = static_cast<int>(f.x0 * g.width);
    const int py0 = static_cast<int>(f.y0 * g.height);
    const int px1 = static_cast<int>(f.x1 * g.width);
    const int py1 = static_cast<int>(f.y1 * g.height);
    const int w = px1 - px0;
    const int h = py1 - py0;
    if (w < 8 || h < 8) return std::nullopt;
    std::vector<double> cut(static_cast<std::size_t>(w) * h, 0.0);
    for (int y = 0; y < h; ++y) {
        const int sy = py0 + y;
        if (sy < 0 || sy >= g.height) continue;
        for (int x = 0; x < w; ++x) {
            const int sx = px0 + x;
            if (sx < 0 || sx >= g.width) continue;
            cut[static_cast<std::size_t>(y) * w + x] = g.y[static_cast<std::size_t>(sy) * g.width + sx];
        }
    }
    // The height follows the cut's proportions, with a floor of 8 rows: a cut of 480 by 240 at
    // out_w 160 becomes 160 by 80. Cuts narrower than out_w are enlarged, so the plane is out_w
    // wide either way.
    const int oh = std::max(8, static_cast<int>(static_cast<double>(out_w) * h / w));
    return Plane{out_w, oh, resize_plane(cut, w, h, 1, out_w, oh)};
}

// The result is in grey levels per pixel, 0 to 255 for planes cut by region_of. `b` must hold at
// least as many values as `a`; regions_of sees to it by refusing planes of unequal size.
double mean_abs_diff(const Plane& a, const Plane& b) {
    double acc = 0.0;
    for (std::size_t i = 0; i < a.v.size(); ++i) acc += std::fabs(a.v[i] - b.v[i]);
    return a.v.empty() ? 0.0 : acc / static_cast<double>(a.v.size());
}

// Serves as a measure of contrast: a flat region gives 0, one with writing or edges gives more.
double stddev(const Plane& p) {
    if (p.v.empty()) return 0.0;
    const double mean = std::accumulate(p.v.begin(), p.v.end(), 0.0) / static_cast<double>(p.v.size());
    double acc = 0.0;
    for (double x : p.v) acc += (x - mean) * (x - mean);
    return std::sqrt(acc / static_cast<double>(p.v.size()));
}

// The element a quarter of the way up the sorted values: the strip's stillness, even when the
// sticks' swing fills up to three quarters of the window.
double lower_quartile(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // With 6 values this is index 1, the second smallest; with 3 it is index 0, the minimum.
    return v[v.size() / 4];
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The top band and the board of every frame; none when a region is too small in some frame or
// the frames differ in size.
struct Regions {
    std::vector<Plane> band;
    // Left empty when regions_of is called without the board.
    std::vector<Plane> board;
};

// Frames are loaded one at a time and only the small planes are kept, so memory stays modest for
// long windows. An unreadable frame throws from load_image instead of giving none.
std::optional<Regions> regions_of(const std::vector<fs::path>& frames, const Box& box, bool with_board) {
    const double bh = box[3] - box[1];
    // For a box of 0.2, 0.4, 0.6, 0.8 (left, top, right, bottom) the band spans 0.15 to 0.65
    // across and 0.34 to 0.58 down, so it reaches a little above and beside the box. The board is
    // the rest, 0.58 to 0.8 down, at the box's own width.
    const Fractions band{std::max(0.0, box[0] - 0.05), std::max(0.0, box[1] - 0.15 * bh), std::min(1.0, box[2] + 0.05),
                         std::min(1.0, box[1] + 0.45 * bh)};
    const Fractions board{box[0], box[1] + 0.45 * bh, box[2], box[3]};
    Regions r;
    for (const auto& f : frames) {
        const Grey g = to_grey(load_image(f));
        auto b = region_of(g, band, 160);
        if (!b) return std::nullopt;
        // The sizes compared are those after scaling, so frames of another resolution but the same
        // proportions can pass. What matters is that mean_abs_diff gets planes of equal length.
        if (!r.band.empty() && (b->width != r.band[0].width || b->height != r.band[0].height)) return std::nullopt;
        r.band.push_back(std::move(*b));
        if (with_board) {
            auto d = region_of(g, board, 120);
            if (!d) return std::nullopt;
            if (!r.board.empty() && (d->width != r.board[0].width || d->height != r.board[0].height))
                return std::nullopt;
            r.board.push_back(std::move(*d));
        }
    }
    return r;
}

// Entry i is the change from frame i to frame i + 1, so n frames give n - 1 entries. The closing
// searches rely on this: when entry j is quiet, frame j is the first still one.
std::vector<double> motions(const std::vector<Plane>& planes) {
    std::vector<double> m;
    for (std::size_t i = 0; i + 1 < planes.size(); ++i) m.push_back(mean_abs_diff(planes[i + 1], planes[i]));
    return m;
}

// Tells how many times the quiet threshold the peak reaches, for instance 6 over 1.2 gives 5; the
// tiny addend keeps the division finite for a zero threshold.
double strength_of(double peak, double quiet) {
    return peak / (quiet + 0.000001);
}

// Picks regular files named f_… with the given ending, case-sensitively. A folder that can't be
// opened gives an empty list instead of an exception.
std::vector<fs::path> images_in(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("f_", 0) == 0 && name.size() > ext.size() &&
            name.compare(name.size() - ext.size(), ext.size(), ext) == 0 && e.is_regular_file())
            out.push_back(e.path());
    }
    // Directory order is arbitrary. The numbers in the names are padded to seven digits, so
    // sorting by name is sorting by frame.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return out;
}

// Changes ASCII letters alone, whatever the locale, and leaves the bytes of UTF-8 characters as
// they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// --- Images ------------------------------------------------------------------------------------

Image load_image(const fs::path& path, int min_width) {
    const std::string bytes = base::read_file(path);
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xD8)
        return load_jpeg(path, bytes, min_width);
    if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return load_png(path);
    // The two byte orders of TIFF. The signatures contain a zero byte, so the strings need an
    // explicit length or they would be cut short at it.
    if (bytes.size() >= 4 &&
        (bytes.compare(0, 4, std::string("II*\0", 4)) == 0 || bytes.compare(0, 4, std::string("MM\0*", 4)) == 0))
        return load_tiff(path);
    throw Error(fmt::format("no se pudo leer la imagen {}: formato desconocido", path.string()));
}

void save_jpeg(const Image& image, const fs::path& path, int quality) {
    tjhandle h = tjInitCompress();
    if (!h) throw Error(fmt::format("no se pudo escribir {}", path.string()));
    // A null buffer makes turbojpeg allocate the output itself, so every way out below has to
    // release it with tjFree, including a failed write.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc =
        tjCompress2(h, image.rgb.data(), image.width, 0, image.height, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
    const std::string why = tjGetErrorStr2(h);
    tjDestroy(h);
    if (rc != 0) {
        tjFree(out);
        throw Error(fmt::format("no se pudo escribir {}: {}", path.string(), why));
    }
    try {
        base::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(out), size));
    } catch (...) {
        tjFree(out);
        throw;
    }
    tjFree(out);
}

Image resize_image(const Image& image, int width, int height) {
    std::vector<double> src(image.rgb.begin(), image.rgb.end());
    const auto v = resize_plane(src, image.width, image.height, 3, width, height);
    Image out{width, height, std::vector<std::uint8_t>(v.size())};
    // Values are rounded to the nearest level and clamped before the cast, which would otherwise
    // truncate.
    for (std::size_t i = 0; i < v.size(); ++i)
        out.rgb[i] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(v[i]), 0.0, 255.0));
    return out;
}

// Adds a quarter of the box's size on each side, within the frame: 0.25 to 0.75 across an image
// 1600 wide becomes 0.125 to 0.875, columns 200 to 1399.
Image crop_widened(const Image& image, const std::optional<Box>& box) {
    if (!box) return image;
    const auto& b = *box;
    const double bw = b[2] - b[0];
    const double bh = b[3] - b[1];
    const double fx0 = std::clamp(b[0] - bw / 4, 0.0, 1.0);
    const double fy0 = std::clamp(b[1] - bh / 4, 0.0, 1.0);
    const double fx1 = std::clamp(b[2] + bw / 4, 0.0, 1.0);
    const double fy1 = std::clamp(b[3] + bh / 4, 0.0, 1.0);
    const int x0 = static_cast<int>(fx0 * image.width);
    const int y0 = static_cast<int>(fy0 * image.height);
    const int x1 = static_cast<int>(fx1 * image.width);
    const int y1 = static_cast<int>(fy1 * image.height);
    // A cut of 16 pixels or fewer in either direction, or an inverted box, yields the whole
    // picture, so callers get a usable image in any case.
    if (x1 - x0 <= 16 || y1 - y0 <= 16) return image;
    Image out{x1 - x0, y1 - y0, {}};
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(&out.rgb[static_cast<std::size_t>(y) * out.width * 3],
                    &image.rgb[(static_cast<std::size_t>(y0 + y) * image.width + x0) * 3],
                    static_cast<std::size_t>(out.width) * 3);
    return out;
}

// --- Extraction --------------------------------------------------------------------------------

std::optional<fs::path> art_cmd_path() {
    if (auto p = base::find_program("art-cmd")) return p;
    const fs::path home = base::expand_user("~/QZ_node/tools/art-cmd/bin/art-cmd");
    std::error_code ec;
    // The error_code overload makes an inaccessible path count as not found instead of throwing.
    if (fs::is_regular_file(home, ec)) return home;
    return std::nullopt;
}

// Empties out_dir of earlier images, runs one tool for the window and lists what it wrote. Only a
// timeout of the tool throws; otherwise the list may be shorter than count, or empty, so callers
// must check its size before pairing it with frame numbers.
std::vector<fs::path> extract_frames(const fs::path& clip_path, std::int64_t start, std::int64_t count,
                                     const fs::path& out_dir, int width, std::chrono::milliseconds timeout) {
    std::error_code ec;
    const auto kind = fs::status(clip_path, ec);
    // Directories, pipes and devices are refused here, while a path that doesn't exist passes on
    // to the tool.
    if (fs::exists(kind) && !fs::is_regular_file(kind))
        throw Error(i18n::tr("{path}: no es un archivo regular", "{path}: not a regular file",
                             {{"path", base::shown_outside(clip_path.string())}}));
    const fs::path dir = fs::absolute(out_dir);
    fs::create_directories(dir);
    // Image i is frame start + i only when the folder holds this run's images alone.
    for (const auto& stale : images_in(dir, ".jpg")) fs::remove(stale);
    for (const auto& stale : images_in(dir, ".tif")) fs::remove(stale);

    // A negative start is moved to 0 without shortening the count: start -5 with count 10 asks for
    // frames 0 to 9, so numbering has to begin at 0 too.
    const std::int64_t s = std::max<std::int64_t>(0, start);
    const std::string ext = lower(clip_path.extension().string());
    const fs::path clip = fs::absolute(clip_path);
    const bool arri = ext == ".mxf" || ext == ".ari" || ext == ".arx";
    std::vector<std::string> argv;
    if (arri) {
        const auto tool = art_cmd_path();
        if (!tool) throw Error("art-cmd no está instalado (ARRI Reference Tool CMD)");
        argv = {tool->string(),   "process",
                "--input",        clip.string(),
                "--output",       (dir / "f_%07d.tif").string(),
                "--start",        std::to_string(s),
                "--duration",     std::to_string(count),
                "--output-width", std::to_string(width),
                "--embedded-look"};
    } else {
        const auto tool = base::find_program("ffmpeg");
        if (!tool) throw Error("ffmpeg no está disponible para extraer cuadros");
        // An empty window ends here, after the old images have been removed, so the folder agrees
        // with the empty list returned.
        if (count <= 0) return {};
        std::string pattern;
        for (char c : dir.string()) {
            // ffmpeg reads a percent sign in the output name as the start of a number format, so
            // those in the folder's own path are doubled.
            if (c == '%') pattern += '%';
            pattern += c;
        }
        pattern += "/f_%07d.jpg";
        // "file:" keeps a clip named like a protocol ("concat:…") a plain file; -frames:v stops
        // the decode at the window's end instead of the clip's.
        argv = {tool->string(), "-v",
                "error",        "-y",
                "-i",           "file:" + clip.string(),
                "-vf",          fmt::format("select='between(n\\,{}\\,{})',scale={}:-1", s, s + count - 1, width),
                "-vsync",       "0",
                "-frames:v",    std::to_string(count),
                pattern};
    }
    const auto r = base::run_process(argv, {.timeout = timeout});
    if (r.timed_out)
        throw Error(fmt::format("{} no terminó en {} s", arri ? "art-cmd" : "ffmpeg",
                                std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    return images_in(dir, arri ? ".tif" : ".jpg");
}

// --- Contact sheets ----------------------------------------------------------------------------

fs::path contact_sheet(const std::vector<fs::path>& frames, const std::vector<std::int64_t>& numbers,
                       const fs::path& out_path, int cols, int tile_w, const std::optional<Box>& crop) {
    cols = std::max(1, cols);
    tile_w = std::max(1, tile_w);
    // Frames and numbers are paired by position; surplus entries in the longer list are ignored.
    const std::size_t n = std::min(frames.size(), numbers.size());
    std::vector<Image> tiles(n);
    const std::vector<std::int64_t> labels(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(n));
    // Tiles are decoded and scaled on a few threads; the first failure is rethrown.
    base::parallel_for(n, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4), [&](std::size_t i) {
        const Image img = crop_widened(load_image(frames[i], crop ? 0 : tile_w), crop);
        // Keeps the proportions: 1920 by 1080 at tile_w 480 gives 270. The product is taken in 64
        // bits, and a very flat picture still gets one row.
        const int th = std::max(1, static_cast<int>(static_cast<std::int64_t>(img.height) * tile_w / img.width));
        // Each task writes only its own slot of a vector sized beforehand, so no lock is needed.
        tiles[i] = resize_image(img, tile_w, th);
    });
    if (tiles.empty()) throw Error("sin cuadros para la hoja");
    int tallest = 0;
    for (const auto& t : tiles) tallest = std::max(tallest, t.height);
    // Rounds up, so that a partly filled last row counts: 7 tiles in 3 columns need 3 rows.
    const int rows = static_cast<int>((tiles.size() + cols - 1) / cols);
    const int sw = cols * tile_w;
    const int sh = rows * tallest;

    cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sw, sh);
    if (cairo_surface_status(sheet) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(sheet);
        throw Error("no se pudo crear la hoja");
    }
    unsigned char* data = cairo_image_surface_get_data(sheet);
    const int stride = cairo_image_surface_get_stride(sheet);
    // Black remains wherever no tile is copied: below tiles shorter than the tallest and in the
    // unused cells of the last row.
    std::memset(data, 0, static_cast<std::size_t>(stride) * sh);
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        // Tiles run left to right, then down: with 3 columns, tile 4 lands in the second column of
        // the second row.
        const int ox = static_cast<int>(k % cols) * tile_w;
        const int oy = static_cast<int>(k / cols) * tallest;
        const Image& t = tiles[k];
        for (int y = 0; y < t.height; ++y) {
            // The stride counts bytes and ox counts pixels, hence the offset is added after the
            // cast to 32-bit words.
            auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(oy + y) * stride) + ox;
            for (int x = 0; x < t.width; ++x) {
                const std::uint8_t* p = &t.rgb[(static_cast<std::size_t>(y) * t.width + x) * 3];
                row[x] = (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
            }
        }
    }
    // The pixels were written behind cairo's back; it must be told before it draws the labels on
    // them.
    cairo_surface_mark_dirty(sheet);

    cairo_t* cr = cairo_create(sheet);
    // Helvetica where the system has it; cairo's own sans-serif elsewhere.
    std::error_code ec;
    const bool helvetica = fs::exists("/System/Library/Fonts/Helvetica.ttc", ec);
    cairo_select_font_face(cr, helvetica ? "Helvetica" : "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 30);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const int ox = static_cast<int>(k % cols) * tile_w;
        const int oy = static_cast<int>(k / cols) * tallest;
        cairo_save(cr);
        // Clipping to the tile keeps a long number or a tiny tile from spilling over its
        // neighbours; the save and restore around it lift the clip before the next tile.
        cairo_rectangle(cr, ox, oy, tiles[k].width, tiles[k].height);
        cairo_clip(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, ox, oy, 97, 37);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 0);
        cairo_move_to(cr, ox + 4, oy + 2 + fe.ascent);
        cairo_show_text(cr, std::to_string(labels[k]).c_str());
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    const Image out = from_cairo(sheet);
    cairo_surface_destroy(sheet);
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    save_jpeg(out, out_path, 82);
    return out_path;
}

// --- Closing by motion -------------------------------------------------------------------------

Closing closing_in_window(const std::vector<fs::path>& frames, const std::vector<std::int64_t>& numbers,
                          const std::optional<Box>& box) {
    if (frames.size() < 4 || !box || numbers.size() < frames.size()) return {};
    const auto r = regions_of(frames, *box, false);
    if (!r) return {};
    const auto m = motions(r->band);
    const double floor = *std::min_element(m.begin(), m.end());
    const double quiet = 2.0 * floor + 0.4;
    const std::size_t k = static_cast<std::size_t>(std::max_element(m.begin(), m.end()) - m.begin());
    // The peak must stand out from the stillest pair and also reach one grey level, which stops a
    // nearly motionless strip from passing on ratio alone.
    if (m[k] < std::max(2.5 * floor, 1.0)) return {};
    // Codec noise moves the band too, and an extraction's first frames differ more while the
    // JPEG quality settles: a closing stands far above the strip's own frame differences.
    if (m[k] < CLOSING_OVER_NOISE * lower_quartile(m)) return {};
    std::size_t j = k + 1;
    while (j < m.size() && m[j] > quiet) ++j;
    // Movement that lasts to the last difference has no resting frame in the window, so no closing
    // is reported.
    if (j >= frames.size() - 1) return {};
    return {numbers[j], strength_of(m[k], quiet)};
}

// Answers with the first movement that passes every test, not the strongest. Medians set the
// baselines, so they describe the window's usual motion as long as the swing takes up less than
// half of it.
Closing closing_by_motion(const std::vector<fs::path>& frames, const std::vector<std::int64_t>& numbers,
                          const std::optional<Box>& box) {
    if (frames.size() < 6 || !box || numbers.size() < frames.size()) return {};
    const auto r = regions_of(frames, *box, true);
    if (!r) return {};
    const auto m = motions(r->band);
    const auto bm = motions(r->board);
    const double base = median(m);
    const double bbase = median(bm);
    const double quiet = 1.5 * base + 0.3;
    const double bquiet = 2.5 * bbase + 0.6;
    // k starts at 1 because it is compared with the entry before, and stops while at least four
    // entries still follow for the swing's end and the rest after it.
    for (std::size_t k = 1; k + 5 <= m.size(); ++k) {
        // The second test skips entries where motion is already falling, so a candidate is at or
        // near the top of its movement.
        if (m[k] < std::max(3.0 * base, 1.0) || m[k] < m[k - 1]) continue;
        std::size_t j = k + 1;
        while (j < m.size() && m[j] > quiet) ++j;
        if (j + 3 > m.size()) continue;
        bool still = true;
        // Three quiet differences in a row, which span four frames, are required of the band and
        // the board alike; a slate still being carried or a moving camera fails here.
        for (std::size_t i = j; i < j + 3; ++i) still = still && m[i] <= quiet && bm[i] <= bquiet;
        if (!still) continue;
        // Board contrast after the closing is compared with that of up to two frames before the
        // peak. From 30 to 28 the ratio is 0.93 and passes; from 30 to 10 it is 0.33, a sign that
        // the picture there has changed, and the search goes on.
        const double ratio = stddev(r->board[j]) / (stddev(r->board[k >= 2 ? k - 2 : 0]) + 0.000001);
        if (ratio < 0.6 || ratio > 1.6) continue;
        return {numbers[j], strength_of(m[k], quiet)};
    }
    return {};
}

// First finds the longest stretch where the board region has high contrast, taken as the slate
// being in place, then looks for the strongest band movement inside it alone. Movement elsewhere
// in the window can't win.
Closing closing_by_presence(const std::vector<fs::path>& frames, const std::vector<std::int64_t>& numbers,
                            const std::optional<Box>& box) {
    if (frames.size() < 8 || !box || numbers.size() < frames.size()) return {};
    const auto r = regions_of(frames, *box, true);
    if (!r) return {};
    std::vector<double> presence;
    for (const auto& b : r->board) presence.push_back(stddev(b));
    const double lo = *std::min_element(presence.begin(), presence.end());
    const double hi = *std::max_element(presence.begin(), presence.end());
    // Without a clear gap between the lowest and highest contrast there is no stretch to single
    // out. With 10 and 40 the highest needed is 17, so it passes, and the cut falls midway at 25.
    if (hi < 1.5 * lo + 2.0) return {};
    const double cut = lo + 0.5 * (hi - lo);
    std::size_t best_start = 0, best_len = 0;
    for (std::size_t i = 0; i < presence.size();) {
        if (presence[i] < cut) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < presence.size() && presence[j] >= cut) ++j;
        // The strict comparison keeps the earliest of equally long stretches.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 8) return {};
    // Three frames are dropped at each end, where the slate coming in or going out would move the
    // band. A stretch of 11 frames from 0 leaves s0 = 3 and s1 = 7, the four differences that the
    // next test demands; shorter ones give nothing.
    const std::size_t s0 = best_start + 3;
    const std::size_t s1 = best_start + best_len - 4;
    if (s1 < s0 + 4) return {};
    const auto all = motions(r->band);
    const std::vector<double> seg(all.begin() + static_cast<std::ptrdiff_t>(s0),
                                  all.begin() + static_cast<std::ptrdiff_t>(s1));
    const double floor = *std::min_element(seg.begin(), seg.end());
    const double quiet = 2.0 * floor + 0.4;
    const std::size_t k = static_cast<std::size_t>(std::max_element(seg.begin(), seg.end()) - seg.begin());
    if (seg[k] < std::max(2.5 * floor, 1.0)) return {};
    std::size_t j = k + 1;
    while (j < seg.size() && seg[j] > quiet) ++j;
    // Positions in seg are relative to s0, hence the sum. If the motion never quiets, j equals the
    // segment's length and the answer is frame s1, the last one kept, where closing_in_window
    // would report none.
    return {numbers[s0 + j], strength_of(seg[k], quiet)};
}

}  // namespace qz::node::slate
