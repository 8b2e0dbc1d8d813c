/*
 * Builds the day's camera report and writes it as a landscape A4 PDF. The entry point sorts the
 * clip records, derives the day's values, turns each section into rows of styled cells and passes
 * them to a page writer that tracks a vertical cursor. Paragraphs are one-cell tables, so text
 * passes through one route: cells are laid out by Pango or taken from a cache, measured in whole
 * lines, split over pages and drawn with cairo. Cursor, page number and blank flag are shared by
 * these steps, so sections must be issued in reading order. The PDF collects in memory and reaches
 * the disk after the surface is finished.
 */
#include "qz_dailies_node/analysis/camera_report_pdf.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <set>

namespace qz::node::camera_report_pdf {

namespace fs = std::filesystem;
using arri_meta::ClipMeta;
using arri_meta::field_text;
using arri_meta::timecode_of;
using base::Error;
using base::ValueError;

namespace {

// Points per centimetre, since cairo's PDF surface measures in points (72 to the inch). The page
// is therefore about 841.9 by 595.3 points, and 18 cm, about 510.2 points, lie between the top and
// bottom margins.
constexpr double CM = 72.0 / 2.54;
constexpr double PAGE_W = 29.7 * CM;
constexpr double PAGE_H = 21.0 * CM;
constexpr double MARGIN_X = 1.5 * CM;
constexpr double MARGIN_TOP = 1.4 * CM;
constexpr double MARGIN_BOTTOM = 1.6 * CM;
// The 3 cm are both side margins, twice MARGIN_X; changing one needs the other changed too. It
// comes to 26.7 cm, about 756.9 points.
constexpr double CONTENT_W = PAGE_W - 3.0 * CM;
// Liberation has Helvetica's and Courier's metrics; DejaVu where it is missing.
constexpr const char* SANS = "Liberation Sans,DejaVu Sans";
constexpr const char* MONO = "Liberation Mono,DejaVu Sans Mono";

// Channels run from 0 to 1, as cairo takes them; lay() scales them to Pango's 16-bit range. For
// example 0xEEECD9 splits into 238, 236 and 217, giving about 0.933, 0.925 and 0.851.
struct Rgb {
    double r, g, b;
};
constexpr Rgb rgb(unsigned v) {
    return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
}
constexpr Rgb INK = rgb(0x000000);
constexpr Rgb MUTED = rgb(0x4A5258);
constexpr Rgb HEAD_BG = rgb(0xEEECD9);
constexpr Rgb HEAD_LINE = rgb(0x1A1C1E);
constexpr Rgb RULE = rgb(0xD4CFC0);
constexpr Rgb GROUP_BG = rgb(0xF6F4EA);
constexpr Rgb META_RULE = rgb(0xE4E0D0);

// A stretch of text in one font variant. A cell joins its runs without a separator, so a needed
// space must be part of a run's text.
struct Run {
    std::string text;
    bool mono = false;
    bool bold = false;
};
using Cell = std::vector<Run>;

Cell plain_cell(std::string text, bool mono = false, bool bold = false) {
    return {Run{std::move(text), mono, bold}};
}

// Size and leading are in points. Leading is the fixed height of a line's slot whatever font Pango
// picks, which lets row heights be computed as lines times leading.
struct TextStyle {
    double size;
    double leading;
    Rgb color = INK;
};

// A rule_width of 0 draws no rule, and an unset background leaves the paper bare. The pads are
// applied again to each part of a row split over pages, so the page fitting has to count them
// every time.
struct RowStyle {
    std::optional<Rgb> background;
    double rule_width = 0;
    Rgb rule_color = RULE;
    double pad_top = 0;
    double pad_bottom = 0;
};

// May hold fewer cells than the table has columns: lay_row() fills the rest with empty cells, as
// for a group row that has just its name.
struct Row {
    std::vector<Cell> cells;
    RowStyle style;
    //! Goes to the next page with the row after it rather than end a page alone (a group row).
    bool keep_with_next = false;
};

struct TableShape {
    std::vector<double> widths;  //!< points
    TextStyle text;
    double pad_x = 3;
};

// Camera text goes to Pango as plain text (never markup); Pango takes valid UTF-8 without NUL.
std::string pango_text(std::string_view text) {
    std::string clean = base::sanitize_utf8(text);
    std::string out;
    out.reserve(clean.size());
    for (const char c : clean) {
        // NUL is itself valid UTF-8, so it needs its own step after sanitizing; it becomes U+FFFD,
        // the replacement character, so the text after it is kept.
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

using LayoutPtr = std::unique_ptr<PangoLayout, void (*)(gpointer)>;

// One cell laid out: its lines, each placed in a slot of the table's leading.
struct Laid {
    LayoutPtr layout{nullptr, g_object_unref};
    std::vector<PangoLayoutLine*> lines;  // owned by the layout
    std::vector<double> baselines;        // within a slot
    // An empty cell counts as one line, so a row of empty cells keeps its height and the splitting
    // loop in table() can finish it.
    std::size_t line_count() const { return lines.empty() ? 1 : lines.size(); }
};
using LaidRef = std::shared_ptr<const Laid>;

// Cairo's stream callback: closure is the Document's bytes_, which must stay at the same address
// while the surface lives.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Owns the cairo and Pango objects of one PDF and the position on the current page. Copying is
// deleted because the surface holds a pointer to bytes_ and the raw handles are released once, in
// the destructor.
class Document {
public:
    Document(const std::string& title, const std::string& author, std::string footer_left)
        : footer_left_(std::move(footer_left)) {
        surface_ = cairo_pdf_surface_create_for_stream(append_bytes, &bytes_, PAGE_W, PAGE_H);
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, pango_text(title).c_str());
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_AUTHOR, pango_text(author).c_str());
        cr_ = cairo_create(surface_);
        fontmap_ = pango_cairo_font_map_new();
        context_ = pango_font_map_create_context(fontmap_);
        cairo_font_options_t* options = cairo_font_options_create();
        // Hinting of shapes and metrics is turned off so that glyph widths scale evenly instead of
        // snapping to a pixel grid, which a PDF does not have.
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(context_, options);
        cairo_font_options_destroy(options);
        pango_cairo_update_context(cr_, context_);
        // Must come last: the footer it draws is laid out with context_ and painted through cr_,
        // so both have to be ready.
        begin_page();
    }
    // Runs before the members are destroyed, so bytes_ still exists if destroying an unfinished
    // surface writes to it. Layouts in cache_ hold their own reference to the context and are
    // released after this body.
    ~Document() {
        if (context_) g_object_unref(context_);
        if (fontmap_) g_object_unref(fontmap_);
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    //! The finished PDF's bytes.
    std::string finish() {
        // Finishing flushes what cairo still holds through append_bytes, so bytes_ is complete
        // only after this call. The status is read afterwards to catch errors from that last
        // writing too. The bytes are moved out, so this is called once, after all drawing.
        cairo_surface_finish(surface_);
        const cairo_status_t status = cairo_surface_status(surface_);
        if (status != CAIRO_STATUS_SUCCESS)
            throw Error(fmt::format("no se pudo generar el PDF: {}", cairo_status_to_string(status)));
        return std::move(bytes_);
    }

    // Stops at the bottom margin, so room() does not turn negative through spacing. The blank flag
    // stays as it was: a page with spacing alone still counts as blank.
    void space(double points) { y_ = std::min(y_ + points, PAGE_H - MARGIN_BOTTOM); }

    void page_break() {
        // A page holding just its footer is reused, so asking for a break twice in a row adds no
        // empty page.
        if (!blank_) new_page();
    }

    //! Starts a new page unless `points` still fit on this one.
    void keep(double points) {
        if (!blank_ && points > room()) new_page();
    }

    void paragraph(const Cell& cell, const TextStyle& style) {
        // Zero padding lets the text start exactly at the margin. Going through table() gives a
        // long paragraph the same line-by-line continuation as a row.
        table({.widths = {CONTENT_W}, .text = style, .pad_x = 0}, nullptr, {Row{{cell}, {}}});
    }

    //! Rows in columns, the header (when given) drawn again on every page the table reaches. A
    //! row that does not fit goes to the next page; one taller than a whole page continues
    //! there line by line.
    void table(const TableShape& shape, const Row* header, const std::vector<Row>& rows) {
        double width = 0;
        for (const double w : shape.widths) width += w;
        std::vector<LaidRef> head;
        double head_h = 0;
        if (header) {
            head = lay_row(shape, *header);
            head_h = height(shape, *header, head);
        }
        const auto draw_header = [&] {
            if (header) draw(shape, width, header->style, head, std::vector<std::size_t>(head.size(), 0), SIZE_MAX);
        };
        double first_h = 0;
        std::vector<LaidRef> first;
        // The first row is measured before anything is drawn so that the header moves to the next
        // page with it rather than ending a page alone. With no rows first_h stays 0 and just the
        // header is drawn.
        if (!rows.empty()) {
            first = lay_row(shape, rows.front());
            first_h = height(shape, rows.front(), first);
        }
        if (head_h + first_h > room()) page_break();
        draw_header();
        // True while nothing but the header, or rows kept with the next one, stands above the
        // current row. It starts true even in mid-page because the check above has already placed
        // the first row; without it, a row taller than a page would leave behind a page with only
        // a header.
        bool fresh = true;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            std::vector<LaidRef> laid = r == 0 ? std::move(first) : lay_row(shape, row);
            const double h = height(shape, row, laid);
            double need = h;
            if (row.keep_with_next && r + 1 < rows.size()) {
                // The next row goes to a new page when it does not fit under this one; this row goes with it.
                need += height(shape, rows[r + 1], lay_row(shape, rows[r + 1]));
            }
            if (need > room() && !fresh) {
                new_page();
                draw_header();
                fresh = true;
            }
            // A row kept with the next one at the top of a page leaves the page fresh for it, so
            // a next row taller than the page continues from here instead of moving once more.
            fresh = fresh && row.keep_with_next;
            // For each cell, the index of its first line not yet drawn. Cells advance together,
            // and one that runs out early stays blank while the longer ones continue.
            std::vector<std::size_t> next(laid.size(), 0);
            const double pads = row.style.pad_top + row.style.pad_bottom;
            while (true) {
                // Whole lines that fit after the pads. With 510.2 points free, pads of 5 and a
                // leading of 9.2, that is 505.2 / 9.2 = 54.9, so 54 lines. The 1e-9 keeps a row
                // that fits exactly from losing a line to floating-point rounding.
                const double fit = std::floor((room() - pads) / shape.text.leading + 1e-9);
                // At least one line is drawn per pass even when none fits, otherwise next would
                // not advance and the loop would add pages forever.
                const std::size_t lines = fit < 1 ? 1 : static_cast<std::size_t>(fit);
                draw(shape, width, row.style, laid, next, lines);
                bool done = true;
                for (std::size_t i = 0; i < laid.size(); ++i) {
                    next[i] = std::min(laid[i]->line_count(), next[i] + lines);
                    done = done && next[i] >= laid[i]->line_count();
                }
                if (done) break;
                new_page();
                draw_header();
            }
        }
    }

    //! Width of a single line of text in the style.
    double text_width(const std::string& text, double size) {
        // A negative width turns wrapping off, so the measured extent is the text's natural width.
        // Empty text has no layout and measures 0.
        Laid l = lay(plain_cell(text), {size, size * 1.2}, -1);
        if (!l.layout) return 0;
        PangoRectangle logical;
        pango_layout_get_extents(l.layout.get(), nullptr, &logical);
        return static_cast<double>(logical.width) / PANGO_SCALE;
    }

private:
    double room() const { return PAGE_H - MARGIN_BOTTOM - y_; }

    void new_page() {
        // The finished page must be emitted before begin_page(), which draws the next footer at
        // once.
        cairo_show_page(cr_);
        begin_page();
    }

    void begin_page() {
        ++page_;
        y_ = MARGIN_TOP;
        // The footer is drawn through show_line(), which touches neither the cursor nor this flag,
        // so a page with only a footer remains blank to page_break() and keep().
        blank_ = true;
        const double baseline = PAGE_H - 1.1 * CM;
        const std::string right = fmt::format("Página {}", page_);
        show_line(footer_left_, MARGIN_X, baseline, 7.5, MUTED);
        // Right-aligned by measuring the text first and starting that far left of the margin. The
        // baseline, 1.1 cm above the page edge, lies inside the 1.6 cm bottom margin, below where
        // rows end.
        show_line(right, PAGE_W - MARGIN_X - text_width(right, 7.5), baseline, 7.5, MUTED);
    }

    void show_line(const std::string& text, double x, double baseline, double size, Rgb color) {
        Laid l = lay(plain_cell(text), {size, size * 1.2, color}, -1);
        // Draws the first line only, so a line break in the footer text hides what follows it.
        if (l.lines.empty()) return;
        cairo_move_to(cr_, x, baseline);
        pango_cairo_show_layout_line(cr_, l.lines.front());
    }

    PangoFontDescription* font(double size) {
        PangoFontDescription* desc = pango_font_description_from_string(SANS);
        // An absolute size is in device units, here points, and skips Pango's scaling by font
        // resolution. Pango counts in 1/PANGO_SCALE units, so 7.5 points becomes 7680.
        pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
        return desc;
    }

    // width < 0: one line, no wrapping.
    Laid lay(const Cell& cell, const TextStyle& style, double width) {
        Laid out;
        std::string text;
        PangoAttrList* attrs = pango_attr_list_new();
        for (const auto& run : cell) {
            // Pango attribute ranges are byte offsets into the final text, so they are taken
            // around the append of the cleaned run; offsets from the raw text would drift wherever
            // cleaning changes its length.
            const auto start = static_cast<guint>(text.size());
            text += pango_text(run.text);
            const auto end = static_cast<guint>(text.size());
            if (start == end) continue;
            if (run.mono) {
                PangoAttribute* a = pango_attr_family_new(MONO);
                a->start_index = start;
                a->end_index = end;
                // The list takes ownership of the attribute, so it is not freed here.
                pango_attr_list_insert(attrs, a);
            }
            if (run.bold) {
                PangoAttribute* a = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
                a->start_index = start;
                a->end_index = end;
                pango_attr_list_insert(attrs, a);
            }
        }
        // Colour by attribute too, over the whole text: camera text is never parsed as markup.
        const auto channel = [](double v) { return static_cast<guint16>(std::lround(v * 65535.0)); };
        pango_attr_list_insert(
            attrs, pango_attr_foreground_new(channel(style.color.r), channel(style.color.g), channel(style.color.b)));
        // No layout is made for empty text, so callers must expect a null layout and no lines. The
        // attribute list is released here because no layout takes a reference to it.
        if (text.empty()) {
            pango_attr_list_unref(attrs);
            return out;
        }
        out.layout.reset(pango_layout_new(context_));
        PangoLayout* layout = out.layout.get();
        PangoFontDescription* desc = font(style.size);
        pango_layout_set_font_description(layout, desc);
        pango_font_description_free(desc);
        if (width >= 0) {
            // At least one point, so a very narrow column still wraps. PANGO_WRAP_WORD_CHAR breaks
            // inside a word when it is too long for the line, as clip names can be.
            pango_layout_set_width(layout, static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        }
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        pango_layout_set_attributes(layout, attrs);
        // The layout holds its own reference by now, so this drops just the local one.
        pango_attr_list_unref(attrs);
        for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
            auto* line = static_cast<PangoLayoutLine*>(l->data);
            PangoRectangle logical;
            pango_layout_line_get_extents(line, nullptr, &logical);
            // Pango gives the logical rectangle relative to the baseline with y pointing down, so
            // its top is negative and the ascent is its negation.
            const double ascent = -static_cast<double>(logical.y) / PANGO_SCALE;
            const double h = static_cast<double>(logical.height) / PANGO_SCALE;
            out.lines.push_back(line);
            // Centres the line in its slot: with leading 9.2, height 8.8 and ascent 7, the
            // baseline is 0.2 + 7 = 7.2 below the slot's top. A fallback font taller than the
            // leading gives a negative share and overlaps neighbouring slots a little instead of
            // changing the row height.
            out.baselines.push_back((style.leading - h) / 2 + ascent);
        }
        return out;
    }

    // Days repeat most values from clip to clip (models, lenses, the same EI), so a text laid out
    // once at a size and width is drawn again from the same layout.
    LaidRef cached(const Cell& cell, const TextStyle& style, double width) {
        static const LaidRef empty = std::make_shared<const Laid>();
        if (cell.empty() || (cell.size() == 1 && cell.front().text.empty())) return empty;
        // The key must hold whatever shapes the result: size and width set the glyphs and breaks,
        // leading sets the baselines, and colour is baked in as an attribute. A new style property
        // that lay() uses has to be added here, or cells would share the wrong layout.
        std::string key = fmt::format("{}|{}|{}|{}|{}|{}", style.size, style.leading, width, style.color.r,
                                      style.color.g, style.color.b);
        for (const auto& run : cell) {
            key += run.mono ? "\x01" : "\x02";
            key += run.bold ? "\x01" : "\x02";
            key += run.text;
            key += '\0';
        }
        if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
        // Bounds memory by dropping the whole cache. Rows being drawn are unaffected, since they
        // hold shared references to their layouts.
        if (cache_.size() >= CACHE_LIMIT) cache_.clear();
        auto laid = std::make_shared<const Laid>(lay(cell, style, width));
        cache_.emplace(std::move(key), laid);
        return laid;
    }

    std::vector<LaidRef> lay_row(const TableShape& shape, const Row& row) {
        std::vector<LaidRef> out;
        out.reserve(shape.widths.size());
        for (std::size_t i = 0; i < shape.widths.size(); ++i) {
            static const Cell empty;
            const Cell& cell = i < row.cells.size() ? row.cells[i] : empty;
            // The padding is taken off both sides, so the text wraps inside the column while
            // draw() still advances by the full column width.
            out.push_back(cached(cell, shape.text, shape.widths[i] - 2 * shape.pad_x));
        }
        return out;
    }

    static double height(const TableShape& shape, const Row& row, const std::vector<LaidRef>& laid) {
        std::size_t lines = 1;
        // The tallest cell decides the row's height, with a minimum of one line.
        for (const auto& l : laid) lines = std::max(lines, l->line_count());
        return row.style.pad_top + static_cast<double>(lines) * shape.text.leading + row.style.pad_bottom;
    }

    // Draws at most `count` lines of every cell from its line `from[i]`, as one band of the row.
    void draw(const TableShape& shape, double width, const RowStyle& style, const std::vector<LaidRef>& laid,
              const std::vector<std::size_t>& from, std::size_t count) {
        std::size_t band = 1;
        for (std::size_t i = 0; i < laid.size(); ++i) {
            const std::size_t left = laid[i]->line_count() > from[i] ? laid[i]->line_count() - from[i] : 0;
            band = std::max(band, std::min(left, count));
        }
        const double h = style.pad_top + static_cast<double>(band) * shape.text.leading + style.pad_bottom;
        // The background is painted first so the text lies over it, and it spans the full table
        // width even when the row has few cells.
        if (style.background) {
            cairo_set_source_rgb(cr_, style.background->r, style.background->g, style.background->b);
            cairo_rectangle(cr_, MARGIN_X, y_, width, h);
            cairo_fill(cr_);
        }
        double x = MARGIN_X;
        for (std::size_t i = 0; i < laid.size(); ++i) {
            const Laid& l = *laid[i];
            // Bounded by band rather than count: the header passes SIZE_MAX as count, and adding
            // that to a nonzero start would wrap around.
            for (std::size_t j = from[i]; j < l.lines.size() && j < from[i] + band; ++j) {
                cairo_move_to(
                    cr_, x + shape.pad_x,
                    y_ + style.pad_top + static_cast<double>(j - from[i]) * shape.text.leading + l.baselines[j]);
                pango_cairo_show_layout_line(cr_, l.lines[j]);
            }
            x += shape.widths[i];
        }
        if (style.rule_width > 0) {
            cairo_set_source_rgb(cr_, style.rule_color.r, style.rule_color.g, style.rule_color.b);
            cairo_set_line_width(cr_, style.rule_width);
            cairo_move_to(cr_, MARGIN_X, y_ + h);
            cairo_line_to(cr_, MARGIN_X + width, y_ + h);
            cairo_stroke(cr_);
        }
        // The only place where drawing moves the cursor; the rule lies on the row's lower edge,
        // where the next row begins.
        y_ += h;
        blank_ = false;
    }

    static constexpr std::size_t CACHE_LIMIT = 4096;

    std::string bytes_;
    std::string footer_left_;
    std::unordered_map<std::string, LaidRef> cache_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    PangoFontMap* fontmap_ = nullptr;
    PangoContext* context_ = nullptr;
    double y_ = MARGIN_TOP;
    int page_ = 0;
    bool blank_ = true;
};

std::string common_of(const std::vector<const ClipMeta*>& clips, std::string_view field) {
    // A name that is not a field is refused even over no clips.
    if (clips.empty()) (void)field_text(ClipMeta{}, field);
    // A set both removes duplicates and sorts, so the text does not depend on the order of the
    // clips.
    std::set<std::string> values;
    for (const ClipMeta* c : clips) {
        std::string v = field_text(*c, field);
        if (!v.empty()) values.insert(std::move(v));
    }
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

std::string or_dash(const std::string& text) {
    return text.empty() ? "—" : text;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        // The separator depends on the text so far, so empty items at the start leave no stray
        // separator.
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

std::string local_minutes(const base::Clock& clock) {
    // Rounded down to whole seconds before the conversion to time_t; the format then drops the
    // seconds.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::tzset();
    ::localtime_r(&t, &tm);
    char buffer[96];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M %Z", &tm);
    // Trimming removes the trailing space left when the zone has no name. If the text did not fit
    // the buffer, strftime returns 0 and the result is empty.
    return base::trim(std::string_view(buffer, n));
}

}  // namespace

fs::path write_day_report_pdf(const fs::path& path, const std::vector<ClipMeta>& records, std::string_view project,
                              std::string_view shoot_day, std::string_view generated_by, int clips_per_table,
                              const base::Clock& clock) {
    // Checked before the folder is created or anything drawn: with 0 clips per table, the metadata
    // loop at the end would never advance.
    if (clips_per_table < 1) throw ValueError(fmt::format("clips_per_table debe ser al menos 1: {}", clips_per_table));
    if (path.has_parent_path()) fs::create_directories(path.parent_path());

    // Pointers into records, so sorting copies no clip and leaves the caller's order alone.
    std::vector<const ClipMeta*> clips;
    for (const auto& c : records) clips.push_back(&c);
    // The order by camera and clip name decides which clips count as neighbours in the changes
    // section and how they are batched later; equal pairs keep their input order.
    std::stable_sort(clips.begin(), clips.end(), [](const ClipMeta* a, const ClipMeta* b) {
        return std::tie(a->camera_index, a->clip) < std::tie(b->camera_index, b->clip);
    });

    // Day values.
    std::int64_t total = 0;
    for (const ClipMeta* c : clips) total += c->frames;
    double rate = 24.0;
    for (const ClipMeta* c : clips) {
        if (c->fps.empty()) continue;
        // The first clip with a non-empty fps decides. Values of \"\", \"25\" and \"24\" give 25;
        // if that first value is not a positive finite number, the search still stops and 24
        // remains.
        if (const auto v = base::parse_real(c->fps); v && std::isfinite(*v) && *v > 0) rate = *v;
        break;
    }
    std::set<std::string> camera_set;
    for (const ClipMeta* c : clips)
        if (!c->camera_index.empty()) camera_set.insert(c->camera_index);
    const std::vector<std::string> cameras(camera_set.begin(), camera_set.end());
    const std::string generated = local_minutes(clock);
    const auto common = [&](std::string_view field) { return common_of(clips, field); };

    const std::string project_s(project), day_s(shoot_day), by_s(generated_by);
    Document doc(fmt::format("{} {} · Reporte de cámara", project_s, day_s), by_s,
                 fmt::format("{} · {} · Reporte de cámara · {}", project_s, day_s, by_s));

    const TextStyle title{18, 22};
    const TextStyle subtitle{9.5, 12, MUTED};
    const TextStyle heading{12, 15};
    const TextStyle summary_text{8.5, 10.5};
    const TextStyle table_text{7.6, 9.2};
    const TextStyle meta_text{6.6, 8};
    const auto heading_paragraph = [&](const std::string& text) {
        doc.space(10);
        // Asks for the heading's 15 points, the 4 after it and 40 for the start of its section, 59
        // in all, so a heading is not left at the foot of a page.
        doc.keep(heading.leading + 4 + 40);
        doc.paragraph(plain_cell(text, false, true), heading);
        doc.space(4);
    };

    doc.paragraph(plain_cell(fmt::format("Reporte de cámara · {} · {}", project_s, day_s)), title);
    doc.space(4);
    const std::string production = common("production");
    std::string sub = production.empty() ? "" : production + " · ";
    sub += fmt::format("{} clip(s) · cámara(s) {} · {} de material a {} fps · generado el {}", clips.size(),
                       cameras.empty() ? "—" : join(cameras, ", "), timecode_of(total, rate),
                       base::format_general(rate), generated);
    std::vector<std::string> credits;
    if (const std::string d = common("director"); !d.empty()) credits.push_back("Dirección: " + d);
    if (const std::string d = common("dp"); !d.empty()) credits.push_back("Fotografía: " + d);
    // The line break starts a second line within the same paragraph; Pango splits the text there.
    if (!credits.empty()) sub += "\n" + join(credits, " · ");
    doc.paragraph(plain_cell(sub), subtitle);
    doc.space(8);

    // Summary.
    std::string look = common("look");
    if (look.empty()) {
        look = "sin look";
    } else {
        // One clip with the look applied is enough to mark the whole day as applied.
        const bool applied = std::any_of(clips.begin(), clips.end(), [](const ClipMeta* c) { return c->look_applied; });
        look += applied ? " (aplicado)" : " (solo metadata)";
    }
    std::set<std::string> scene_set;
    for (const ClipMeta* c : clips)
        if (!c->scene.empty()) scene_set.insert(c->scene);
    std::vector<std::string> scenes(scene_set.begin(), scene_set.end());
    // Shorter names come first, so scene numbers read in numeric order: 10, 2, 2A from the set
    // becomes 2, 10, 2A.
    std::stable_sort(scenes.begin(), scenes.end(), [](const std::string& a, const std::string& b) {
        const auto la = base::code_point_count(a), lb = base::code_point_count(b);
        return la != lb ? la < lb : a < b;
    });
    std::vector<std::string> circled;
    for (const ClipMeta* c : clips)
        if (c->circle) circled.push_back(c->scene + "-" + c->take);
    const std::vector<std::pair<std::string, std::string>> summary = {
        {"Cámara", fmt::format("{} · serie {} · software {}", common("camera_model"), common("camera_serial"),
                               common("camera_software"))},
        {"Formato", fmt::format("{} · {} · {} fps", common("codec"), common("resolution"), common("fps"))},
        {"Lente(s)", or_dash(common("lens"))},
        {"Look en cámara", look},
        {"Líneas de encuadre", or_dash(common("frameline"))},
        {"Medio", fmt::format("{} · {}", common("medium"), common("medium_serial"))},
        {"Escenas", scenes.empty() ? "—" : join(scenes, ", ")},
        {"Circle takes", circled.empty() ? "ninguno" : join(circled, ", ")},
    };
    const RowStyle summary_row{.rule_width = 0.25, .rule_color = RULE, .pad_top = 3, .pad_bottom = 3};
    std::vector<Row> summary_rows;
    for (const auto& [label, value] : summary)
        summary_rows.push_back(Row{{plain_cell(label, false, true), plain_cell(value)}, summary_row});
    doc.table({.widths = {3.2 * CM, 22 * CM}, .text = summary_text}, nullptr, summary_rows);

    // The clip table.
    heading_paragraph("Clips de la jornada");
    double relative = 0;
    for (const auto& c : TABLE_COLUMNS) relative += c.width_cm;
    TableShape clip_table{.text = table_text};
    Row clip_header{
        .style = {
            .background = HEAD_BG, .rule_width = 0.6, .rule_color = HEAD_LINE, .pad_top = 2.5, .pad_bottom = 2.5}};
    for (const auto& c : TABLE_COLUMNS) {
        // The listed widths are proportions: they add up to 14.5, so the clip column with 3.6 gets
        // 3.6 / 14.5 of 756.9 points, about 187.9.
        clip_table.widths.push_back(c.width_cm / relative * CONTENT_W);
        clip_header.cells.push_back(plain_cell(c.heading, false, true));
    }
    const RowStyle clip_row{.rule_width = 0.25, .rule_color = RULE, .pad_top = 2.5, .pad_bottom = 2.5};
    std::vector<Row> clip_rows;
    for (const ClipMeta* c : clips) {
        Row row{.style = clip_row};
        for (const auto& column : TABLE_COLUMNS) {
            if (column.field == "clip") {
                Cell cell = plain_cell(c->clip, true);
                // The mark is a run of its own in the sans font, so the clip name alone is
                // monospaced.
                if (c->circle) cell.push_back(Run{" ●"});
                row.cells.push_back(std::move(cell));
            } else {
                row.cells.push_back(plain_cell(field_text(*c, column.field)));
            }
        }
        clip_rows.push_back(std::move(row));
    }
    doc.table(clip_table, &clip_header, clip_rows);
    doc.space(4);
    doc.paragraph(
        plain_cell("● = circle take. Foco, iris y focal son los del primer cuadro; los movimientos dentro del "
                   "clip van en «Cambios»."),
        subtitle);

    // Changes from clip to clip.
    heading_paragraph("Cambios de clip a clip");
    std::vector<Row> changes;
    const RowStyle change_row{.rule_width = 0.25, .rule_color = RULE, .pad_top = 2.5, .pad_bottom = 2.5};
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const ClipMeta& c = *clips[i];
        // The first clip has no predecessor to compare with. The comparison follows the sorted
        // list across cameras, so the first clip of one camera is set against the last of the
        // camera before.
        if (i > 0) {
            std::vector<std::string> diffs;
            for (const auto& t : TRACKED) {
                const std::string before = field_text(*clips[i - 1], t.field);
                const std::string now = field_text(c, t.field);
                if (before != now) diffs.push_back(fmt::format("{} {} → {}", t.label, or_dash(before), or_dash(now)));
            }
            if (!diffs.empty())
                changes.push_back(Row{{plain_cell(c.clip, true), plain_cell(join(diffs, "; "))}, change_row});
        }
        // Movements inside a clip get their own row, so one clip can appear twice: once for what
        // differs from its predecessor and once for its own ranges.
        if (!c.ranges.empty()) {
            std::vector<std::string> moves;
            for (const auto& [key, range] : c.ranges) moves.push_back(key + " " + range);
            changes.push_back(
                Row{{plain_cell(c.clip, true), plain_cell("dentro del clip: " + join(moves, "; "))}, change_row});
        }
    }
    if (changes.empty())
        doc.paragraph(plain_cell("Sin cambios de exposición, óptica, look ni encuadre entre clips."), {8.5, 10.5});
    else
        doc.table({.widths = {6.5 * CM, 18.7 * CM}, .text = table_text}, nullptr, changes);

    // Every header field, clips_per_table clips at a time.
    std::vector<std::string> keys;
    {
        std::set<std::string> seen, filled;
        for (const ClipMeta* c : clips)
            for (const auto& [key, value] : c->fields) {
                // Keys keep the order in which they first appear over the sorted clips; the set
                // only tells whether a key is new.
                if (seen.insert(key).second) keys.push_back(key);
                if (!value.empty()) filled.insert(key);
            }
        // Drops keys that are empty in every clip of the day. The test covers the day rather than
        // a batch, so all batches list the same rows and some may be blank throughout one of them.
        std::erase_if(keys, [&](const std::string& k) { return !filled.count(k); });
    }
    const std::size_t per = static_cast<std::size_t>(clips_per_table);
    for (std::size_t start = 0; start < clips.size(); start += per) {
        // The last batch may be shorter: 14 clips at 6 per table give 1–6, 7–12 and 13–14. With no
        // clips the loop adds no metadata pages.
        const std::size_t end = std::min(clips.size(), start + per);
        doc.page_break();
        doc.paragraph(plain_cell("Metadata completa por clip", false, true), heading);
        doc.space(4);
        doc.paragraph(plain_cell(fmt::format("Clips {}–{} de {} · todo lo que la cámara escribió en el header (ARRI "
                                             "Reference Tool); los valores por cuadro son los del primer cuadro, con "
                                             "su rango cuando cambian dentro del clip.",
                                             start + 1, end, clips.size())),
                      subtitle);
        doc.space(4);
        TableShape shape{.widths = {6.2 * CM}, .text = meta_text};
        // The clips of the batch share what the 6.2 cm label column leaves, about 581.1 points:
        // 96.9 each for six clips, 290.6 each for two.
        const double column = (CONTENT_W - 6.2 * CM) / static_cast<double>(end - start);
        Row header{
            .style = {
                .background = HEAD_BG, .rule_width = 0.6, .rule_color = HEAD_LINE, .pad_top = 1.2, .pad_bottom = 1.2}};
        header.cells.push_back(plain_cell("Campo", false, true));
        for (std::size_t i = start; i < end; ++i) {
            shape.widths.push_back(column);
            header.cells.push_back(plain_cell(clips[i]->clip, true));
        }
        const RowStyle meta_row{.rule_width = 0.2, .rule_color = META_RULE, .pad_top = 1.2, .pad_bottom = 1.2};
        RowStyle group_row = meta_row;
        group_row.background = GROUP_BG;
        std::vector<Row> rows;
        // Starts unset, which differs from any string, so the first key opens a group even if its
        // group name is empty.
        std::optional<std::string> group;
        for (const auto& key : keys) {
            const auto dot = key.find(" · ");
            const std::string this_group = dot == std::string::npos ? key : key.substr(0, dot);
            // Splits at the first separator, so \"A · B · C\" gives group \"A\" and label \"B ·
            // C\"; a key without one serves as both. The length is taken in bytes because the
            // middle dot is two bytes in UTF-8.
            const std::string label = dot == std::string::npos ? key : key.substr(dot + std::string_view(" · ").size());
            if (this_group != group) {
                // The trailing true is keep_with_next, which holds the group name on the same page
                // as its first field.
                rows.push_back(Row{{plain_cell(this_group, false, true)}, group_row, true});
                group = this_group;
            }
            Row row{{plain_cell(label)}, meta_row};
            for (std::size_t i = start; i < end; ++i) row.cells.push_back(plain_cell(clips[i]->fields.get(key)));
            rows.push_back(std::move(row));
        }
        doc.table(shape, &header, rows);
    }

    // The PDF is complete and checked before the file is written, so a rendering error leaves an
    // existing report at this path as it was.
    base::write_file_atomic(path, doc.finish());
    return path;
}

namespace detail {

std::string common(const std::vector<ClipMeta>& clips, std::string_view field) {
    // Wraps the records in pointers so that this and the report share one implementation,
    // including its refusal of unknown field names.
    std::vector<const ClipMeta*> all;
    for (const auto& c : clips) all.push_back(&c);
    return common_of(all, field);
}

}  // namespace detail

}  // namespace qz::node::camera_report_pdf
