/*
 * Turns what the operator types into calls on the shared session and paints the session's state
 * back onto the widgets. Input goes one way, through submit(), submitCode(), the Back button and
 * the server buttons; the outcome comes back through refresh(), which picks the step, the busy
 * marks, the error and the server line from the session. Texts that never change with the session
 * are set in retranslate(). The code step is built late, so its pointers stay null until then and
 * code_ serves as the test for the whole step.
 */
#include "qz_uploader_app/ui/sign_in_page.hpp"

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qz::app {
namespace {

constexpr int kColumnWidth = 420;

QLineEdit* field(const char* name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    return edit;
}

// The button gets no caption here; retranslate() or retranslateCode() sets it, so a new text
// button needs a line there as well.
QPushButton* textButton(const char* name, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setProperty("kind", QStringLiteral("text"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

// The builders must run before the last two calls: most widget pointers have no initial value, and
// retranslate() and refresh() use them without a check.
SignInPage::SignInPage(Services& services, QWidget* parent) : View(parent), services_(services) {
    setObjectName(QStringLiteral("page.signin"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    const auto [scroll, column, layout] = centredColumn(this, QStringLiteral("signin.scroll"), kColumnWidth);
    outer->addWidget(scroll);
    column->setMinimumWidth(320);
    layout->setContentsMargins(0, 48, 0, 32);
    layout->setSpacing(10);
    layout->addWidget(new Wordmark(44, column), 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    title_ = roleLabel(TextRole::headline, QStringLiteral("QZ Ferrix"), column);
    title_->setObjectName(QStringLiteral("signin.title"));
    title_->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title_);
    subtitle_ = roleLabel(TextRole::smallBody, {}, column);
    subtitle_->setObjectName(QStringLiteral("signin.subtitle"));
    subtitle_->setAlignment(Qt::AlignHCenter);
    layout->addWidget(subtitle_);
    layout->addSpacing(10);

    // The page order matters: refresh() selects by index, 0 for the credentials and 1 for the
    // code, so the credentials go in first.
    steps_ = new QStackedWidget;
    steps_->setObjectName(QStringLiteral("signin.steps"));
    // The code step is built when the server first asks for a code: most start-ups never
    // show it.
    steps_->addWidget(buildCredentials());
    layout->addWidget(new Panel(steps_, 22, column));

    errorBox_ = new QWidget(column);
    errorBox_->setObjectName(QStringLiteral("signin.errorBox"));
    errorBox_->setAttribute(Qt::WA_StyledBackground);
    // The dot in the object name is escaped, or the selector would read "errorBox" as a class.
    // Selecting by name keeps the frame off the label inside. Fill and border are the same red at
    // different alpha: 0x26 of 0xFF is about 15 %, 0x80 about 50 %.
    errorBox_->setStyleSheet(
        QStringLiteral("QWidget#signin\\.errorBox { background: %1; border: 1px solid %2;"
                       " border-radius: 10px; }")
            .arg(cssColour(qRgba(0xF2, 0x6B, 0x6B, 0x26)), cssColour(qRgba(0xF2, 0x6B, 0x6B, 0x80))));
    auto* errorLayout = new QVBoxLayout(errorBox_);
    errorLayout->setContentsMargins(14, 10, 14, 10);
    // The session's message carries the server's detail: plain text, never markup.
    error_ = roleLabel(TextRole::body, {}, errorBox_);
    error_->setObjectName(QStringLiteral("signin.error"));
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(error_);
    layout->addWidget(errorBox_);
    layout->addWidget(buildServerRow());
    layout->addStretch();

    watch(services_.session);
    watch(services_.locale);
    // The e-mail is filled in from the session only here. refresh() leaves the field alone, so it
    // cannot overwrite what the operator is typing.
    email_->setText(QString::fromStdString(services_.session.email()));
    retranslate();
    refresh();
}

QWidget* SignInPage::buildCredentials() {
    auto* step = new QWidget;
    step->setObjectName(QStringLiteral("signin.credentials"));
    auto* layout = new QVBoxLayout(step);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    emailLabel_ = new Eyebrow({}, step);
    layout->addWidget(emailLabel_);
    email_ = field("signin.email", step);
    email_->setPlaceholderText(QStringLiteral("dit@production.com"));
    // These are hints for input methods such as an on-screen keyboard. They do not validate the
    // text; submit() checks only that there is some.
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    layout->addWidget(email_);
    layout->addSpacing(4);
    passwordLabel_ = new Eyebrow({}, step);
    layout->addWidget(passwordLabel_);
    password_ = field("signin.password", step);
    password_->setEchoMode(QLineEdit::Password);
    // The mask character is given as a Unicode code point in decimal: 8226 is U+2022, the bullet.
    password_->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    layout->addWidget(password_);
    layout->addSpacing(4);
    stay_ = new QCheckBox(step);
    stay_->setObjectName(QStringLiteral("signin.stay"));
    stay_->setChecked(true);
    layout->addWidget(stay_);
    stayHint_ = roleLabel(TextRole::smallBody, {}, step);
    stayHint_->setObjectName(QStringLiteral("signin.stayHint"));
    stayHint_->setContentsMargins(24, 0, 0, 0);
    layout->addWidget(stayHint_);
    layout->addSpacing(6);
    signIn_ = new BusyButton(step);
    signIn_->setObjectName(QStringLiteral("signin.submit"));
    signIn_->setMinimumHeight(38);
    layout->addWidget(signIn_);

    connect(email_, &QLineEdit::returnPressed, this, &SignInPage::submit);
    connect(password_, &QLineEdit::returnPressed, this, &SignInPage::submit);
    connect(signIn_, &QPushButton::clicked, this, &SignInPage::submit);
    return step;
}

// Called by refresh() at the first need. The labels come out empty: the caller has to run
// retranslateCode() next, and refresh() fills codeLine_ because it holds the session's e-mail.
QWidget* SignInPage::buildCode() {
    auto* step = new QWidget;
    step->setObjectName(QStringLiteral("signin.codeStep"));
    auto* layout = new QVBoxLayout(step);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    codeTitle_ = roleLabel(TextRole::largeTitle, {}, step);
    codeTitle_->setObjectName(QStringLiteral("signin.codeTitle"));
    layout->addWidget(codeTitle_);
    // Holds the e-mail as the operator typed it: plain text.
    codeLine_ = roleLabel(TextRole::smallBody, {}, step);
    codeLine_->setObjectName(QStringLiteral("signin.codeLine"));
    layout->addWidget(codeLine_);
    layout->addSpacing(4);
    codeLabel_ = new Eyebrow({}, step);
    layout->addWidget(codeLabel_);
    code_ = field("signin.code", step);
    code_->setPlaceholderText(QStringLiteral("000000"));
    code_->setInputMethodHints(Qt::ImhDigitsOnly);
    QFont mono = roleFont(TextRole::mono);
    mono.setPixelSize(20);
    // Absolute spacing adds 6 pixels to each character, so a 6-digit code takes 36 pixels more
    // than its plain width.
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    code_->setFont(mono);
    layout->addWidget(code_);
    layout->addSpacing(6);
    verify_ = new BusyButton(step);
    verify_->setObjectName(QStringLiteral("signin.verify"));
    verify_->setMinimumHeight(38);
    layout->addWidget(verify_);
    back_ = textButton("signin.back", step);
    layout->addWidget(back_, 0, Qt::AlignHCenter);

    connect(code_, &QLineEdit::returnPressed, this, &SignInPage::submitCode);
    connect(verify_, &QPushButton::clicked, this, &SignInPage::submitCode);
    // Only the session is told. The page turns back to the credentials when refresh() finds that
    // the status is no longer needsCode.
    connect(back_, &QPushButton::clicked, this, [this] { services_.session.backToSignIn(); });
    return step;
}

// Builds two forms of the same row, a closed line with the current server and an open chooser.
// refresh() shows exactly one of them, by chooserOpen_.
QWidget* SignInPage::buildServerRow() {
    auto* row = new QWidget;
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 0);

    serverClosed_ = new QWidget(row);
    auto* line = new QHBoxLayout(serverClosed_);
    line->setContentsMargins(0, 0, 0, 0);
    line->addStretch();
    serverLine_ = roleLabel(TextRole::smallBody, {}, serverClosed_);
    serverLine_->setObjectName(QStringLiteral("signin.server"));
    serverLine_->setWordWrap(false);
    line->addWidget(serverLine_);
    change_ = textButton("signin.change", serverClosed_);
    line->addWidget(change_);
    line->addStretch();
    layout->addWidget(serverClosed_);

    auto* chooser = new QWidget;
    auto* rows = new QVBoxLayout(chooser);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    auto* head = new QHBoxLayout;
    serverLabel_ = new Eyebrow({}, chooser);
    head->addWidget(serverLabel_);
    head->addStretch();
    done_ = textButton("signin.done", chooser);
    head->addWidget(done_);
    rows->addLayout(head);
    production_ = new QRadioButton(chooser);
    production_->setObjectName(QStringLiteral("signin.production"));
    staging_ = new QRadioButton(chooser);
    staging_->setObjectName(QStringLiteral("signin.staging"));
    auto* group = new QButtonGroup(chooser);
    group->addButton(production_);
    group->addButton(staging_);
    rows->addWidget(production_);
    rows->addWidget(staging_);
    serverChooser_ = new Panel(chooser, 14, row);
    serverChooser_->setObjectName(QStringLiteral("signin.chooser"));
    layout->addWidget(serverChooser_);

    connect(change_, &QPushButton::clicked, this, [this] {
        chooserOpen_ = true;
        refresh();
    });
    connect(done_, &QPushButton::clicked, this, [this] {
        chooserOpen_ = false;
        refresh();
    });
    // A store that cannot keep the choice is told on the snack; the session signs in to the
    // chosen server all the same.
    connect(production_, &QRadioButton::clicked, this, [this] {
        // The clicked signal comes from the operator and not from setChecked(), so refresh() can
        // set the buttons without calling setServer() again. On a false result the button already
        // shows the click, so a refresh is scheduled to set it from the server the session really
        // has.
        if (!saveSetting(services_.snack, [&] { services_.session.setServer(Session::productionServer()); }))
            scheduleRefresh();
    });
    connect(staging_, &QRadioButton::clicked, this, [this] {
        if (!saveSetting(services_.snack, [&] { services_.session.setServer(Session::stagingServer()); }))
            scheduleRefresh();
    });
    return row;
}

// Trimming serves the check alone: an e-mail of blanks stops here, while a password of blanks
// counts as present. Both texts are handed on as typed.
void SignInPage::submit() {
    if (email_->text().trimmed().isEmpty() || password_->text().isEmpty()) return;
    services_.session.signIn(email_->text().toStdString(), password_->text().toStdString(), stay_->isChecked());
}

void SignInPage::submitCode() {
    // The session trims the code and the server judges it.
    services_.session.submitCode(code_->text().toStdString());
}

// Needs buildCode() to have run, since the pointers are null before.
void SignInPage::retranslateCode() {
    codeTitle_->setText(tr("Check your e-mail"));
    codeLabel_->setEyebrowText(tr("Code"));
    verify_->setLabel(tr("Verify"));
    back_->setText(tr("Back"));
}

// The server line, the code line and the error are translated in refresh() instead, so a change of
// language needs both methods to run.
void SignInPage::retranslate() {
    subtitle_->setText(tr("On-set OCF ingest for Nimbara. Sign in with your Varnex account."));
    emailLabel_->setEyebrowText(tr("E-mail"));
    passwordLabel_->setEyebrowText(tr("Password"));
    stay_->setText(tr("Stay signed in on this computer"));
    stayHint_->setText(
        tr("Keeps the password in the system keyring so QZ Ferrix can sign back in on its own if the session is "
           "closed overnight."));
    signIn_->setLabel(tr("Sign in"));
    if (code_) retranslateCode();
    change_->setText(tr("Change"));
    serverLabel_->setEyebrowText(tr("Server"));
    production_->setText(tr("Varnex (production)"));
    staging_->setText(tr("Staging (tests only)"));
    done_->setText(tr("Done"));
}

void SignInPage::refresh() {
    const Session& session = services_.session;
    const bool codeStep = session.status() == SessionStatus::needsCode;
    // Runs once, as code_ is set from then on. The step's texts are set at once because the
    // earlier retranslate() skipped them.
    if (codeStep && !code_) {
        steps_->addWidget(buildCode());
        retranslateCode();
    }
    steps_->setCurrentIndex(codeStep ? 1 : 0);
    signIn_->setBusy(session.busy());
    // Tests code_ and not codeStep, so the code widgets stay up to date while their step is hidden
    // too.
    if (code_) {
        keepText(codeLine_, tr("Varnex sent a 6-digit code to %1. This computer will be remembered, so next time you "
                               "only need your password.")
                                .arg(QString::fromStdString(session.email())));
        verify_->setBusy(session.busy());
        back_->setEnabled(!session.busy());
    }

    // The message decides whether the box shows; the kind decides only its wording. With a kind
    // the text is composed anew on each refresh, from the current language and whether uploads are
    // running; without one the stored message is shown as it is.
    if (const auto& message = session.message()) {
        const auto& kind = session.errorKind();
        keepText(error_, QString::fromStdString(kind ? sessionMessage(*kind, session.detail(), services_.spanish(),
                                                                      services_.controller.uploads().anyRunning())
                                                     : *message));
        errorBox_->show();
    } else {
        errorBox_->hide();
    }

    // Every address other than the staging one counts as production.
    const bool staging = session.server() == Session::stagingServer();
    keepText(serverLine_, staging ? tr("Connected to staging") : tr("Connected to Varnex"));
    // In an exclusive group the checked button cannot be unchecked directly. Going from production
    // to staging, the first call therefore has no effect, and the second checks staging, which
    // clears production.
    production_->setChecked(!staging);
    staging_->setChecked(staging);
    serverClosed_->setVisible(!chooserOpen_);
    serverChooser_->setVisible(chooserOpen_);

    // Focus moves only when the status changes; otherwise any refresh, such as the one that opens
    // the chooser, would pull the cursor out of the field in use. The steps were switched above,
    // so the field taking the focus is on the current page.
    if (session.status() != shownStatus_) {
        shownStatus_ = session.status();
        if (codeStep && isVisible()) code_->setFocus();
        if (shownStatus_ == SessionStatus::signedOut && isVisible()) password_->setFocus();
    }
}

// Places the cursor on the first show only, which refresh() cannot do while the page is hidden.
// With the e-mail already filled in it goes to the password, with an empty one to the e-mail, and
// in the code step to the code.
void SignInPage::showEvent(QShowEvent* event) {
    View::showEvent(event);
    if (focused_) return;
    focused_ = true;
    if (steps_->currentIndex() == 1 && code_)
        code_->setFocus();
    else
        (email_->text().isEmpty() ? email_ : password_)->setFocus();
}

}  // namespace qz::app
