// The screens' translation table (the English texts of the sources and their Spanish): every
// entry reaches the catalogue built into App, and no text in either language calls the
// operator's computer a Mac.

#include "qz_uploader_app/ui/translations.hpp"
#include "tests/app/page_rig.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <cstdlib>
#include <vector>

namespace qz::app {
namespace {

// One message of the table. The context is kept beside the source text because Qt looks a
// translation up by both, and the same English may stand under several contexts.
struct Entry {
    QString context;
    QString source;
    QString translation;
    //! A counted text (its forms as children) or one left out of the catalogue.
    bool numerus = false;
    bool unused = false;
};

// Walks the table from start to end and adds one entry at each translation element. Throws when
// the file cannot be opened or is not well-formed XML, so a caller never gets a partial table.
std::vector<Entry> readTable(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    std::vector<Entry> entries;
    QXmlStreamReader xml(&file);
    QString context;
    Entry entry;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        const auto name = xml.name();
        if (name == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            // Starts a fresh entry under the last context name read, so nothing of the message
            // before it leaks in.
            entry = {context, {}, {}, xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes"), false};
        } else if (name == QLatin1String("source")) {
            entry.source = xml.readElementText();
        } else if (name == QLatin1String("translation")) {
            // Whatever the type attribute says, its mere presence with a value takes the entry out
            // of the catalogue comparison.
            entry.unused = !xml.attributes().value(QLatin1String("type")).isEmpty();
            // Counted texts hold their forms in child elements; without this flag the reader would
            // raise an error on the first child.
            entry.translation = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            entries.push_back(entry);
        }
    }
    // A parse error also makes atEnd() true, so the loop ends quietly and the error has to be
    // asked for here.
    if (xml.hasError()) throw std::runtime_error("bad table: " + xml.errorString().toStdString());
    return entries;
}

TEST(Translations, NoTextCallsTheComputerAMac) {
    test::uiApp();
    const char* source = std::getenv("QZ_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const auto entries = readTable(QString::fromLocal8Bit(source) + "/qz_uploader_app/i18n/app_es.ts");
    ASSERT_GT(entries.size(), 300u) << "the whole table was read";
    Translations spanish;
    spanish.use("es");
    const QRegularExpression mac(QStringLiteral("\\bMac\\b"));
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.source.toStdString());
        EXPECT_FALSE(e.source.contains(mac));
        EXPECT_FALSE(e.translation.contains(mac));
        // A counted text needs a number to pick its form, so a plain lookup has no single text to
        // compare with.
        if (!e.numerus && !e.unused)
            EXPECT_EQ(QCoreApplication::translate(e.context.toUtf8().constData(), e.source.toUtf8().constData()),
                      e.translation);
    }
    // The application is shared by the tests of this process, so the language goes back to
    // English.
    spanish.use("en");
}

TEST(Translations, TheComputerIsThisComputerInBothLanguages) {
    test::uiApp();
    Translations spanish;
    spanish.use("es");
    struct Row {
        const char* context;
        const char* source;
        const char* spanish;
    };
    const Row rows[] = {
        {"qz::app::LocalRunPage", "Processing on this computer", "Procesando en este equipo"},
        {"qz::app::SetupPage", "Process on this computer", "Procesar en este equipo"},
        {"qz::app::ProjectSettingsPage", "Process the day on this computer instead of uploading it",
         "Procesar la jornada en este equipo en lugar de subirla"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        EXPECT_EQ(QCoreApplication::translate(row.context, row.source), QString::fromUtf8(row.spanish));
    }
    spanish.use("en");
}

}  // namespace
}  // namespace qz::app
