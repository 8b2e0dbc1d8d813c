// The sign-in page against the Varnex stand-in on the offscreen platform: incomplete
// credentials submit nothing, the focus follows the stored e-mail, the error box by kind in
// both languages (markup in a server's detail shown literally), an unknown server shown as
// production, the typed password and "stay signed in" kept through the code step inside the
// whole frame, and a change of language that keeps what was typed.

#include "qz_uploader_app/ui/sign_in_page.hpp"
#include "qz_uploader_app/core/memory_platform.hpp"
#include "qz_uploader_app/plugins/ini_preferences.hpp"
#include "qz_uploader_app/ui/root.hpp"
#include "qz_uploader_app/ui/translations.hpp"
#include "qz_uploader_app/ui/window.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/page_rig.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace qz::app {
namespace {

using standin::varnex::Reply;

// Ties the account that every test here signs in with to the start of the rig. The account is
// added inside the prepare step, before the test's own hook, so that hook finds the server and the
// account already there.
struct Fixture : test::PageRig {
    //! `before` runs once the stand-in serves, before the state objects are made.
    explicit Fixture(std::function<void(test::PageRig&)> before = {})
        : PageRig({.server = true, .prepare = [before](PageRig& rig) {
                       // With this account the password alone does not finish the sign-in: the
                       // session then asks for a code, which the code step tests depend on.
                       rig.server.add_account("dit@example.com", "pw", true);
                       // Calling an empty std::function throws, and most tests pass no hook, hence
                       // the check.
                       if (before) before(rig);
                   }}) {}
};

// A sign-in page shown on its own, without the frame. The member order matters: `page` is built
// from the `services` copy and destroyed before it. Tests declare the Fixture first, so that it
// outlives the page and the locale connection that refers to it.
struct Page {
    Services services;
    Translations translations;
    SignInPage page;
    explicit Page(Fixture& f) : services(*f.services), page(services) {
        translations.use(f.locale->code());
        // The lambda holds `this`, so a Page must stay where it was built. With `translations` as
        // the context object, Qt drops the connection when that member is destroyed.
        QObject::connect(f.locale.get(), &Observable::changed, &translations,
                         [this, &f] { translations.use(f.locale->code()); });
        page.resize(900, 700);
        // isVisible() is true only when all the parents are shown too, so without this each
        // visibility check below would read false.
        page.show();
    }
    template <class T = QWidget>
    T* w(const char* name) {
        return test::find<T>(&page, name);
    }
    void signIn(const QString& email, const QString& password) {
        w<QLineEdit>("signin.email")->setText(email);
        w<QLineEdit>("signin.password")->setText(password);
        w<QPushButton>("signin.submit")->click();
    }
    // Spins the event loop briefly so that pending updates reach the box. A hidden box gives an
    // empty string, so comparing with "" means that no error is shown.
    QString error() {
        test::spinFor(std::chrono::milliseconds(5));
        return w<QWidget>("signin.errorBox")->isVisible() ? w<QLabel>("signin.error")->text() : QString();
    }
};

TEST(SignInPage, IncompleteCredentialsSubmitNothing) {
    Fixture f;
    Page p(f);
    // One page serves both cases: an e-mail of blanks only, then a good e-mail with no password.
    // Each is tried by the button and by Return, since both are ways to submit.
    for (const auto& [email, password] : {std::pair{"   ", "pw"}, std::pair{"dit@example.com", ""}}) {
        SCOPED_TRACE(email);
        p.signIn(email, password);
        QTest::keyClick(p.w("signin.password"), Qt::Key_Return);
        // A request that must not happen cannot be waited for, so the loop runs for a fixed time
        // in which a wrong one could reach the server.
        test::spinFor(std::chrono::milliseconds(30));
        EXPECT_TRUE(f.server.requests_to("POST", "/auth/login").empty());
        EXPECT_EQ(p.error(), "");
        EXPECT_EQ(f.session->status(), SessionStatus::signedOut);
    }
}

TEST(SignInPage, FocusFollowsTheStoredEmail) {
    {
        Fixture f;
        Page p(f);
        EXPECT_EQ(p.page.focusWidget(), p.w("signin.email"));
    }
    // The e-mail has to be in the preferences before the state objects and the page are made,
    // which is why it is written in the hook and not after the Fixture.
    Fixture f([](test::PageRig& f) { f.prefs.setString("qz_email", "dit@example.com"); });
    Page p(f);
    EXPECT_EQ(p.w<QLineEdit>("signin.email")->text(), "dit@example.com");
    EXPECT_EQ(p.page.focusWidget(), p.w("signin.password"));
}

TEST(SignInPage, ErrorBoxByKindInBothLanguages) {
    // `before` prepares the rig, `act` causes the failure, and the two texts are prefixes: the
    // unreachable message goes on with a detail that the test does not fix.
    struct Row {
        const char* name;
        std::function<void(test::PageRig&)> before;
        std::function<void(Fixture&, Page&)> act;
        QString english, spanish;
    };
    // Starting and stopping a second server yields an address where nothing listens any more. The
    // rig's own server keeps running, but the stored preference sends the session to the closed
    // one.
    const auto closedPort = [](test::PageRig& f) {
        standin::varnex::Server gone;
        gone.start();
        f.prefs.setString("qz_server", gone.url());
        gone.stop();
    };
    const QString markup = "<b>x</b><img src=\"file:///etc/hostname\">";
    const std::vector<Row> rows = {
        {"wrong password",
         {},
         [](Fixture&, Page& p) { p.signIn("dit@example.com", "nope"); },
         "Wrong e-mail or password.",
         "Correo electrónico o contraseña incorrectos."},
        {"wrong code",
         {},
         [](Fixture& f, Page& p) {
             p.signIn("dit@example.com", "pw");
             // An ASSERT inside this lambda returns from the lambda only; the loop below still
             // runs its own checks for the row.
             ASSERT_TRUE(test::spinUntil([&] { return f.session->status() == SessionStatus::needsCode; }));
             // The page makes its code step once it has seen the session ask for a code.
             ASSERT_TRUE(test::spinUntil([&] {
                 // findChild gives null until the step exists, so the pointer is tested before its
                 // visibility.
                 auto* step = p.page.findChild<QWidget*>("signin.codeStep");
                 return step && step->isVisible();
             }));
             p.w<QLineEdit>("signin.code")->setText(" 000000 ");
             p.w<QPushButton>("signin.verify")->click();
         },
         "That code is not valid. Check the e-mail Varnex sent you.",
         "El código no es válido. Revisa el correo que te envió Varnex."},
        {"server failure with markup in its detail",
         {},
         [&](Fixture& f, Page& p) {
             // The credentials are right, so the scripted 500 is the only cause of the failure and
             // its detail is what the box has to show.
             f.server.script("POST", "/auth/login", Reply::detail(500, markup.toStdString()));
             p.signIn("dit@example.com", "pw");
         },
         "Sign in failed: " + markup,
         "No se pudo iniciar sesión: " + markup},
        {"unreachable", closedPort, [](Fixture&, Page& p) { p.signIn("dit@example.com", "pw"); },
         "Varnex could not be reached: ", "No se pudo conectar con Varnex: "},
        {"start-up message without a kind",
         [&](test::PageRig& f) {
             closedPort(f);
             // The write is awaited so that the token is stored before the session starts. With a
             // token and an unreachable server the message comes up by itself, so `act` is empty,
             // and the same constant is expected in both languages.
             test::await(f.keychain.write("qz_access_token", "t0"));
         },
         [](Fixture&, Page&) {}, kStartUnreachable, kStartUnreachable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.before);
        Page p(f);
        row.act(f, p);
        ASSERT_TRUE(test::spinUntil([&] { return !f.session->busy() && f.session->message(); }));
        ASSERT_TRUE(test::spinUntil([&] { return p.error().startsWith(row.english); })) << p.error().toStdString();
        // QLabel::text() returns the string as it was set whatever the format, so the comparison
        // above cannot tell whether tags would be rendered. The format has to be checked
        // separately.
        EXPECT_EQ(p.w<QLabel>("signin.error")->textFormat(), Qt::PlainText);
        // The language changes while the error is showing and nothing is submitted again: the
        // message already there must be worded anew.
        f.locale->choose("es");
        ASSERT_TRUE(test::spinUntil([&] { return p.error().startsWith(row.spanish); })) << p.error().toStdString();
    }
}

TEST(SignInPage, AnUnknownServerIsShownAsProduction) {
    Fixture f([](test::PageRig& f) { f.prefs.setString("qz_server", "https://elsewhere.example.com"); });
    Page p(f);
    EXPECT_EQ(p.w<QLabel>("signin.server")->text(), "Connected to Varnex");
    EXPECT_FALSE(p.w("signin.chooser")->isVisible());
    p.w<QPushButton>("signin.change")->click();
    EXPECT_TRUE(p.w("signin.chooser")->isVisible());
    EXPECT_TRUE(p.w<QRadioButton>("signin.production")->isChecked());
    EXPECT_FALSE(p.w<QRadioButton>("signin.staging")->isChecked());

    p.w<QRadioButton>("signin.staging")->click();
    // The choice must reach both the running session and the stored preference, at the click on
    // the option and before Done is pressed.
    EXPECT_EQ(f.session->server(), Session::stagingServer());
    EXPECT_EQ(f.prefs.getString("qz_server"), Session::stagingServer());
    p.w<QPushButton>("signin.done")->click();
    ASSERT_TRUE(test::spinUntil([&] { return p.w<QLabel>("signin.server")->text() == "Connected to staging"; }));
}

TEST(SignInPage, AServerChoiceTheFileCannotKeepIsToldAndHoldsForThisRun) {
    // The file's folder is a regular file: nobody can create the file, root included.
    QTemporaryDir dir;
    QFile blocker(dir.filePath("config"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const std::string path = dir.filePath("config/preferences.ini").toStdString();
    // Declared before the Fixture, which only gets a pointer to it, so that it is still alive when
    // the rig is taken down.
    IniPreferences unwritable(path);
    Fixture f([&](test::PageRig& f) { f.store = &unwritable; });
    QzUploaderApp frame(*f.services);
    frame.resize(1120, 760);
    frame.show();
    auto* page = frame.findChild<SignInPage*>();
    ASSERT_NE(page, nullptr);
    test::find<QPushButton>(page, "signin.change")->click();
    test::find<QRadioButton>(page, "signin.staging")->click();
    auto* snack = frame.snack();
    ASSERT_TRUE(test::spinUntil([&] { return snack->isVisible(); }));
    EXPECT_EQ(snack->text().toStdString(),
              "Could not save the setting: the preferences file cannot be written: " + test::joined(path));
    // The failed save does not undo the choice: the session goes on with staging.
    EXPECT_EQ(f.session->server(), Session::stagingServer());
    test::find<QPushButton>(page, "signin.done")->click();
    ASSERT_TRUE(
        test::spinUntil([&] { return test::find<QLabel>(page, "signin.server")->text() == "Connected to staging"; }));
}

TEST(SignInPage, TheCodeStepKeepsPasswordAndStaySignedInInsideTheFrame) {
    Fixture f;
    QzUploaderApp frame(*f.services);
    frame.resize(1120, 760);
    frame.show();
    auto* page = test::find<SignInPage>(&frame, "page.signin");
    auto* stay = test::find<QCheckBox>(page, "signin.stay");
    EXPECT_TRUE(stay->isChecked());
    stay->click();
    // The blanks around the address must not prevent the login: the code step below is reached
    // with them typed.
    test::find<QLineEdit>(page, "signin.email")->setText(" dit@example.com ");
    test::find<QLineEdit>(page, "signin.password")->setText("pw");
    QTest::keyClick(test::find(page, "signin.password"), Qt::Key_Return);
    ASSERT_TRUE(test::spinUntil([&] {
        auto* step = page->findChild<QWidget*>("signin.codeStep");
        return step && step->isVisible();
    }));
    // Compares pointers: a page built anew for the code step would carry the same object name but
    // would have lost the password and the tick.
    EXPECT_EQ(test::find<SignInPage>(&frame, "page.signin"), page) << "the same page through the code step";
    EXPECT_TRUE(test::find<QLabel>(page, "signin.codeLine")->text().contains("dit@example.com"));
    EXPECT_EQ(page->focusWidget(), test::find(page, "signin.code"));

    test::find<QPushButton>(page, "signin.back")->click();
    ASSERT_TRUE(test::spinUntil([&] { return test::find(page, "signin.credentials")->isVisible(); }));
    EXPECT_EQ(test::find<QLineEdit>(page, "signin.password")->text(), "pw");
    EXPECT_FALSE(stay->isChecked());

    // Submits without typing again, which works only if going back left both the e-mail and the
    // password in their fields.
    test::find<QPushButton>(page, "signin.submit")->click();
    ASSERT_TRUE(test::spinUntil([&] { return f.session->status() == SessionStatus::needsCode; }));
    ASSERT_TRUE(test::spinUntil([&] { return test::find(page, "signin.codeStep")->isVisible(); }));
    test::find<QLineEdit>(page, "signin.code")->setText("424242");
    QTest::keyClick(test::find(page, "signin.code"), Qt::Key_Return);
    ASSERT_TRUE(test::spinUntil([&] { return frame.root()->kind() == PageKind::setup; }));
    // "Stay signed in" was unticked before the first submit, so even after a complete sign-in the
    // keychain must hold no password entry.
    EXPECT_EQ(f.keychain.values().count("qz_password"), 0u) << "not remembered";
    EXPECT_EQ(frame.root()->page()->objectName(), "page.setup");
}

TEST(SignInPage, ALanguageSwitchKeepsWhatWasTyped) {
    Fixture f;
    Page p(f);
    auto* email = p.w<QLineEdit>("signin.email");
    auto* password = p.w<QLineEdit>("signin.password");
    QTest::keyClicks(email, "dit@exa");
    password->setFocus();
    QTest::keyClicks(password, "secret");
    // QLineEdit::setText moves the cursor to the end, which is 6 for "secret". A cursor still at 3
    // shows that the field was not refilled during the language change.
    password->setCursorPosition(3);
    f.locale->choose("es");
    ASSERT_TRUE(test::spinUntil([&] { return p.w<QPushButton>("signin.submit")->text() == "Iniciar sesión"; }));
    EXPECT_EQ(p.w<QLabel>("signin.subtitle")->text(),
              "Ingesta de OCF en set para Nimbara. Inicia sesión con tu cuenta de Varnex.");
    EXPECT_EQ(p.w<QCheckBox>("signin.stay")->text(), "Mantener la sesión iniciada en este equipo");
    EXPECT_EQ(email->text(), "dit@exa");
    EXPECT_EQ(password->text(), "secret");
    EXPECT_EQ(password->cursorPosition(), 3);
    EXPECT_EQ(p.page.focusWidget(), password);
    f.locale->choose("en");
    ASSERT_TRUE(test::spinUntil([&] { return p.w<QPushButton>("signin.submit")->text() == "Sign in"; }));
}

}  // namespace
}  // namespace qz::app
