#pragma once
// The slate check: a full page over the setup page on which the operator confirms, clip by
// clip, the frame where the sticks close (verify tiles and pair rows), decides scene and take
// where the sources disagree (scene rows), and has the core turn the picks into sync rules.
// The page does no media work: the core cuts the frame strips as JPEG tiles and the page only
// shows them, decoded off the GUI thread at the size they are drawn, kept in a cache bounded
// in bytes; a tile that cannot be read shows a placeholder.
//
//   auto opening = SlateCheckPage::open(services, offloads, server, token, project);
//   if (auto result = co_await opening) rules = (*result)["sync_rules"];
//
// The dialogs the page asks its answers with are here too: the strip of frames to tap
// (StripDialog), the enlarged frame (FrameViewer), and the scene and take typed by hand
// (SceneTakeDialog) behind a scene row (SceneRow).

#include "qz_uploader_app/state/slate_check.hpp"
#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QCoroTask>
#include <QFrame>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qz::app {

class AppLocalizations;
class Eyebrow;

// --- Tiles -------------------------------------------------------------------------------------

//! Tile images by file and drawn size, decoded by QImageReader at that size on the cache's own
//! worker threads, least recently used dropped past the byte bound. Owned by one page; its
//! destructor waits for the decodes under way.
class TileCache : public QObject {
    Q_OBJECT
public:
    enum class Fit { crop, whole };  //!< cover the box (cut to fill), or fit inside it whole
    struct Options {
        std::size_t maxBytes = 96u << 20;
        int threads = 2;
        //! The comparison the benchmark draws: every image decoded whole on the GUI thread at
        //! each paint, nothing kept.
        bool naive = false;
    };
    TileCache() : TileCache(Options{}) {}
    explicit TileCache(Options options, QObject* parent = nullptr);
    ~TileCache() override;

    struct Tile {
        QImage image;         //!< null while it loads or when it failed
        bool failed = false;  //!< the file is missing or not a readable image
    };
    //! The tile for a box of `size` device pixels; a decode starts when it is not cached, and
    //! `requester` is repainted when it ends.
    Tile get(const QString& path, QSize size, Fit fit, QWidget* requester);
    std::size_t bytes() const { return bytes_; }
    int decodes() const { return decodes_; }
    int waiting() const { return static_cast<int>(waiters_.size()); }
    //! Decodes one file for a box as the workers do (a null image on failure).
    static QImage decode(const QString& path, QSize size, Fit fit);

private:
    struct Entry {
        QString key;
        Tile tile;
        std::size_t bytes = 0;
    };
    void store(const QString& key, Tile tile);

    Options options_;
    QThreadPool pool_;
    std::list<Entry> lru_;  //!< most recent first
    QHash<QString, std::list<Entry>::iterator> index_;
    QHash<QString, std::vector<QPointer<QWidget>>> waiters_;
    std::size_t bytes_ = 0;
    int decodes_ = 0;
};

//! One tile drawn from the cache: cropped to fill (or whole), an optional frame number on a
//! dark box in its top-left corner and an optional border; clickable when told so.
class TileView : public QWidget {
    Q_OBJECT
public:
    TileView(TileCache& cache, QString path, TileCache::Fit fit, QSize size, QWidget* parent = nullptr);
    void setBadge(const QString& text, QRgb colour);
    void setBorder(std::optional<QRgb> colour);
    void setClickable(bool on);
    const QString& path() const { return path_; }
    const QString& badge() const { return badge_; }
    QRgb badgeColour() const { return badgeColour_; }
    std::optional<QRgb> border() const { return border_; }
    //! True when the tile showed its placeholder at the last paint (no file, unreadable).
    bool placeholder() const { return placeholder_; }
    QSize sizeHint() const override { return size_; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TileCache& cache_;
    QString path_;
    TileCache::Fit fit_;
    QSize size_;
    QString badge_;
    QRgb badgeColour_ = 0;
    std::optional<QRgb> border_;
    bool clickable_ = false;
    bool placeholder_ = false;
};

// --- What the page makes of packets and picks ------------------------------------------------

namespace slate {

struct StripResult {
    std::optional<std::int64_t> frame;
    bool noSlate = false;
};

struct Status {
    QString text;
    QRgb colour;
};

Status verifyStatus(const SlatePacket& packet, std::optional<std::int64_t> pick, bool decided);
Status pairStatus(const SlatePacket& packet, std::optional<std::int64_t> pick, bool decided);
//! The bottom bar's status text.
QString barStatus(int pending, const std::optional<SlateResult>& result);
//! The result section's lines at `fps`.
QStringList resultLines(const AppLocalizations& l10n, const SlateResult& result, double fps);
//! A scene pick as "{scene} T{take}", " MOS" at the end when it is MOS.
QString sceneLabel(const Json& pick);
//! The pick names the candidate's scene and take (MOS is not compared).
bool sceneMatches(const std::optional<Json>& pick, const Json& candidate);
//! The scene/take dialog's answer: none while the scene is blank; a one-digit take gets a
//! leading 0; false start makes the take "FALSO".
std::optional<Json> sceneTakePick(const QString& scene, const QString& take, bool mos, bool falseStart);

}  // namespace slate

// --- Dialogs -----------------------------------------------------------------------------------

//! The strip of frames to tap; finishes with 1 and result() set, or dismissed.
class StripDialog : public Dialog {
    Q_OBJECT
public:
    StripDialog(TileCache& cache, const SlatePacket& packet, std::vector<std::int64_t> frames,
                std::vector<std::string> tiles, bool fine, std::optional<std::int64_t> highlight);
    const slate::StripResult& result() const { return result_; }
    //! Taps cell i as the operator would.
    void tap(std::size_t i);
    //! A large dialog: the host fits it inside the page area.
    QSize sizeHint() const override { return {1100, 720}; }
    static QCoro::Task<std::optional<slate::StripResult>> ask(DialogHost& host, TileCache& cache,
                                                              const SlatePacket& packet,
                                                              std::vector<std::int64_t> frames,
                                                              std::vector<std::string> tiles, bool fine,
                                                              std::optional<std::int64_t> highlight);

private:
    std::vector<std::int64_t> frames_;
    slate::StripResult result_;
};

//! One frame enlarged, stepping through the tiles with its buttons and the arrow keys.
class FrameViewer : public Dialog {
    Q_OBJECT
public:
    FrameViewer(TileCache& cache, QString title, std::vector<std::string> tiles, int start);
    int index() const { return i_; }
    void move(int d);
    QSize sizeHint() const override { return {1100, 720}; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void show(int i);
    TileCache& cache_;
    QString title_;
    std::vector<std::string> tiles_;
    int i_;
    QLabel* heading_;
    QPushButton* previous_;
    QPushButton* next_;
    QWidget* frame_;
    QVBoxLayout* frameSlot_;
};

//! Scene and take typed from the slate; finishes with 1 and pick() set, or 0 for "Cancel".
class SceneTakeDialog : public Dialog {
    Q_OBJECT
public:
    SceneTakeDialog(const QString& clipLabel, const std::optional<Json>& pick);
    //! Closes with the pick unless the scene is blank.
    void save();
    const Json& pick() const { return pick_; }
    static QCoro::Task<std::optional<Json>> ask(DialogHost& host, QString clipLabel, std::optional<Json> pick);

private:
    QLineEdit* scene_;
    QLineEdit* take_;
    QCheckBox* mos_;
    QCheckBox* falseStart_;
    Json pick_;
};

//! One clip of the scene section: its frames, its candidates, a typed pick and "Leave as it
//! is"; every decision goes to `onChanged` (a pick or none).
class SceneRow : public QFrame {
    Q_OBJECT
public:
    using OnChanged = std::function<void(std::optional<Json>)>;
    SceneRow(Services& services, TileCache& cache, const SlatePacket& packet, OnChanged onChanged,
             QWidget* parent = nullptr);
    void setPick(const std::optional<Json>& pick);
    QCoro::Task<> typeIn();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Services& services_;
    TileCache& cache_;
    SlatePacket packet_;
    OnChanged onChanged_;
    std::optional<Json> pick_;
    std::vector<QPushButton*> candidates_;
    QPushButton* typed_;
    QPushButton* other_;
    QPushButton* leave_;
};

// --- The page ----------------------------------------------------------------------------------

class SlateCheckPage : public View {
    Q_OBJECT
public:
    SlateCheckPage(Services& services, std::vector<std::string> offloads, std::string server,
                   std::optional<std::string> token, std::optional<std::string> project, TileCache* cache = nullptr,
                   QWidget* parent = nullptr);
    ~SlateCheckPage() override;

    //! Pushes the page and waits until it closes: {"sync_rules", "scene_picks"} when closed with
    //! its main button, none by its back control.
    static QCoro::Task<std::optional<Json>> open(Services& services, std::vector<std::string> offloads,
                                                 std::string server, std::optional<std::string> token,
                                                 std::optional<std::string> project);

    //! What the page shows and the operator decided.
    SlateCheck& check() const { return *check_; }
    const slate::Picks& picks() const { return check_->picks(); }
    const Json& scenePicks() const { return check_->scenePicks(); }
    const std::optional<Json>& result() const { return check_->result(); }
    bool computing() const { return check_->computing(); }
    TileCache& tiles() { return *cache_; }

    QCoro::Task<> openStrip(std::string clip);
    QCoro::Task<> apply();
    void prepareAgain();
    void setScenePick(const std::string& clip, std::optional<Json> pick);

protected:
    void refresh() override;
    void retranslate() override;
    void showEvent(QShowEvent* event) override;

private:
    class VerifyTile;
    class PairRow;
    void rebuildList();
    void refreshList();
    void finish();

    Services& services_;
    std::unique_ptr<SlateCheck> check_;
    std::unique_ptr<TileCache> ownCache_;
    TileCache* cache_;
    std::shared_ptr<std::optional<Json>> closedWith_;

    bool opened_ = false;
    std::string shownSignature_;

    QPushButton* back_;
    QLabel* title_;
    QPushButton* again_;
    QWidget* preparing_;
    QLabel* preparingTitle_;
    QLabel* preparingLine_;
    QProgressBar* preparingBar_;
    QLabel* message_;
    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QLabel* intro_;
    std::vector<VerifyTile*> verifyTiles_;
    std::vector<PairRow*> pairRows_;
    std::vector<SceneRow*> sceneRows_;
    QWidget* resultBox_;
    Eyebrow* resultTitle_;
    QLabel* resultText_;
    QWidget* bottom_;
    QLabel* status_;
    QPushButton* compute_;
    QPushButton* use_;
};

}  // namespace qz::app
