// The names preview: the rows' flags and reasons as a table, the grouping by camera (no camera
// first, the reply's order inside a group), the list's items and colours, the dialog's header
// and summary, its close button, a day of a thousand clips, and Spanish.

#include "qz_uploader_app/ui/names_preview.hpp"
#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "tests/app/page_rig.hpp"

#include <QLabel>
#include <QListView>
#include <QTest>
#include <QToolButton>

namespace qz::app::names_preview_test {
namespace {

// The defaults give a clip of camera A with no status text, so each table names only what matters
// to it. The status is passed as the word the core uses and goes through takeStatusFrom.
NamePreviewRow row(std::string clip, std::string name, std::string camera = "A", std::string status = "") {
    return {std::move(clip), std::move(name), std::move(camera), takeStatusFrom(status)};
}

TEST(NamePreviewRows, FlagsAndReasons) {
    test::uiApp();
    struct Row {
        const char* name;
        NamePreviewRow row;
        // In this table needsLook is true when one of the other three flags is set or the status
        // is undecided, and the reason is empty exactly when needsLook is false.
        bool unnamed, collided, offPattern, needsLook;
        QString reason;
    };
    // A name equal to the clip is unnamed, and that wins over an undecided status and over
    // collided. A collided name is a different one that ends in an underscore and the clip, as
    // ESC12_T3_A_A001C002 does for A001C002. Off pattern means ESC1 alone or before an underscore,
    // in capitals, so ESC12 passes.
    const std::vector<Row> rows = {
        {"unnamed, never collided, even undecided", row("A001C001", "A001C001", "A", "undecided"), true, false, false,
         true, "No scene or take: delivered with the camera file name"},
        {"unnamed though its name holds _ and itself", row("A_1", "A_1"), true, false, false, true,
         "No scene or take: delivered with the camera file name"},
        {"made unique", row("A001C002", "ESC12_T3_A_A001C002"), false, true, false, true,
         "Another clip has the same scene, take and camera"},
        {"ESC1_", row("A001C003", "ESC1_T2_A"), false, false, true, true, "Scene written with one digit"},
        {"ESC1 alone", row("A001C003", "ESC1"), false, false, true, true, "Scene written with one digit"},
        {"ESC12 is not", row("A001C004", "ESC12_T2_A"), false, false, false, false, ""},
        {"lower-case esc never is", row("A001C005", "esc1_T2_A"), false, false, false, false, ""},
        {"undecided", row("A001C006", "ESC12_T4_A", "A", "undecided"), false, false, false, true,
         "Scene and take to decide in Check slates"},
        {"clean", row("A001C007", "ESC12_T5_A", "A", "decided"), false, false, false, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.row.unnamed(), r.unnamed);
        EXPECT_EQ(r.row.collided(), r.collided);
        EXPECT_EQ(r.row.offPattern(), r.offPattern);
        EXPECT_EQ(r.row.needsLook(), r.needsLook);
        EXPECT_EQ(NamesPreviewDialog::reasonOf(r.row), r.reason);
    }
    // Values of the wrong type do not make the reading fail: a null name becomes empty and the
    // number 7 becomes "7". A missing status stays without a value.
    const auto read = NamePreviewRow::fromJson(Json::parse(R"({"clip":"A001C001","name":null,"camera":7})"));
    EXPECT_EQ(read.clip, "A001C001");
    EXPECT_EQ(read.name, "");
    EXPECT_EQ(read.camera, "7");
    EXPECT_EQ(read.status, std::nullopt);
}

TEST(NamePreviewRows, GroupedByCameraWithoutACameraFirst) {
    // Groups come in plain character order: the empty camera first, then A, B and a, as capitals
    // sort before small letters. A and a stay apart. A1 and A2 are not neighbours in the input but
    // must keep their order.
    const auto groups = groupByCamera(
        {row("B1", "n", "B"), row("A1", "n", "A"), row("X1", "n", ""), row("A2", "n", "A"), row("a1", "n", "a")});
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].first, "");
    EXPECT_EQ(groups[1].first, "A");
    EXPECT_EQ(groups[2].first, "B");
    EXPECT_EQ(groups[3].first, "a");
    ASSERT_EQ(groups[1].second.size(), 2u);
    EXPECT_EQ(groups[1].second[0].clip, "A1");
    EXPECT_EQ(groups[1].second[1].clip, "A2");
}

//! The dialog over a host, open until closed.
struct Rig : test::PageRig {
    bool closed = false;

    explicit Rig(std::vector<NamePreviewRow> rows) : PageRig({.window = {1000, 800}}) {
        // The rig and the rows are parameters and not captures. A coroutine keeps its parameters
        // in its own frame, while captures would go with the temporary lambda once this line ends.
        [](Rig& rig, std::vector<NamePreviewRow> r) -> QCoro::Task<> {
            auto showing = showNamesPreview(*rig.host, std::move(r));
            // The coroutine rests here until the dialog closes and then writes to the rig, so the
            // Rig has to outlive the dialog. Each test closes its dialog before it returns.
            co_await showing;
            rig.closed = true;
        }(*this, std::move(rows));
    }
    Dialog* dialog() const { return host->current(); }
    QAbstractItemModel* model() const { return test::find<QListView>(dialog(), "names.list")->model(); }
    // Without a role this reads the text the list shows; the model's own roles give the kind,
    // clip, colour and reason.
    QVariant at(int i, int role = Qt::DisplayRole) const { return model()->index(i, 0).data(role); }
};

TEST(NamesPreviewDialog, AnEmptyReply) {
    // An empty reply still opens the dialog. With no clip that needs a look, the summary takes its
    // green form.
    Rig rig({});
    ASSERT_NE(rig.dialog(), nullptr);
    EXPECT_EQ(test::find<QLabel>(rig.dialog(), "names.title")->text(), "0 clips, as they will be delivered");
    auto* summary = test::find<QLabel>(rig.dialog(), "names.summary");
    EXPECT_EQ(summary->text(), "Every clip has a clean scene and take name.");
    EXPECT_EQ(summary->palette().color(QPalette::WindowText), QColor::fromRgba(colours::okGreen));
    EXPECT_EQ(rig.model()->rowCount(), 0);
    QTest::mouseClick(test::find<QToolButton>(rig.dialog(), "names.close"), Qt::LeftButton);
    // closed is set only when the waiting coroutine goes on, so this proves that the button ends
    // showNamesPreview and does not merely hide the dialog.
    EXPECT_TRUE(test::spinUntil([&] { return rig.closed; }));
}

TEST(NamesPreviewDialog, GroupsAndRows) {
    // Two of the four need a look: X1.mov, whose name is the clip itself, and ESC1_T1_A, with its
    // one-digit scene. The first clip's long file name is there to be cut.
    Rig rig({row("A001C001_230815_R1AB.mov", "ESC12_T3_A"), row("X1.mov", "X1.mov", ""), row("A001C002", "ESC1_T1_A"),
             row("B001C001", "ESC12_T3_B", "B")});
    EXPECT_EQ(test::find<QLabel>(rig.dialog(), "names.title")->text(), "4 clips, as they will be delivered");
    auto* summary = test::find<QLabel>(rig.dialog(), "names.summary");
    EXPECT_EQ(summary->text(), "2 clips need a look before processing.");
    EXPECT_EQ(summary->palette().color(QPalette::WindowText), QColor::fromRgba(colours::amber));
    // Titles and clips share one flat list, so three groups and four clips make seven rows. The
    // empty camera leaves two spaces in its title. The clip text and colour of a title are only
    // fillers, since the loop checks them for clips alone.
    const std::vector<std::tuple<int, QString, QString, QRgb>> items = {
        {NamesPreviewModel::Group, "Camera  · 1", "", colours::text},
        {NamesPreviewModel::Clip, "X1.mov", "X1.mov", colours::amber},
        {NamesPreviewModel::Group, "Camera A · 2", "", colours::text},
        {NamesPreviewModel::Clip, "ESC12_T3_A", "A001C001_2", colours::text},
        {NamesPreviewModel::Clip, "ESC1_T1_A", "A001C002", colours::amber},
        {NamesPreviewModel::Group, "Camera B · 1", "", colours::text},
        {NamesPreviewModel::Clip, "ESC12_T3_B", "B001C001", colours::text},
    };
    // Has to stop the test on a mismatch, because the loop below reads the model by the index of
    // this table.
    ASSERT_EQ(rig.model()->rowCount(), static_cast<int>(items.size()));
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        SCOPED_TRACE(i);
        const auto& [kind, text, clip, colour] = items[static_cast<std::size_t>(i)];
        EXPECT_EQ(rig.at(i, NamesPreviewModel::KindRole).toInt(), kind);
        EXPECT_EQ(rig.at(i).toString(), text);
        if (kind == NamesPreviewModel::Clip) {
            EXPECT_EQ(rig.at(i, NamesPreviewModel::ClipRole).toString(), clip) << "cut to ten characters";
            EXPECT_EQ(rig.at(i, NamesPreviewModel::ColourRole).toUInt(), colour);
        }
    }
    EXPECT_EQ(rig.at(4, NamesPreviewModel::ReasonRole).toString(), "Scene written with one digit");
    rig.dialog()->finish(0);
}

TEST(NamesPreviewDialog, TheNameColumnFitsTheNamesAndTheReasonsShowWhole) {
    test::uiApp();
    Translations spanish;
    // Chosen before the Rig, so that the dialog is built and its columns measured with the Spanish
    // texts.
    spanish.use("es");
    Rig rig({row("A001C001_230815_R1AB.mov", "A001C001_230815_R1AB.mov"), row("A001C002", "ESC12_T3_A"),
             row("A001C003", "ESC1_T1_A"), row("B001C001", "ESC12_T4_B", "B", "undecided")});
    // Gives the dialog time to be laid out; the widths read below mean nothing before that.
    test::spinFor(std::chrono::milliseconds(50));
    auto* list = test::find<QListView>(rig.dialog(), "names.list");
    // Row 0 is the title of camera A, so index 1 is the first clip.
    const int rowWidth = list->visualRect(rig.model()->index(1, 0)).width();
    EXPECT_EQ(rowWidth, list->viewport()->width()) << "rows take the list's width";
    // Names are measured in the mono font and reasons in the small body font. These have to be the
    // roles the list draws with, or the widths compared here say nothing about what fits.
    const QFontMetrics mono(roleFont(TextRole::mono));
    const QFontMetrics body(roleFont(TextRole::smallBody));
    const int widest = mono.horizontalAdvance(QStringLiteral("A001C001_230815_R1AB.mov"));
    // The widest name plus up to 24 pixels goes to the name column, and the three columns together
    // fill the row exactly. At 300 pixels the name is held to half, 150.
    const NameColumns columns = static_cast<NamesPreviewDialog*>(rig.dialog())->columnsAt(rowWidth);
    EXPECT_GE(columns.name, widest) << "the widest name shows whole";
    EXPECT_LE(columns.name, widest + 24) << "and the column is no wider than it needs";
    EXPECT_EQ(columns.name + columns.clip + columns.reason, rowWidth) << "the reason takes the rest";
    for (int i = 0; i < rig.model()->rowCount(); ++i) {
        if (rig.at(i, NamesPreviewModel::KindRole).toInt() != NamesPreviewModel::Clip) continue;
        const QString reason = rig.at(i, NamesPreviewModel::ReasonRole).toString();
        SCOPED_TRACE(reason.toStdString());
        EXPECT_LE(body.horizontalAdvance(reason), columns.reason) << "the whole reason shows";
        // A clip with nothing to explain must have no tooltip at all, not an empty one. The others
        // repeat the whole reason.
        if (reason.isEmpty())
            EXPECT_FALSE(rig.at(i, Qt::ToolTipRole).isValid());
        else
            EXPECT_EQ(rig.at(i, Qt::ToolTipRole).toString(), reason);
    }
    EXPECT_EQ(rig.at(1, NamesPreviewModel::ReasonRole).toString(), "Sin escena ni toma: sale con el nombre de cámara");
    // A name too wide for half the row leaves the reason the other half.
    EXPECT_EQ(static_cast<NamesPreviewDialog*>(rig.dialog())->columnsAt(300).name, 150);
    rig.dialog()->finish(0);
    // The language also reaches static texts such as titleOf, so it is shared with the other
    // tests. They expect English, so it is set back here.
    spanish.use("en");
}

TEST(NamesPreviewDialog, AThousandClipsInOneList) {
    std::vector<NamePreviewRow> rows;
    // Counting from 1000 keeps the clip names equally long, and i % 4 deals the clips out to
    // cameras A to D, 250 each. The name always ends in _A, but grouping goes by the camera field.
    for (int i = 0; i < 1000; ++i)
        rows.push_back(row("A001C" + std::to_string(1000 + i), "ESC12_T" + std::to_string(i) + "_A",
                           std::string(1, static_cast<char>('A' + i % 4))));
    Rig rig(rows);
    // A thousand clips plus one title for each of the four cameras.
    EXPECT_EQ(rig.model()->rowCount(), 1004);
    // repaint() draws at once and not at the next turn of the event loop, so the long list is
    // really painted inside the test.
    test::find<QListView>(rig.dialog(), "names.list")->viewport()->repaint();
    rig.dialog()->finish(0);
}

TEST(NamesPreviewDialog, Spanish) {
    test::uiApp();
    Translations spanish;
    spanish.use("es");
    // These texts come from static functions, so the wording can be checked without opening a
    // dialog.
    EXPECT_EQ(NamesPreviewDialog::titleOf(1), "1 clips, como se van a entregar");
    // summaryOf returns the text together with a second value, and only the text is compared. The
    // one clip is named after itself, so it counts as needing a look.
    EXPECT_EQ(NamesPreviewDialog::summaryOf({row("a", "a")}).first, "1 clip conviene revisarlo antes de procesar.");
    EXPECT_EQ(NamesPreviewDialog::groupTitle("A", 3), "Cámara A · 3");
    EXPECT_EQ(NamesPreviewDialog::reasonOf(row("a", "a")), "Sin escena ni toma: sale con el nombre de cámara");
    spanish.use("en");
}

}  // namespace
}  // namespace qz::app::names_preview_test
