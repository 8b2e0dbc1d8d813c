/*
 * Draws the page where a person confirms in which frame each clip's slate closes, and which scene
 * and take a clip belongs to. The page turns the packets held by its SlateCheck into three
 * sections of rows, and the rows open dialogs whose answers go back into that SlateCheck. The page
 * watches it, and refresh() then shows the new state without rebuilding rows that still fit. The
 * pictures come from a TileCache, which decodes on a thread pool and repaints the waiting widgets,
 * so the rows have to be destroyed before the cache. Leaving through finish() is what hands an
 * outcome to the coroutine waiting in open().
 */
#include "qz_uploader_app/ui/slate_check_page.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/l10n/app_localizations.hpp"
#include "qz_uploader_app/ui/choice_chips.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qz::app {

namespace field = protocol::field;

namespace {

// No result yet counts as zero rules, so the button text in refreshList() needs no separate case
// for it.
std::size_t rulesCount(const std::optional<SlateResult>& result) {
    return result ? result->rules : 0;
}

// A missing key gives a null QString, which joins into a label as nothing, so callers build labels
// without checking each field first.
QString textMember(const Json& object, std::string_view key) {
    const Json* v = json::given(object, key);
    return v ? q(json::textOf(*v)) : QString();
}

//! A rounded outline around a row or tile, painted (a style sheet per widget costs every paint
//! a style resolution, which a long list of tiles cannot afford while it scrolls).
void paintOutline(QWidget* widget, QColor colour) {
    // Stroked once into a pixmap per size and colour: stroking an antialiased rounded outline on
    // every paint of every tile costs more than the tile's picture.
    const QSize size = widget->size();
    // Size, colour and pixel ratio are all part of the key: a pixmap made for one screen would be
    // blurred or the wrong size on another. Rows of equal size and colour share one pixmap.
    const qreal dpr = widget->devicePixelRatioF();
    const QString key = QStringLiteral("qz-outline-%1x%2-%3-%4")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(colour.rgba(), 8, 16)
                            .arg(dpr);
    QPixmap outline;
    if (!QPixmapCache::find(key, &outline)) {
        // The pixmap is allocated in device pixels and then told its ratio, so the drawing below
        // works in widget coordinates. At ratio 2 a 212 by 160 widget gets a 424 by 320 pixmap.
        outline = QPixmap(size * dpr);
        outline.setDevicePixelRatio(dpr);
        outline.fill(Qt::transparent);
        QPainter p(&outline);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colour, 1));
        p.setBrush(Qt::NoBrush);
        // The half pixel inset puts the centre of the one pixel pen on pixel centres, which keeps
        // the line crisp and inside the pixmap instead of half cut off at its edge.
        p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        // The painter has to let go of the pixmap before the cache takes its copy, because a
        // pixmap being painted on cannot simply be shared.
        p.end();
        QPixmapCache::insert(key, outline);
    }
    QPainter p(widget);
    p.drawPixmap(0, 0, outline);
}

//! A thin bar for the scene rows' strips: the application's style sheet resolves every paint of
//! a scroll bar through its rules, which several strips on screen cannot afford while the page
//! scrolls. A proxy that draws the groove and the handle as two flat rounded rectangles.
class ThinBarStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the Fusion style created here. Whatever is not overridden
    // below falls through to it, including the geometry of the scroll bar.
    ThinBarStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        if (control != CC_ScrollBar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
        // The cast checks the option's real type. If it is not a slider option there is no handle
        // position to work from, so nothing is drawn.
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (!bar) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(colours::line));
        painter->drawRoundedRect(QRectF(option->rect), 3, 3);
        // The handle's place comes from the base style, which asks back through the proxy for its
        // metrics. The minimum length given in pixelMetric() therefore applies both to what is
        // drawn here and to where the mouse can grab it.
        const QRect handle = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
        painter->setBrush(QColor(colours::dim));
        painter->drawRoundedRect(QRectF(handle), 3, 3);
        painter->restore();
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        // The extent of 6 matches the fixed height that SceneRow gives its bar, and twice the
        // corner radius of 3 used above, so the ends come out as half circles. Change the three
        // together.
        if (metric == PM_ScrollBarExtent) return 6;
        if (metric == PM_ScrollBarSliderMin) return 24;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// QWidget::setStyle() does not take ownership, so one style is shared by all strips and parented
// to the application, which deletes it. The first call needs an existing QApplication.
QStyle* thinBarStyle() {
    static ThinBarStyle* style = [] {
        auto* s = new ThinBarStyle;
        s->setParent(qApp);
        return s;
    }();
    return style;
}

//! A small round status dot.
class Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
    void setColour(QRgb colour) {
        // Status refreshes call this for every pair row, so an unchanged colour must not cost a
        // repaint.
        if (colour == colour_) return;
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(colour_));
        p.drawEllipse(rect());
    }

private:
    QRgb colour_ = 0;
};

// Looks strings up in the page's translation context. The free functions and dialogs here are not
// members of SlateCheckPage, and their own context would not find these entries.
QString stripText(const char* source) {
    return QCoreApplication::translate("qz::app::SlateCheckPage", source);
}

}  // namespace

// --- TileCache ---------------------------------------------------------------------------------

TileCache::TileCache(Options options, QObject* parent) : QObject(parent), options_(options) {
    // A thread count of zero or less is raised to one, since a pool without threads would leave
    // each requested tile waiting for good.
    pool_.setMaxThreadCount(std::max(1, options_.threads));
}

TileCache::~TileCache() {
    // The decodes under way answer into this object: wait for them before it goes.
    pool_.clear();
    // Clearing the pool drops the decodes that have not started, so the wait covers just the ones
    // running. Results already queued for this object are discarded by Qt when the QObject goes.
    pool_.waitForDone();
}

// Runs on a pool thread and touches no member, so it needs no lock. An unreadable file, an unknown
// picture size or an empty box gives a null image, which the caller stores as a failed tile.
QImage TileCache::decode(const QString& path, QSize size, Fit fit) {
    QImageReader reader(path);
    const QSize full = reader.size();
    if (!full.isValid() || full.isEmpty() || size.isEmpty()) return {};
    // Decoded at the size it is drawn: JPEG decodes straight to a smaller scale, so a tile
    // costs what its cell shows, not what the file holds.
    const double sx = static_cast<double>(size.width()) / full.width();
    const double sy = static_cast<double>(size.height()) / full.height();
    // Crop takes the larger ratio so that the picture covers the box, whole takes the smaller so
    // that it fits inside. A 640 by 480 file in a 160 by 90 box has ratios 0.25 and 0.1875: crop
    // decodes 160 by 120, whole decodes 120 by 90. The cap at 1.0 means a small file is never
    // enlarged here; TileView stretches it when painting.
    const double scale = std::min(1.0, fit == Fit::crop ? std::max(sx, sy) : std::min(sx, sy));
    // Rounding up keeps a cropped picture from ending one pixel short of its box, which would push
    // TileView off its unscaled path. The lower bound of one protects very long, thin pictures
    // from a side of zero.
    const QSize target(std::max(1, static_cast<int>(std::ceil(full.width() * scale))),
                       std::max(1, static_cast<int>(std::ceil(full.height() * scale))));
    if (target != full) reader.setScaledSize(target);
    QImage image = reader.read();
    if (image.isNull()) return {};
    // One fixed format of four bytes per pixel without alpha makes the later draws cheap and the
    // byte count in store() predictable.
    return image.convertToFormat(QImage::Format_RGB32);
}

// Never blocks in the normal mode: it returns the stored tile, or an empty one that is not marked
// as failed while a decode is under way. The requester gets an update() when the tile arrives and
// is expected to call again from its paint. Index, list and waiters have no lock, so call this on
// the thread the cache lives in.
TileCache::Tile TileCache::get(const QString& path, QSize size, Fit fit, QWidget* requester) {
    // No path means there is nothing to wait for, so the tile is reported as failed at once and
    // the view draws its placeholder.
    if (path.isEmpty()) return {{}, true};
    // This mode reads the whole file on the calling thread at every call. It ignores size and fit,
    // and neither looks in the store nor fills it.
    if (options_.naive) {
        QImageReader reader(path);
        QImage image = reader.read();
        ++decodes_;
        return {image, image.isNull()};
    }
    // The fit is part of the key because the same file and box decode to different sizes under
    // crop and whole. The size is the one passed in, so views that differ only in pixel ratio get
    // separate tiles.
    const QString key = path + QLatin1Char('|') + QString::number(size.width()) + QLatin1Char('x') +
                        QString::number(size.height()) + (fit == Fit::crop ? QStringLiteral("c") : QStringLiteral("w"));
    if (auto it = index_.find(key); it != index_.end()) {
        // Moving a list node by splice keeps iterators valid, so the index entry still points at
        // the right place after the tile becomes the most recent one.
        lru_.splice(lru_.begin(), lru_, it.value());
        return it.value()->tile;
    }
    // The lookup creates the entry when it is missing. A non-empty list is the mark that a decode
    // for this key is running, which stops several views, or several paints of one view, from
    // starting it again.
    auto& waiting = waiters_[key];
    const bool started = !waiting.empty();
    if (requester) waiting.emplace_back(requester);
    if (started) return {};
    // An empty list of waiters still marks the decode as under way.
    if (waiting.empty()) waiting.emplace_back(nullptr);
    ++decodes_;
    pool_.start([this, key, path, size, fit] {
        QImage image = decode(path, size, fit);
        // The result goes back through the event loop of the cache's own thread, so store() never
        // runs at the same time as get(). The raw this pointer holds because the destructor waits
        // for the pool.
        QMetaObject::invokeMethod(
            this,
            [this, key, image = std::move(image)]() mutable {
                // Read before the image is moved into the tile; afterwards the moved-from image
                // would no longer tell whether the decode worked.
                const bool failed = image.isNull();
                store(key, {std::move(image), failed});
            },
            Qt::QueuedConnection);
    });
    return {};
}

// Takes in a finished decode, makes room and wakes the views that asked for it. Failed tiles are
// stored too, so a broken file is decoded once and not again at every paint, until it is evicted.
void TileCache::store(const QString& key, Tile tile) {
    // The size is taken before the tile is moved into the list. The extra 64 gives failed tiles a
    // cost as well: a 160 by 120 picture counts 76800 + 64 = 76864 bytes, a failed one 64.
    const std::size_t bytes = static_cast<std::size_t>(std::max<qsizetype>(tile.image.sizeInBytes(), 0)) + 64;
    lru_.push_front({key, std::move(tile), bytes});
    index_.insert(key, lru_.begin());
    bytes_ += bytes;
    // Evicts from the least recently used end. The newest tile always stays, even if it alone
    // exceeds the budget; otherwise the views woken below would find nothing and start the same
    // decode again, without end.
    while (bytes_ > options_.maxBytes && lru_.size() > 1) {
        const Entry& last = lru_.back();
        // Everything needed from the last entry is read before pop_back(), which ends the life of
        // the reference.
        bytes_ -= last.bytes;
        index_.remove(last.key);
        lru_.pop_back();
    }
    // The list of waiters is removed and not just read. If it stayed, get() would believe a decode
    // was still running once this tile had been evicted, and the view would stay blank.
    const auto waiters = waiters_.take(key);
    for (const auto& w : waiters)
        if (w) w->update();
}

// --- TileView ----------------------------------------------------------------------------------

TileView::TileView(TileCache& cache, QString path, TileCache::Fit fit, QSize size, QWidget* parent)
    : QWidget(parent), cache_(cache), path_(std::move(path)), fit_(fit), size_(size) {
    setFixedSize(size);
    // The rounded enlarged frame leaves its corners unpainted, so the widget must not promise Qt
    // that it fills its whole area.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TileView::setBadge(const QString& text, QRgb colour) {
    // Callers may set the same badge again at each refresh; comparing first avoids a repaint that
    // would change nothing.
    if (badge_ == text && badgeColour_ == colour) return;
    badge_ = text;
    badgeColour_ = colour;
    update();
}

void TileView::setBorder(std::optional<QRgb> colour) {
    if (border_ == colour) return;
    border_ = colour;
    update();
}

// Also sets the cursor, so a caller that wants another one has to set it after this call, as
// SceneRow does.
void TileView::setClickable(bool on) {
    clickable_ = on;
    setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// Asks the cache for the picture at each paint and holds no copy. While the decode runs just the
// background, badge and border appear; the cache then calls update() and this runs again with the
// tile at hand.
void TileView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const bool whole = fit_ == TileCache::Fit::whole;
    // Only the enlarged frame has rounded corners: a clip path on every tile of a scrolling list
    // makes each of them a masked, transformed draw.
    if (whole) {
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.setClipPath(clip);
    }
    p.fillRect(rect(), QColor(colours::surface));
    const qreal dpr = devicePixelRatioF();
    // The cache is asked for device pixels, so the picture stays sharp on a scaled screen. A 160
    // by 90 tile at ratio 1.5 asks for 240 by 135.
    const QSize device(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr)));
    const TileCache::Tile tile = cache_.get(path_, device, fit_, this);
    // Remembers whether the last paint had no picture to show for good, as opposed to one that is
    // still being decoded.
    placeholder_ = tile.failed;
    if (!tile.image.isNull()) {
        const QSize img = tile.image.size();
        // The unscaled path is for cropped tiles at ratio 1.0, where one image pixel is one widget
        // pixel. A picture smaller than the box fails the test and is enlarged below.
        if (!whole && img.width() >= device.width() && img.height() >= device.height() && dpr == 1.0) {
            // Decoded for this box: the middle of it, pixel for pixel, nothing scaled.
            const QRect source((img.width() - device.width()) / 2, (img.height() - device.height()) / 2, device.width(),
                               device.height());
            p.drawImage(QPoint(0, 0), tile.image, source);
        } else {
            const QSizeF size = QSizeF(img) / dpr;
            // Whole takes the smaller factor and leaves bars on two sides, crop the larger and
            // runs over the edges. The target is centred either way, so its left or top can be
            // negative for a crop.
            const double s = whole ? std::min(width() / size.width(), height() / size.height())
                                   : std::max(width() / size.width(), height() / size.height());
            const QSizeF drawn = size * s;
            const QRectF target((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(),
                                drawn.height());
            p.save();
            p.setClipRect(rect());
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, tile.image);
            p.restore();
        }
    } else if (tile.failed) {
        // The icon is 32 pixels, or half the shorter side when the tile is too small for that: a
        // tile 40 pixels high gets an icon of 20.
        const int side = std::min(32, std::min(width(), height()) / 2);
        kitIcon("image_off").paint(&p, QRect((width() - side) / 2, (height() - side) / 2, side, side));
    }
    // The clip of the enlarged frame ends here, because the border is drawn near the edge and
    // would lose part of its corners to it.
    p.setClipping(false);
    if (!badge_.isEmpty()) {
        QFont font = roleFont(TextRole::mono);
        font.setPixelSize(11);
        p.setFont(font);
        const QFontMetrics fm(font);
        // The box is measured from the text, with 5 pixels left and right and 2 above and below,
        // so long frame numbers still fit.
        const QRect badge(6, 6, fm.horizontalAdvance(badge_) + 10, fm.height() + 4);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 0xB0));
        p.drawRoundedRect(badge, 4, 4);
        p.setPen(QColor(badgeColour_));
        p.drawText(badge, Qt::AlignCenter, badge_);
    }
    if (border_) {
        p.setBrush(Qt::NoBrush);
        // The pen is two pixels wide, so the rectangle is pulled in by one to keep the whole line
        // inside the widget. Unlike the badge colour, the border colour keeps its alpha.
        p.setPen(QPen(QColor::fromRgba(*border_), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

void TileView::mouseReleaseEvent(QMouseEvent* event) {
    // The click counts on release and only inside the tile, so a press can still be called off by
    // dragging away. Other releases go to the base class.
    if (clickable_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// --- Texts -------------------------------------------------------------------------------------

namespace slate {

// Chooses the text and colour under a timecode match, testing in order for a usable measurement, a
// pick, and an offset of more than one frame. The flag decided changes nothing but the wording of
// a good match.
Status verifyStatus(const SlatePacket& packet, std::optional<std::int64_t> pick, bool decided) {
    if (!packet.usable())
        return {packet.status == MeasureStatus::no_clap ? stripText("no clap heard") : stripText("not checked"),
                colours::muted};
    if (!pick) return {stripText("no slate"), colours::amber};
    // The offset the computed rule takes from this pick, so that the tile and the rule agree.
    const std::int64_t d = packet.offsetAt(*pick);
    // One frame either way counts as in sync, the same tolerance as in resultLines(). Offsets of
    // -1, 0 and 1 pass, while 2 and -2 both read as off by 2, since the sign is dropped here.
    if (d < -1 || d > 1)
        return {stripText("off by %1 frames").arg(static_cast<qlonglong>(std::llabs(d))), colours::warmOrange};
    return {decided ? stripText("in sync (checked)") : stripText("closes here?"), colours::okGreen};
}

// Here a missing pick has two meanings that only decided tells apart: answered with no slate, or
// not answered yet.
Status pairStatus(const SlatePacket& packet, std::optional<std::int64_t> pick, bool decided) {
    if (packet.usable()) {
        if (decided && !pick) return {stripText("no slate: left unsynced"), colours::muted};
        // Reading the pick without a check relies on the line above, which has already returned
        // for a decision without a frame.
        if (decided) return {stripText("closes at frame %1").arg(static_cast<qlonglong>(*pick)), colours::okGreen};
        return {stripText("mark the closing frame"), colours::amber};
    }
    if (packet.status == MeasureStatus::no_clap) return {stripText("no clap heard in the WAV"), colours::muted};
    // Any other state that cannot be measured shows the note carried by the packet itself.
    return {q(packet.note), colours::muted};
}

// Clips still waiting for an answer come first, even when an older result exists. After that come
// no result, nothing measured, no rules, and rules ready.
QString barStatus(int pending, const std::optional<SlateResult>& result) {
    if (pending >= 1)
        return pending == 1 ? stripText("1 clip still needs a closing frame.")
                            : stripText("%1 clips still need a closing frame.").arg(pending);
    if (!result) return stripText("Compute the rules to see what changes.");
    const auto n = static_cast<int>(rulesCount(result));
    // No rule because nothing was measured is no "in sync": the sync is simply not known.
    if (n == 0 && result->measuredCount() == 0)
        return stripText("Not measured: no slate could be measured, so the sync is not known.");
    if (n == 0) return stripText("Everything is in sync: process the day as it is.");
    return n == 1 ? stripText("1 sync rule ready. The node applies it when it processes the day.")
                  : stripText("%1 sync rules ready. The node applies them when it processes the day.").arg(n);
}

// Builds the report as one summary, then the clips that are off, then those that could not be
// verified. Clips in sync appear only in the counts, so a day with no problems gives a single
// line.
QStringList resultLines(const AppLocalizations& l10n, const SlateResult& result, double fps) {
    const std::vector<SlateMeasure>& measures = result.measures;
    int measured = 0, inSync = 0, off = 0;
    for (const SlateMeasure& m : measures) {
        if (!m.measured()) continue;
        ++measured;
        const std::int64_t o = m.offsetFrames;
        (o >= -1 && o <= 1 ? inSync : off) += 1;
    }
    const int all = static_cast<int>(measures.size());
    // The lines follow the messages given, not the installed translator.
    const std::string code = l10n.localeName().toStdString();
    const auto text = [&code](const char* source) { return translated("qz::app::SlateCheckPage", source, code); };
    QStringList lines;
    lines << text("Slates: %1 measured of %2 · %3 in sync · %4 off · %5 not verified")
                 .arg(measured)
                 .arg(all)
                 .arg(inSync)
                 .arg(off)
                 .arg(all - measured);
    for (const SlateMeasure& m : measures) {
        if (!m.measured()) continue;
        const std::int64_t o = m.offsetFrames;
        if (o >= -1 && o <= 1) continue;
        const auto frames = static_cast<int>(std::llabs(o));
        // An unknown frame rate shows as zero seconds instead of dividing by zero. Five frames at
        // 25 per second give 0.2.
        const QString seconds = q(roundFixed(fps > 0 ? frames / fps : 0.0, 2));
        // Negative numbers bring their own sign and positive ones get a plus, so an offset of 5
        // reads +5 and one of -5 reads -5. The same sign chooses between the late and the early
        // message.
        const QString rule = o > 0 ? QStringLiteral("+") + QString::number(o) : QString::number(o);
        const QString clip = q(m.clip);
        const QString wav = q(m.wav);
        lines << (o < 0 ? l10n.slateResultAudioLate(clip, wav, frames, seconds, rule)
                        : l10n.slateResultAudioEarly(clip, wav, frames, seconds, rule));
        const QString note = q(m.note.value_or(""));
        if (!note.isEmpty()) lines << QStringLiteral("      ↳ ") + note;
    }
    for (const SlateMeasure& m : measures) {
        if (m.measured()) continue;
        // The measure's own note is preferred, with the general status text as the fallback, so
        // the reason in brackets has a source either way.
        const QString note = q(m.note ? *m.note : m.statusText);
        lines << text("  not verified: %1 (%2)").arg(q(m.clip), note);
    }
    return lines;
}

// Scene 1-3 with take 02 becomes "1-3 T02", followed by MOS when that flag is set.
QString sceneLabel(const Json& pick) {
    QString label = textMember(pick, field::scene) + QStringLiteral(" T") + textMember(pick, field::take);
    if (json::flag(pick, field::mos)) label += QStringLiteral(" MOS");
    return label;
}

// Two picks match on scene and take alone. The MOS flag is not compared, so a typed answer that
// differs only there still lights the candidate's chip.
bool sceneMatches(const std::optional<Json>& pick, const Json& candidate) {
    if (!pick) return false;
    return textMember(*pick, field::scene) == textMember(candidate, field::scene) &&
           textMember(*pick, field::take) == textMember(candidate, field::take);
}

// Turns the typed fields into a pick, or into nothing when the scene is blank, which is the one
// input refused. An empty take is accepted.
std::optional<Json> sceneTakePick(const QString& scene, const QString& take, bool mos, bool falseStart) {
    const QString s = scene.trimmed();
    if (s.isEmpty()) return std::nullopt;
    QString t = take.trimmed();
    static const QRegularExpression oneDigit(QStringLiteral("^\\d$"));
    // Only a single digit is padded: "5" becomes "05", while "12", "05" and "5A" stay as typed.
    // Candidates are compared as text, so without this a typed 5 would not match a candidate's 05.
    if (oneDigit.match(t).hasMatch()) t = QStringLiteral("0") + t;
    return Json{{field::scene, s.toStdString()},
                {field::take, falseStart ? std::string("FALSO") : t.toStdString()},
                {field::mos, mos}};
}

}  // namespace slate

// --- StripDialog -------------------------------------------------------------------------------

StripDialog::StripDialog(TileCache& cache, const SlatePacket& packet, std::vector<std::int64_t> frames,
                         std::vector<std::string> tiles, bool fine, std::optional<std::int64_t> highlight)
    : frames_(std::move(frames)) {
    setObjectName(QStringLiteral("dialog"));
    setProperty("strip", true);
    setMaximumWidth(1180);
    setMinimumSize(640, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 16);
    layout->setSpacing(10);

    auto* head = new QHBoxLayout;
    QString title = q(packet.shortClip()) + QStringLiteral(" · ") + q(packet.wav);
    if (!packet.scene.empty()) title += stripText(" · scene %1 take %2").arg(q(packet.scene), q(packet.take));
    auto* heading = plainLabel(title, this);
    heading->setObjectName(QStringLiteral("strip.title"));
    heading->setFont(roleFont(TextRole::mediumTitle));
    head->addWidget(heading, 1);
    auto* close = button(QStringLiteral("strip.close"), "text", "cross", this);
    // Closing gives a code other than 1, which ask() reports as no answer. That is different from
    // the button for no slate, which is an answer.
    connect(close, &QPushButton::clicked, this, [this] { finish(kDismissed); });
    head->addWidget(close);
    layout->addLayout(head);

    auto* instruction =
        roleLabel(TextRole::smallBody,
                  fine ? stripText("Consecutive frames. Tap the FIRST one with the sticks fully closed.")
                       : stripText("One of every %1 frames. Tap the first one that already shows the sticks closed; "
                                   "the next strip zooms in around it.")
                             .arg(packet.step),
                  this);
    instruction->setObjectName(QStringLiteral("strip.instruction"));
    layout->addWidget(instruction);

    const auto others = static_cast<int>(packet.otherClaps.size());
    if (others > 0) {
        auto* claps = roleLabel(
            TextRole::smallBody,
            others == 1 ? stripText("The sound has 1 more hit close by (double sticks?). The strip covers both: mark "
                                    "the first closing you see and it pairs with the nearest hit.")
                        : stripText("The sound has %1 more hits close by (double sticks?). The strip covers them all: "
                                    "mark the first closing you see and it pairs with the nearest hit.")
                              .arg(others),
            this);
        claps->setObjectName(QStringLiteral("strip.claps"));
        setTextColour(claps, QColor(colours::amber));
        layout->addWidget(claps);
    }

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("strip.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("strip.grid"));
    auto* flow = new FlowLayout(grid, 8, 8);
    const QSize cell = fine ? QSize(256, 144) : QSize(192, 108);
    // Frames and tiles are parallel lists, and the shorter one sets how many cells there are, so a
    // missing picture cannot cause a read past the end.
    for (std::size_t i = 0; i < frames_.size() && i < tiles.size(); ++i) {
        auto* view = new TileView(cache, q(tiles[i]), TileCache::Fit::crop, cell, grid);
        view->setObjectName(QStringLiteral("strip.cell.%1").arg(i));
        // The highlighted cell is found by frame number and not by position, because coarse and
        // fine strips start at different frames.
        const bool lit = highlight && frames_[i] == *highlight;
        view->setBadge(QString::number(frames_[i]), lit ? colours::accentCyan : colours::amber);
        view->setBorder(lit ? std::optional<QRgb>(colours::accentCyan) : std::nullopt);
        view->setClickable(true);
        connect(view, &TileView::clicked, this, [this, i] { tap(i); });
        flow->addWidget(view);
    }
    scroll->setWidget(grid);
    layout->addWidget(scroll, 1);

    auto* foot = new QHBoxLayout;
    auto* noSlate = button(QStringLiteral("strip.noSlate"), "outlined", nullptr, this);
    noSlate->setText(stripText("No slate here"));
    connect(noSlate, &QPushButton::clicked, this, [this] {
        // The result is set before finish(), since ask() copies it in the handler for the finished
        // signal.
        result_ = {std::nullopt, true};
        finish(1);
    });
    foot->addWidget(noSlate);
    foot->addStretch();
    // The foot names the highlighted frame only when the strip shows it: a strip says only what
    // it covers.
    const auto cells = frames_.begin() + static_cast<std::ptrdiff_t>(std::min(frames_.size(), tiles.size()));
    if (fine && highlight && std::find(frames_.begin(), cells, *highlight) != cells) {
        auto* lit = roleLabel(
            TextRole::smallBody,
            stripText("Highlighted: frame %1 (where the audio puts the clap).").arg(static_cast<qlonglong>(*highlight)),
            this);
        lit->setObjectName(QStringLiteral("strip.highlighted"));
        lit->setWordWrap(false);
        foot->addWidget(lit);
    }
    layout->addLayout(foot);
    resize(1100, 720);
}

void StripDialog::tap(std::size_t i) {
    if (i >= frames_.size()) return;
    result_ = {frames_[i], false};
    finish(1);
}

// Shows one strip and waits for the answer. An empty optional means the dialog was dismissed;
// otherwise the result holds a frame or the no slate flag. The packet is read before the first
// wait only, while the dialog is being built.
QCoro::Task<std::optional<slate::StripResult>> StripDialog::ask(DialogHost& host, TileCache& cache,
                                                                const SlatePacket& packet,
                                                                std::vector<std::int64_t> frames,
                                                                std::vector<std::string> tiles, bool fine,
                                                                std::optional<std::int64_t> highlight) {
    auto* dialog = new StripDialog(cache, packet, std::move(frames), std::move(tiles), fine, highlight);
    auto result = std::make_shared<slate::StripResult>();
    // The result is copied into shared storage as the dialog finishes, so the code after the wait
    // does not depend on the dialog still existing.
    connect(dialog, &Dialog::finished, dialog, [dialog, result](int) { *result = dialog->result(); });
    auto opening = host.open(dialog);
    const int code = co_await opening;
    if (code != 1) co_return std::nullopt;
    co_return std::optional<slate::StripResult>(*result);
}

// --- FrameViewer -------------------------------------------------------------------------------

FrameViewer::FrameViewer(TileCache& cache, QString title, std::vector<std::string> tiles, int start)
    : cache_(cache), title_(std::move(title)), tiles_(std::move(tiles)), i_(start) {
    setMaximumWidth(1180);
    setMinimumSize(640, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(12);
    auto* head = new QHBoxLayout;
    heading_ = plainLabel({}, this);
    heading_->setObjectName(QStringLiteral("viewer.title"));
    heading_->setFont(roleFont(TextRole::mediumTitle));
    head->addWidget(heading_, 1);
    previous_ = button(QStringLiteral("viewer.previous"), "text", "chevron_left", this);
    next_ = button(QStringLiteral("viewer.next"), "text", "chevron_right", this);
    auto* close = button(QStringLiteral("viewer.close"), "text", "cross", this);
    for (QPushButton* b : {previous_, next_, close}) {
        // The buttons must not take the focus on a click, or the arrow keys would stop reaching
        // the dialog's own key handler.
        b->setFocusPolicy(Qt::NoFocus);
        head->addWidget(b);
    }
    layout->addLayout(head);
    frame_ = new QWidget(this);
    frameSlot_ = new QVBoxLayout(frame_);
    frameSlot_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame_, 1);
    connect(previous_, &QPushButton::clicked, this, [this] { move(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { move(+1); });
    connect(close, &QPushButton::clicked, this, [this] { finish(kDismissed); });
    setFocusPolicy(Qt::StrongFocus);
    // An out of range start is pulled to the nearest frame. For an empty list both limits become
    // zero, and show() then stops before it reads a tile.
    show(std::clamp(start, 0, std::max(0, static_cast<int>(tiles_.size()) - 1)));
    resize(1100, 720);
}

// Replaces the picture with a new TileView at each step. That is cheap when stepping back, because
// the tile cache may still hold the decoded picture.
void FrameViewer::show(int i) {
    i_ = i;
    const int n = static_cast<int>(tiles_.size());
    heading_->setText(stripText("%1 · frame %2 of %3").arg(title_).arg(i_ + 1).arg(n));
    previous_->setEnabled(i_ >= 1);
    next_->setEnabled(i_ < n - 1);
    // Taking an item out of a layout hands it to the caller, so both the widget and the item have
    // to be deleted here.
    while (QLayoutItem* item = frameSlot_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (n == 0) return;
    auto* view =
        new TileView(cache_, q(tiles_[static_cast<std::size_t>(i_)]), TileCache::Fit::whole, QSize(1040, 585), frame_);
    view->setObjectName(QStringLiteral("viewer.tile"));
    frameSlot_->addWidget(view, 0, Qt::AlignCenter);
}

// The target is clamped to the list, and a step past either end changes nothing, so a held key
// does not rebuild the same view over and over.
void FrameViewer::move(int d) {
    const int n = static_cast<int>(tiles_.size());
    if (n == 0) return;
    const int to = std::clamp(i_ + d, 0, n - 1);
    if (to != i_) show(to);
}

void FrameViewer::keyPressEvent(QKeyEvent* event) {
    // Presses and their repeats step; releases and every other key pass on.
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
        move(event->key() == Qt::Key_Left ? -1 : +1);
        event->accept();
        return;
    }
    Dialog::keyPressEvent(event);
}

void FrameViewer::showEvent(QShowEvent* event) {
    Dialog::showEvent(event);
    // Taking the focus on show lets the arrow keys work at once, without a click first.
    setFocus();
}

// --- SceneTakeDialog ---------------------------------------------------------------------------

SceneTakeDialog::SceneTakeDialog(const QString& clipLabel, const std::optional<Json>& pick) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto* title = plainLabel(clipLabel, this);
    title->setObjectName(QStringLiteral("dialog.title"));
    title->setFont(roleFont(TextRole::largeTitle));
    layout->addWidget(title);
    layout->addWidget(roleLabel(TextRole::smallBody,
                                stripText("Type what the slate says. The clip is named with it and the camera "
                                          "report marks it as verified."),
                                this));
    auto* fields = new QGridLayout;
    fields->addWidget(new Eyebrow(stripText("Scene"), this), 0, 0);
    fields->addWidget(new Eyebrow(stripText("Take"), this), 0, 1);
    scene_ = new QLineEdit(this);
    scene_->setObjectName(QStringLiteral("scene.scene"));
    scene_->setPlaceholderText(QStringLiteral("1-3"));
    take_ = new QLineEdit(this);
    take_->setObjectName(QStringLiteral("scene.take"));
    take_->setPlaceholderText(QStringLiteral("01"));
    fields->addWidget(scene_, 1, 0);
    fields->addWidget(take_, 1, 1);
    fields->setColumnStretch(0, 3);
    fields->setColumnStretch(1, 2);
    layout->addLayout(fields);
    mos_ = new QCheckBox(stripText("MOS (no sound)"), this);
    mos_->setObjectName(QStringLiteral("scene.mos"));
    falseStart_ = new QCheckBox(stripText("False start"), this);
    falseStart_->setObjectName(QStringLiteral("scene.falseStart"));
    layout->addWidget(mos_);
    layout->addWidget(falseStart_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = button(QStringLiteral("dialog.cancel"), "text", nullptr, this);
    cancel->setText(stripText("Cancel"));
    auto* use = button(QStringLiteral("dialog.confirm"), nullptr, nullptr, this);
    use->setText(stripText("Use this"));
    buttons->addWidget(cancel);
    buttons->addWidget(use);
    layout->addLayout(buttons);

    if (pick) {
        scene_->setText(textMember(*pick, field::scene));
        take_->setText(textMember(*pick, field::take));
        mos_->setChecked(json::flag(*pick, field::mos));
        // The stored word for a false start is turned back into a ticked box, in any letter case,
        // so reopening the dialog and confirming keeps the earlier answer.
        falseStart_->setChecked(textMember(*pick, field::take).toUpper() == QLatin1String("FALSO"));
    }
    // Cancel finishes with a code other than 1, so ask() drops the fields whatever they hold.
    connect(cancel, &QPushButton::clicked, this, [this] { finish(0); });
    connect(use, &QPushButton::clicked, this, &SceneTakeDialog::save);
    connect(scene_, &QLineEdit::returnPressed, this, &SceneTakeDialog::save);
    connect(take_, &QLineEdit::returnPressed, this, &SceneTakeDialog::save);
    // Focus given to the dialog passes on to the scene field, the one that has to be filled.
    setFocusProxy(scene_);
}

void SceneTakeDialog::save() {
    const auto pick = slate::sceneTakePick(scene_->text(), take_->text(), mos_->isChecked(), falseStart_->isChecked());
    // A blank scene leaves the dialog open and changes nothing, whether save() came from the
    // button or from the return key.
    if (!pick) return;
    pick_ = *pick;
    finish(1);
}

// Label and pick come by value, so the coroutine owns them across the wait. The result is empty
// unless the dialog was confirmed with a scene.
QCoro::Task<std::optional<Json>> SceneTakeDialog::ask(DialogHost& host, QString clipLabel, std::optional<Json> pick) {
    auto* dialog = new SceneTakeDialog(clipLabel, pick);
    auto answer = std::make_shared<Json>();
    connect(dialog, &Dialog::finished, dialog, [dialog, answer](int) { *answer = dialog->pick(); });
    auto opening = host.open(dialog);
    // The scene field takes the focus (the host focuses the first field of the chain).
    const int code = co_await opening;
    if (code != 1) co_return std::nullopt;
    co_return std::optional<Json>(*answer);
}

// --- SceneRow ----------------------------------------------------------------------------------

SceneRow::SceneRow(Services& services, TileCache& cache, const SlatePacket& packet, OnChanged onChanged,
                   QWidget* parent)
    : QFrame(parent), services_(services), cache_(cache), packet_(packet), onChanged_(std::move(onChanged)) {
    // refreshList() cuts the clip back out of this object name, so the prefix here and the one
    // there have to stay the same.
    setObjectName(QStringLiteral("slate.scene.") + q(packet.clip));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    auto* name = plainLabel(q(packet.shortClip()), this);
    name->setFont(roleFont(TextRole::mono));
    layout->addWidget(name);

    auto* strip = new QScrollArea(this);
    strip->setObjectName(QStringLiteral("scene.strip"));
    strip->setFrameShape(QFrame::NoFrame);
    strip->setWidgetResizable(true);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->horizontalScrollBar()->setStyle(thinBarStyle());
    strip->horizontalScrollBar()->setFixedHeight(6);
    // Room for the 90 pixel tiles plus the 6 pixel bar below them, with a little to spare.
    // Vertical scrolling is off, so taller tiles would be cut.
    strip->setFixedHeight(108);
    auto* tiles = new QWidget;
    auto* row = new QHBoxLayout(tiles);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    for (std::size_t i = 0; i < packet.tiles.size(); ++i) {
        auto* view = new TileView(cache_, q(packet.tiles[i]), TileCache::Fit::crop, QSize(160, 90), tiles);
        view->setObjectName(QStringLiteral("scene.tile.%1").arg(i));
        view->setClickable(true);
        // Set after setClickable(), which would otherwise put the pointing hand back.
        view->setCursor(Qt::CrossCursor);
        connect(view, &TileView::clicked, this, [this, i] {
            // Without a dialog host a click does nothing. The viewer opens at the clicked tile and
            // its answer is not waited for, since looking at frames decides nothing.
            if (!services_.dialogs) return;
            auto* viewer = new FrameViewer(cache_, q(packet_.shortClip()), packet_.tiles, static_cast<int>(i));
            services_.dialogs->open(viewer);
        });
        row->addWidget(view);
    }
    row->addStretch();
    strip->setWidget(tiles);
    layout->addWidget(strip);
    auto* hint = roleLabel(TextRole::smallBody, stripText("Click a frame to enlarge it."), this);
    setTextColour(hint, QColor(colours::muted));
    layout->addWidget(hint);

    auto* choices = new QWidget(this);
    auto* flow = new FlowLayout(choices, 8, 8);
    for (std::size_t i = 0; i < packet.candidates.size(); ++i) {
        const Json& c = packet.candidates[i];
        QString label = textMember(c, field::scene) + QStringLiteral(" T") + textMember(c, field::take);
        if (json::flag(c, field::mos)) label += QStringLiteral(" MOS");
        label += QStringLiteral("  ·  ") + textMember(c, field::source);
        auto* chip = choiceChip(label, false, choices);
        chip->setObjectName(QStringLiteral("scene.candidate.%1").arg(i));
        connect(chip, &QPushButton::clicked, this, [this, i] {
            const Json& c = packet_.candidates[i];
            // Only scene, take and MOS go into the pick, leaving out the candidate's source. The
            // row does not light the chip itself: the answer goes out through onChanged_ and comes
            // back through setPick().
            onChanged_(Json{{field::scene, json::text(c, field::scene)},
                            {field::take, json::text(c, field::take)},
                            {field::mos, json::flag(c, field::mos)}});
        });
        // The chips are stored in the order of the packet's candidates, and setPick() relies on
        // both lists sharing the same index.
        candidates_.push_back(chip);
        flow->addWidget(chip);
    }
    typed_ = choiceChip({}, true, choices);
    typed_->setObjectName(QStringLiteral("scene.typed"));
    connect(typed_, &QPushButton::clicked, this, [this] { typeIn(); });
    flow->addWidget(typed_);
    other_ = button(QStringLiteral("scene.other"), "text", nullptr, choices);
    connect(other_, &QPushButton::clicked, this, [this] { typeIn(); });
    flow->addWidget(other_);
    leave_ = button(QStringLiteral("scene.leave"), "text", nullptr, choices);
    leave_->setText(stripText("Leave as it is"));
    // An empty pick withdraws the answer, after which the row counts as undecided again.
    connect(leave_, &QPushButton::clicked, this, [this] { onChanged_(std::nullopt); });
    flow->addWidget(leave_);
    layout->addWidget(choices);
    // Brings the new row into its undecided state, which hides the chip for typed answers and
    // gives the button next to it its text.
    setPick(std::nullopt);
}

// Shows a pick without reporting it, so it can be called from a refresh without starting a new
// round of changes.
void SceneRow::setPick(const std::optional<Json>& pick) {
    pick_ = pick;
    bool matched = false;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const bool on = slate::sceneMatches(pick_, packet_.candidates[i]);
        matched = matched || on;
        setChipSelected(candidates_[i], on);
    }
    // A pick that matches no candidate must have been typed, so it gets its own chip and the
    // button offers to edit it instead of asking for another.
    const bool typed = pick_ && !matched;
    typed_->setVisible(typed);
    if (typed) typed_->setText(slate::sceneLabel(*pick_) + stripText("  ·  typed"));
    other_->setText(typed ? stripText("Edit…") : stripText("Other…"));
    setProperty("picked", pick_.has_value());
    update();
}

void SceneRow::paintEvent(QPaintEvent*) {
    // The outline turns from amber to green once the row has an answer. That is why setPick() ends
    // with update().
    paintOutline(this, QColor(pick_ ? colours::okGreen : colours::amber));
}

QCoro::Task<> SceneRow::typeIn() {
    // The list can be rebuilt while the dialog is open, which deletes this row. The guard is
    // tested after the wait, before any member is used.
    QPointer<SceneRow> self(this);
    if (!services_.dialogs) co_return;
    auto asking = SceneTakeDialog::ask(*services_.dialogs, q(packet_.shortClip()), pick_);
    const auto pick = co_await asking;
    // A cancelled dialog leaves the earlier pick in place, unlike the leave button, which clears
    // it.
    if (!self || !pick) co_return;
    onChanged_(*pick);
}

// --- The page's rows ---------------------------------------------------------------------------

class SlateCheckPage::VerifyTile : public QFrame {
public:
    VerifyTile(SlateCheckPage& page, const SlatePacket& packet, QWidget* parent) : QFrame(parent), packet_(packet) {
        setObjectName(QStringLiteral("slate.verify.") + q(packet.clip));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(6, 6, 6, 8);
        layout->setSpacing(4);
        const QSize size(200, 112);
        if (packet.usable()) {
            // Shows the frame where the sound puts the clap. The index is looked up only for a
            // usable packet; the other branch passes an empty path, which draws the placeholder at
            // once.
            picture_ = new TileView(page.tiles(), q(packet.tiles[packet.indexOf(packet.expectedFrame)]),
                                    TileCache::Fit::crop, size, this);
            picture_->setClickable(true);
            // The clip name is captured by value, because the packet passed in belongs to a list
            // that can change while the tile is on screen.
            connect(picture_, &TileView::clicked, this, [&page, clip = packet.clip] { page.openStrip(clip); });
        } else {
            picture_ = new TileView(page.tiles(), QString(), TileCache::Fit::crop, size, this);
        }
        picture_->setObjectName(QStringLiteral("verify.picture"));
        layout->addWidget(picture_);
        QString caption = q(packet.shortClip());
        if (!packet.scene.empty()) caption += QStringLiteral(" · %1 T%2").arg(q(packet.scene), q(packet.take));
        auto* name = plainLabel(caption, this);
        name->setObjectName(QStringLiteral("verify.caption"));
        name->setFont(roleFont(TextRole::mono));
        layout->addWidget(name);
        status_ = plainLabel({}, this);
        status_->setObjectName(QStringLiteral("verify.status"));
        layout->addWidget(status_);
        // The picture's width plus the left and right margins of 6, so 200 + 12 = 212. This keeps
        // the tiles aligned in the flow and gives their outlines a shared width.
        setFixedWidth(size.width() + 12);
    }
    // Brings the texts up to date from the current picks. This name hides QWidget::update(), so
    // the repaint below has to be asked for with the class name in front.
    void update(const slate::Picks& picks, const std::set<std::string>& decided) {
        const auto s = slate::verifyStatus(packet_, slate::pickOf(packet_, picks), decided.count(packet_.clip) > 0);
        keepText(status_, s.text);
        // The label's colour and the outline are touched only when the status changes colour. The
        // outline is painted from colour_, so it needs the explicit repaint.
        if (s.colour != colour_) {
            colour_ = s.colour;
            setTextColour(status_, QColor(s.colour));
            QWidget::update();
        }
    }
    QRgb colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QColor border = QColor::fromRgb(colour_);
        border.setAlphaF(0.7);
        paintOutline(this, border);
    }

private:
    SlatePacket packet_;
    TileView* picture_;
    QLabel* status_;
    QRgb colour_ = 0;
};

class SlateCheckPage::PairRow : public QWidget {
public:
    PairRow(SlateCheckPage& page, const SlatePacket& packet, QWidget* parent) : QWidget(parent), packet_(packet) {
        setObjectName(QStringLiteral("slate.pair.") + q(packet.clip));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(4, 6, 4, 6);
        layout->setSpacing(12);
        dot_ = new Dot(this);
        layout->addWidget(dot_);
        auto* clip = plainLabel(q(packet.shortClip()), this);
        clip->setFont(roleFont(TextRole::mono));
        clip->setWordWrap(false);
        layout->addWidget(clip);
        auto* wav = plainLabel({}, this);
        wav->setFont(roleFont(TextRole::mono));
        setTextColour(wav, QColor(colours::muted));
        wav->setWordWrap(false);
        wav->setMinimumWidth(40);
        // The file name may be squeezed down to 40 pixels and takes the spare width, so a long
        // name cannot push the status and the button out of the row. The tooltip holds the full
        // name.
        wav->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        wav->setText(QFontMetrics(wav->font()).elidedText(q(packet.wav), Qt::ElideRight, 220));
        wav->setToolTip(q(packet.wav));
        layout->addWidget(wav, 1);
        status_ = plainLabel({}, this);
        status_->setObjectName(QStringLiteral("pair.status"));
        status_->setWordWrap(false);
        layout->addWidget(status_);
        mark_ = button(QStringLiteral("pair.mark"), "outlined", nullptr, this);
        mark_->setEnabled(packet.usable());
        connect(mark_, &QPushButton::clicked, this, [&page, clip = packet.clip] { page.openStrip(clip); });
        layout->addWidget(mark_);
    }
    void update(const slate::Picks& picks) {
        // A clip's key in picks means it has been answered. A number under it is the closing frame
        // and any other value means no slate, so a clip can be decided without having a pick.
        const bool decided = picks.is_object() && picks.contains(packet_.clip);
        std::optional<std::int64_t> pick;
        if (decided && picks[packet_.clip].is_number()) pick = picks[packet_.clip].get<std::int64_t>();
        const auto s = slate::pairStatus(packet_, pick, decided);
        keepText(status_, s.text);
        setTextColour(status_, QColor(s.colour));
        dot_->setColour(s.colour);
        mark_->setText(decided ? stripText("Change") : stripText("Mark"));
    }

private:
    SlatePacket packet_;
    Dot* dot_;
    QLabel* status_;
    QPushButton* mark_;
};

// --- SlateCheckPage ----------------------------------------------------------------------------

SlateCheckPage::SlateCheckPage(Services& services, std::vector<std::string> offloads, std::string server,
                               std::optional<std::string> token, std::optional<std::string> project, TileCache* cache,
                               QWidget* parent)
    : View(parent),
      services_(services),
      check_(std::make_unique<SlateCheck>(services.controller, std::move(offloads), std::move(server), std::move(token),
                                          std::move(project))),
      ownCache_(cache ? nullptr : std::make_unique<TileCache>()),
      cache_(cache ? cache : ownCache_.get()) {
    setObjectName(QStringLiteral("page.slates"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 12, 28, 12);
    back_ = button(QStringLiteral("slates.back"), "text", "back", this);
    bar->addWidget(back_);
    title_ = roleLabel(TextRole::mediumTitle, {}, this);
    title_->setWordWrap(false);
    bar->addWidget(title_);
    bar->addStretch();
    again_ = button(QStringLiteral("slates.again"), "text", "refresh", this);
    bar->addWidget(again_);
    outer->addLayout(bar);
    auto* rule = new QFrame(this);
    rule->setProperty("kind", QStringLiteral("rule"));
    rule->setFixedHeight(1);
    outer->addWidget(rule);

    preparing_ = new QWidget(this);
    preparing_->setObjectName(QStringLiteral("slates.preparing"));
    {
        auto* l = new QVBoxLayout(preparing_);
        auto* box = new QWidget(preparing_);
        box->setMaximumWidth(520);
        auto* bl = new QVBoxLayout(box);
        preparingTitle_ = roleLabel(TextRole::headline, {}, box);
        preparingTitle_->setAlignment(Qt::AlignCenter);
        preparingLine_ = roleLabel(TextRole::smallBody, {}, box);
        preparingLine_->setObjectName(QStringLiteral("slates.preparing.line"));
        preparingLine_->setAlignment(Qt::AlignCenter);
        preparingBar_ = new QProgressBar(box);
        preparingBar_->setObjectName(QStringLiteral("slates.preparing.bar"));
        preparingBar_->setTextVisible(false);
        bl->addWidget(preparingTitle_);
        bl->addWidget(preparingLine_);
        bl->addWidget(preparingBar_);
        l->addStretch();
        l->addWidget(box, 0, Qt::AlignHCenter);
        l->addStretch();
    }
    outer->addWidget(preparing_, 1);

    message_ = roleLabel(TextRole::body, {}, this);
    message_->setObjectName(QStringLiteral("slates.message"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setMaximumWidth(640);
    outer->addWidget(message_, 1, Qt::AlignCenter);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("slates.scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget;
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(32, 20, 32, 24);
    listLayout_->setSpacing(12);
    intro_ = roleLabel(TextRole::smallBody, {}, list_);
    listLayout_->addWidget(intro_);
    resultBox_ = new QWidget(list_);
    resultBox_->setObjectName(QStringLiteral("slates.result"));
    {
        auto* rl = new QVBoxLayout(resultBox_);
        rl->setContentsMargins(0, 8, 0, 0);
        resultTitle_ = new Eyebrow({}, resultBox_);
        rl->addWidget(resultTitle_);
        resultText_ = plainLabel({}, resultBox_);
        resultText_->setObjectName(QStringLiteral("slates.result.lines"));
        resultText_->setFont(roleFont(TextRole::mono));
        resultText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        rl->addWidget(resultText_);
    }
    listLayout_->addWidget(resultBox_);
    // The stretch stays last, while sections are inserted above the result box, so the content
    // keeps to the top of a tall window.
    listLayout_->addStretch();
    scroll_->setWidget(list_);
    outer->addWidget(scroll_, 1);

    bottom_ = new QWidget(this);
    bottom_->setObjectName(QStringLiteral("slates.bottom"));
    {
        auto* bl = new QHBoxLayout(bottom_);
        bl->setContentsMargins(28, 10, 28, 14);
        status_ = plainLabel({}, bottom_);
        status_->setObjectName(QStringLiteral("slates.status"));
        bl->addWidget(status_, 1);
        compute_ = button(QStringLiteral("slates.compute"), "outlined", nullptr, bottom_);
        bl->addWidget(compute_);
        use_ = button(QStringLiteral("slates.use"), nullptr, nullptr, bottom_);
        bl->addWidget(use_);
    }
    outer->addWidget(bottom_);

    connect(back_, &QPushButton::clicked, this, [this] {
        if (services_.pages) services_.pages->pop();
    });
    connect(again_, &QPushButton::clicked, this, &SlateCheckPage::prepareAgain);
    connect(compute_, &QPushButton::clicked, this, [this] { apply(); });
    connect(use_, &QPushButton::clicked, this, &SlateCheckPage::finish);

    // Three sources can change what is shown: the shared preparation, this page's own check, and
    // the language.
    watch(services_.controller.slates());
    watch(*check_);
    watch(services_.locale);
    // Texts come first, because retranslate() clears the signature and refresh() then builds the
    // list with labels in the current language.
    retranslate();
    refresh();
}

// Members are destroyed before the base class deletes child widgets. Without the explicit delete,
// the tiles would outlive a cache owned by this page while still holding a reference to it.
SlateCheckPage::~SlateCheckPage() {
    // The rows draw from the cache: they go first.
    delete scroll_;
}

QCoro::Task<std::optional<Json>> SlateCheckPage::open(Services& services, std::vector<std::string> offloads,
                                                      std::string server, std::optional<std::string> token,
                                                      std::optional<std::string> project) {
    if (!services.pages) co_return std::nullopt;
    // The outcome is shared between page and coroutine, so it can be read after the page is gone.
    // It stays empty when the page is left by the back button.
    auto closedWith = std::make_shared<std::optional<Json>>();
    auto* page =
        new SlateCheckPage(services, std::move(offloads), std::move(server), std::move(token), std::move(project));
    page->closedWith_ = closedWith;
    auto pushing = services.pages->push(page);
    co_await pushing;
    co_return std::optional<Json>(*closedWith);
}

void SlateCheckPage::showEvent(QShowEvent* event) {
    View::showEvent(event);
    // A page can be shown more than once, for example after being covered. Only the first time
    // starts the check, so returning does not repeat it.
    if (opened_) return;
    opened_ = true;
    check_->open();
}

void SlateCheckPage::prepareAgain() {
    check_->prepareAgain();
}

void SlateCheckPage::setScenePick(const std::string& clip, std::optional<Json> pick) {
    check_->setScenePick(clip, std::move(pick));
}

void SlateCheckPage::finish() {
    const auto outcome = check_->outcome();
    // Without an outcome the page stays open. The value is written before the pop, because the pop
    // is what lets open() go on and read it.
    if (!outcome) return;
    if (closedWith_) *closedWith_ = *outcome;
    if (services_.pages) services_.pages->pop();
}

void SlateCheckPage::retranslate() {
    back_->setText(tr("Back to the day"));
    title_->setText(tr("Slate check"));
    again_->setText(tr("Prepare again"));
    preparingTitle_->setText(tr("Preparing the slate strips…"));
    intro_->setText(
        tr("For each clip, the node found the clap in the sound file and cut the frames where the picture should "
           "close the sticks. Tap the FIRST frame with the sticks fully closed (a blurred, half-way frame does not "
           "count)."));
    resultTitle_->setEyebrowText(tr("Result"));
    shownSignature_.clear();  // the section labels are rebuilt in the new language
}

// Puts the whole page in line with the current state and can be called at any time. It shows one
// of three things: the progress, a message, or the list with its bottom bar.
void SlateCheckPage::refresh() {
    const SlatePreparation& c = services_.controller.slates();
    const SlateCheck& check = *check_;
    // When settle() returns true this pass ends before any widget is touched.
    if (check_->settle()) return;
    const bool preparing = c.slatesPreparing();
    again_->setVisible(!preparing);
    preparing_->setVisible(preparing);
    if (preparing) {
        const auto done = c.slatesDone();
        const auto total = c.slatesTotal();
        keepText(preparingLine_, total < 1 ? tr("Reading the sound files and crossing timecode.")
                                           : tr("%1 of %2 clips. Each one decodes a few seconds of camera original.")
                                                 .arg(static_cast<qlonglong>(done))
                                                 .arg(static_cast<qlonglong>(total)));
        if (total < 1) {
            // A range from 0 to 0 makes QProgressBar show a busy animation, used for as long as
            // the number of clips is unknown.
            preparingBar_->setRange(0, 0);
        } else {
            // The counts are 64 bit and the bar takes an int, so the total is capped at a million
            // and the progress is held within the range. With 12 of 40 clips the bar stands at 12
            // in a range of 40.
            preparingBar_->setRange(0, static_cast<int>(std::min<std::int64_t>(total, 1'000'000)));
            preparingBar_->setValue(static_cast<int>(std::clamp<std::int64_t>(done, 0, preparingBar_->maximum())));
        }
    }
    // The preparation is shared, so its error is shown only if its key is this page's key or it
    // has none. An error that belongs to another set of clips stays hidden.
    const bool ownState = c.slatesKey() == check.key() || !c.slatesKey();
    const std::optional<std::string> error = !preparing && ownState ? c.slatesError() : std::nullopt;
    const auto& shown = check.packets();
    message_->setVisible(!preparing && (error || shown.empty()));
    if (error) {
        keepText(message_, tr("Could not prepare the slates: %1").arg(q(*error)));
        setTextColour(message_, QColor(colours::errorRed));
    } else {
        keepText(message_, tr("Nothing to check: no clip has a sound file to compare with."));
        setTextColour(message_, QColor(colours::muted));
    }
    const bool listing = !preparing && !error && !shown.empty();
    scroll_->setVisible(listing);
    bottom_->setVisible(listing);
    if (!listing) return;

    // The order matters: refreshList() goes through the rows that rebuildList() has just created
    // or kept.
    rebuildList();
    refreshList();
}

void SlateCheckPage::rebuildList() {
    const auto& all = check_->packets();
    // The signature covers what decides which rows exist: the key and each clip with its kind and
    // status. Picks are left out on purpose, so marking a frame updates the rows in place and the
    // list keeps its scroll position. A new value that rows read only in their constructor has to
    // be added here.
    std::string signature = services_.controller.slates().slatesKey().value_or("");
    for (const auto& p : all)
        signature += "\n" + p.clip + "\t" + p.kind + "\t" + std::to_string(static_cast<int>(p.status));
    if (signature == shownSignature_) return;
    shownSignature_ = signature;

    // The sections' containers hold the rows; deleting a container deletes them.
    for (QWidget* w : list_->findChildren<QWidget*>(QStringLiteral("slates.section"), Qt::FindDirectChildrenOnly))
        delete w;
    // These lists hold plain pointers to the rows just deleted, so they are emptied before
    // anything can walk through them.
    verifyTiles_.clear();
    pairRows_.clear();
    sceneRows_.clear();

    std::vector<const SlatePacket*> verify, pair, scene;
    // The pointers refer to the check's own list and live only until the end of this method. A
    // packet that is neither a timecode match nor of the scene kind lands in the pair section.
    for (const auto& p : all) (p.isVerify() ? verify : p.kind == "scene" ? scene : pair).push_back(&p);
    // Looked up after the old sections are gone. With the intro at 0 the result box is then at 1,
    // and the sections go in at 1, 2 and 3, each pushing the box further down.
    int at = listLayout_->indexOf(resultBox_);
    const auto section = [&](const QString& label, const QString& explanation, const char* kind) {
        auto* box = new QWidget(list_);
        box->setObjectName(QStringLiteral("slates.section"));
        box->setProperty("section", QLatin1String(kind));
        auto* l = new QVBoxLayout(box);
        l->setContentsMargins(0, 10, 0, 0);
        l->setSpacing(8);
        auto* eyebrow = new Eyebrow(label, box);
        eyebrow->setObjectName(QStringLiteral("section.label"));
        l->addWidget(eyebrow);
        auto* text = roleLabel(TextRole::smallBody, explanation, box);
        setTextColour(text, QColor(colours::muted));
        l->addWidget(text);
        listLayout_->insertWidget(at++, box);
        return l;
    };
    if (!verify.empty()) {
        auto* l = section(tr("Matches by timecode · %1").arg(verify.size()),
                          tr("Each picture is the frame where the audio says the clap sounds. Sticks closed = in "
                             "sync. Open or still moving = tap it and mark the real closing frame."),
                          "verify");
        auto* grid = new QWidget;
        auto* flow = new FlowLayout(grid, 10, 10);
        for (const SlatePacket* p : verify) {
            auto* tile = new VerifyTile(*this, *p, grid);
            verifyTiles_.push_back(tile);
            flow->addWidget(tile);
        }
        l->addWidget(grid);
    }
    if (!pair.empty()) {
        auto* l = section(tr("No timecode match · %1").arg(pair.size()),
                          tr("The camera timecode does not match the recorder on these clips. Mark the closing frame "
                             "on each so the node can sync them."),
                          "pair");
        for (const SlatePacket* p : pair) {
            auto* row = new PairRow(*this, *p, l->parentWidget());
            pairRows_.push_back(row);
            l->addWidget(row);
        }
    }
    if (!scene.empty()) {
        auto* l = section(tr("Scene and take to decide · %1").arg(scene.size()),
                          tr("The sound file, the camera report and the script report disagree on these clips. Read "
                             "the slate in the frames and pick what it says."),
                          "scene");
        for (const SlatePacket* p : scene) {
            // The callback takes the clip by value, since p points into a list that may have
            // changed by the time the person answers.
            auto* row = new SceneRow(
                services_, *cache_, *p, [this, clip = p->clip](std::optional<Json> pick) { setScenePick(clip, pick); },
                l->parentWidget());
            sceneRows_.push_back(row);
            l->addWidget(row);
        }
    }
}

void SlateCheckPage::refreshList() {
    const SlateCheck& check = *check_;
    for (VerifyTile* tile : verifyTiles_) tile->update(check.picks(), check.decided());
    for (PairRow* row : pairRows_) row->update(check.picks());
    for (SceneRow* row : sceneRows_) {
        // Drops the 12 characters of the prefix set in SceneRow's constructor, so
        // "slate.scene.A001" gives the key "A001". A clip without an entry shows as undecided.
        const std::string clip = row->objectName().mid(QStringLiteral("slate.scene.").size()).toStdString();
        const auto it = check.scenePicks().find(clip);
        row->setPick(it == check.scenePicks().end() ? std::nullopt : std::optional<Json>(*it));
    }
    const std::optional<SlateResult>& result = check.syncResult();
    resultBox_->setVisible(result.has_value());
    if (result) {
        const auto& l10n = AppLocalizations::of(services_.locale);
        keepText(resultText_, slate::resultLines(l10n, *result, services_.controller.slates().slatesFps()).join('\n'));
    }
    keepText(status_, slate::barStatus(slate::pendingCount(check.packets(), check.picks()), result));
    compute_->setText(check.computing() ? tr("Computing…") : tr("Compute rules"));
    // The button is off while a computation runs, so a second one cannot be started from here.
    compute_->setEnabled(!check.computing());
    use_->setText(rulesCount(result) > 0 ? tr("Use these corrections") : tr("Use as is"));
    // Going on without corrections also needs a computed result, so the page cannot be finished
    // before the rules have been worked out once.
    use_->setEnabled(result.has_value());
}

// Asks for the closing frame in one or two rounds. A strip with a step above 1 is coarse, and a
// tap there cuts a fine strip around that frame and asks again; the tap in the fine strip is what
// gets stored. Tapping 1240 and then 1238 stores 1238. The clip is passed by value because the
// coroutine outlives the click.
QCoro::Task<> SlateCheckPage::openStrip(std::string clip) {
    QPointer<SlateCheckPage> self(this);
    Services& s = services_;
    SlateCheck& check = *check_;
    const auto& all = check.packets();
    const auto found = std::find_if(all.begin(), all.end(), [&](const SlatePacket& p) { return p.clip == clip; });
    if (found == all.end() || !found->usable() || !s.dialogs) co_return;
    // The packet is copied, since the check's list may be replaced while the dialogs are open and
    // the found iterator would then be dangling.
    const SlatePacket packet = *found;
    std::vector<std::int64_t> frames = packet.frames;
    std::vector<std::string> tiles = packet.tiles;
    bool fine = packet.step == 1;
    std::optional<std::int64_t> highlight = slate::pickOf(packet, check.picks());
    for (;;) {
        auto asking = StripDialog::ask(*s.dialogs, *cache_, packet, frames, tiles, fine, highlight);
        const auto answer = co_await asking;
        // Dismissing either strip ends the whole question and leaves the earlier pick alone, so a
        // coarse tap by itself is never stored. The page may also have closed meanwhile, and check
        // and s must not be used then.
        if (!answer || !self) co_return;
        // The no slate answer is final in a coarse strip too, as there is nothing to zoom in on.
        if (answer->noSlate || fine) {
            check.pick(clip, answer->noSlate ? std::nullopt : answer->frame);
            co_return;
        }
        const std::int64_t tapped = *answer->frame;
        std::optional<FineStrip> strip;
        // The exception is kept and handled after the check of self, because showing the message
        // uses members of a page that may be gone.
        std::exception_ptr failure;
        try {
            auto cutting = check.fineStrip(packet, tapped);
            strip = co_await cutting;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        if (failure) {
            if (s.snack) s.snack->showMessage(tr("Could not cut the fine strip: %1").arg(q(errorText(failure))));
            co_return;
        }
        frames = strip->frames;
        tiles = strip->tiles;
        // Sends the loop round once more with consecutive frames, after which any answer returns.
        // The coarse tap becomes the highlighted cell if the fine strip contains it.
        fine = true;
        highlight = tapped;
    }
}

// Starts the computation and reports nothing but a failure. A good result is held by the check and
// appears through refreshList(), and the page may be closed before it arrives.
QCoro::Task<> SlateCheckPage::apply() {
    QPointer<SlateCheckPage> self(this);
    Services& s = services_;
    auto applying = check_->apply();
    const std::optional<std::string> failure = co_await applying;
    if (!self) co_return;
    if (failure && s.snack) s.snack->showMessage(tr("Could not compute the rules: %1").arg(q(*failure)));
}

}  // namespace qz::app
