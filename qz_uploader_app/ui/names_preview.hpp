#pragma once
// The names every clip of a day will be delivered under, before it is processed here: rows of
// the core's names preview grouped by camera in one list view (a day holds up to about a
// thousand clips), with each name that needs a look in amber and its reason beside it. The
// dialog only shows; it changes nothing.
//
//   std::vector<NamePreviewRow> rows;
//   for (const auto& item : co_await controller.previewNames(folders, day, project, picks))
//       rows.push_back(NamePreviewRow::fromJson(item));
//   co_await showNamesPreview(*services.dialogs, rows);

#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QAbstractListModel>

#include <string>
#include <utility>
#include <vector>

class QLabel;
class QListView;

namespace qz::app {

//! One clip of the names preview.
struct NamePreviewRow {
    std::string clip;                  //!< the camera file name
    std::string name;                  //!< the name it will be delivered under
    std::string camera;                //!< camera letter or name, for grouping
    std::optional<TakeStatus> status;  //!< the scene and take decision; undecided matters here

    //! Each member's text form; the empty text when missing or null (the status: none).
    static NamePreviewRow fromJson(const Json& json);
    //! The clip keeps its camera file name.
    bool unnamed() const { return name == clip; }
    //! The core made the name unique with "_" and the clip name: another clip has the same one.
    bool collided() const;
    //! A scene written with one digit: "ESC" and a digit not followed by another.
    bool offPattern() const;
    bool needsLook() const { return unnamed() || collided() || offPattern() || status == TakeStatus::undecided; }
};

//! Rows grouped by their exact camera text, groups in ascending order (no camera first), rows
//! in the reply's order inside each.
std::vector<std::pair<std::string, std::vector<NamePreviewRow>>> groupByCamera(const std::vector<NamePreviewRow>& rows);

//! The list's items: a title per camera group, then its clips.
class NamesPreviewModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { KindRole = Qt::UserRole + 1, ClipRole, ReasonRole, ColourRole };
    enum Kind { Group = 0, Clip = 1 };
    explicit NamesPreviewModel(const std::vector<NamePreviewRow>& rows, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    //! DisplayRole: the group's title or the clip's delivery name; ClipRole the clip name cut to
    //! ten characters; ReasonRole the reason, also the tooltip (ToolTipRole) of a clip with one;
    //! ColourRole the colour of name and reason.
    QVariant data(const QModelIndex& index, int role) const override;

private:
    struct Item {
        Kind kind;
        std::string camera;
        int count = 0;
        NamePreviewRow row;
    };
    std::vector<Item> items_;
};

//! The widths of a clip row's three columns in a row of a given width.
struct NameColumns {
    int name;
    int clip;
    int reason;
};

class NamesPreviewDialog : public Dialog {
    Q_OBJECT
public:
    explicit NamesPreviewDialog(std::vector<NamePreviewRow> rows, QWidget* parent = nullptr);
    QListView* list() const { return list_; }
    //! The name column is as wide as the widest name (at most half the row), the clip column
    //! fixed, and the reason takes the rest.
    NameColumns columnsAt(int rowWidth) const;

    //! Why a row needs a look (the first case that holds), or the empty text.
    static QString reasonOf(const NamePreviewRow& row);
    //! "{n} clips, as they will be delivered".
    static QString titleOf(std::size_t rows);
    //! The summary line and its colour.
    static std::pair<QString, QRgb> summaryOf(const std::vector<NamePreviewRow>& rows);
    //! "Camera {camera} · {k}".
    static QString groupTitle(const std::string& camera, int count);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    std::vector<NamePreviewRow> rows_;
    int widestName_ = 0;
    QLabel* title_;
    QLabel* summary_;
    QListView* list_;
};

//! Shows the rows until the operator closes the dialog.
QCoro::Task<> showNamesPreview(DialogHost& host, std::vector<NamePreviewRow> rows);

}  // namespace qz::app
