/*
 * Shows a conversation about one shoot day and lets the operator ask further questions. The
 * messages, chosen model and busy state belong to the controller's assistant; the dialog keeps
 * only how many messages already have bubbles. Clicks and Return call into the assistant, whose
 * change signal passes through the coalescer to refresh(), and that reads the state again and
 * brings the widgets into line. Fixed texts are set apart from state, so a change of language
 * needs both retranslate() and refresh(). A question runs as a detached coroutine that may outlive
 * the dialog.
 */
#include "qz_uploader_app/ui/agent_panel.hpp"

#include "qz_uploader_app/ui/theme.hpp"
#include "qz_uploader_app/ui/view.hpp"
#include "qz_uploader_app/ui/visual_kit.hpp"

#include <QButtonGroup>
#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qz::app {
namespace {

// QRgb holds alpha in its top byte, so both fills are translucent: 0xB3 is 179 of 255, about 70 %,
// and 0x99 is 153 of 255, or 60 %.
constexpr QRgb kUserFill = 0xB30B2A30;
constexpr QRgb kAssistantFill = 0x990A1E21;
// Serves both as the bubble's maximum width and as the cap on the minimum width computed for it,
// so the minimum can never exceed the maximum.
constexpr int kBubbleWidth = 500;

//! One message: the tools it used above its text, on the operator's side or the assistant's.
QWidget* bubble(const AgentMessage& message, QWidget* parent) {
    // Any role other than "user" is drawn on the assistant's side.
    const bool user = message.role == "user";
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("agent.message"));
    row->setProperty("role", q(message.role));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* box = new QFrame(row);
    box->setObjectName(QStringLiteral("agent.bubble"));
    box->setMaximumWidth(kBubbleWidth);
    // The dot of the object name is escaped because a bare dot in a style sheet selector would
    // begin a class name and the rule would miss this frame. Naming the frame also keeps the
    // border off the labels inside it.
    box->setStyleSheet(
        QStringLiteral("QFrame#agent\\.bubble { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(cssColour(user ? kUserFill : kAssistantFill),
                 cssColour(message.error ? colours::errorRed : colours::hairline)));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 8, 12, 9);
    column->setSpacing(4);
    const QString tools = AgentDialog::toolsLine(message.tools);
    if (!tools.isEmpty()) {
        auto* used = plainLabel(tools, box);
        used->setObjectName(QStringLiteral("bubble.tools"));
        used->setFont(roleFont(TextRole::mono));
        used->setWordWrap(true);
        setTextColour(used, QColor::fromRgba(colours::muted));
        column->addWidget(used);
    }
    // An answer without words would be an empty bubble: it says so instead.
    const bool silent = !user && !message.error && QString::fromStdString(message.text).trimmed().isEmpty();
    auto* text =
        roleLabel(TextRole::body, silent ? AgentDialog::tr("The assistant gave no answer.") : q(message.text), box);
    text->setObjectName(QStringLiteral("bubble.text"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextColour(text, QColor::fromRgba(message.error ? colours::errorRed : silent ? colours::muted : colours::text));
    column->addWidget(text);
    // A word-wrapped label asks for a narrow width of its own: the bubble takes what its longest
    // line needs, and its whole limit once a line is longer, wrapping only then.
    const QMargins margins = column->contentsMargins();
    constexpr int border = 1;  // the style sheet's, on each side
    constexpr int slack = 2;   // rounding of the advances
    // With the margins above this is 12 + 12 + 2 + 2 = 28: text 200 pixels wide gives a minimum of
    // 228, and from 472 pixels on the bubble stands at its full 500.
    const int around = margins.left() + margins.right() + 2 * border + slack;
    int needed = 0;
    // Measures the tools line and the text alike, each in its own font, so fonts must be set
    // before this point. The huge rectangle and the absence of a wrap flag leave only the text's
    // own line breaks, so the result is the widest unwrapped line.
    for (auto* label : box->findChildren<QLabel*>())
        needed = std::max(
            needed, QFontMetrics(label->font()).boundingRect(QRect(0, 0, 1 << 20, 1 << 20), 0, label->text()).width());
    box->setMinimumWidth(std::min(kBubbleWidth, needed + around));
    // The stretch goes in before the box for the operator and after it for the assistant, which
    // pushes the two to opposite sides.
    if (user) line->addStretch(1);
    line->addWidget(box, 0);
    if (!user) line->addStretch(1);
    return row;
}

}  // namespace

QString AgentDialog::busyText(const std::string& trail) {
    return trail.empty() ? tr("thinking…") : tr("reading: %1").arg(q(trail));
}

// Gives an empty string when no tool was used, on which bubble() leaves the label out. Two tools
// "a" and "b" become "read: a · b".
QString AgentDialog::toolsLine(const std::vector<std::string>& tools) {
    if (tools.empty()) return {};
    QStringList names;
    for (const auto& tool : tools) names << q(tool);
    return tr("read: %1").arg(names.join(QStringLiteral(" · ")));
}

AgentDialog::AgentDialog(Services& services, std::string projectId, std::string day,
                         std::vector<std::string> offloadPaths, QWidget* parent)
    : Dialog(parent),
      services_(services),
      projectId_(std::move(projectId)),
      day_(std::move(day)),
      offloadPaths_(std::move(offloadPaths)),
      coalescer_(new Coalescer([this] { refresh(); }, this)) {
    setObjectName(QStringLiteral("dialog"));
    setMinimumWidth(620);
    setMaximumWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    title_ = roleLabel(TextRole::mediumTitle, {}, this);
    title_->setObjectName(QStringLiteral("agent.title"));
    title_->setWordWrap(false);
    header->addWidget(title_, 1);
    // A button group is exclusive by default: checking one model unchecks the other, so refresh()
    // only ever has to check one.
    auto* models = new QButtonGroup(this);
    // The click handler keeps `value` as a bare pointer, so callers must pass string literals,
    // which live as long as the program.
    const auto segment = [&](const char* name, const char* value) {
        auto* b = new QPushButton(this);
        b->setObjectName(QLatin1String(name));
        b->setCheckable(true);
        b->setProperty("kind", QStringLiteral("outlined"));
        models->addButton(b);
        connect(b, &QPushButton::clicked, this,
                [this, value] { services_.controller.assistant().setAgentModel(value); });
        header->addWidget(b);
        return b;
    };
    fast_ = segment("agent.fast", "fast");
    deep_ = segment("agent.deep", "deep");
    clear_ = new QToolButton(this);
    clear_->setObjectName(QStringLiteral("agent.clear"));
    clear_->setIcon(kitIcon("clear"));
    clear_->setAutoRaise(true);
    connect(clear_, &QToolButton::clicked, this, [this] { services_.controller.assistant().clearAgent(); });
    header->addWidget(clear_);
    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("agent.close"));
    close_->setIcon(kitIcon("cross"));
    close_->setAutoRaise(true);
    connect(close_, &QToolButton::clicked, this, [this] { finish(0); });
    header->addWidget(close_);
    layout->addLayout(header);

    intro_ = roleLabel(TextRole::smallBody, {}, this);
    intro_->setObjectName(QStringLiteral("agent.intro"));
    setTextColour(intro_, QColor::fromRgba(colours::muted));
    layout->addWidget(intro_);

    // Shares its place with the message list: refresh() shows exactly one of the two. Both have
    // the same minimum height and stretch, so the dialog keeps its shape when the first message
    // arrives.
    empty_ = roleLabel(TextRole::body, {}, this);
    empty_->setObjectName(QStringLiteral("agent.empty"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setMinimumHeight(320);
    setTextColour(empty_, QColor::fromRgba(colours::muted));
    layout->addWidget(empty_, 1);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("agent.list"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setMinimumHeight(320);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("agent.content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 6, 0);
    column->setSpacing(8);
    // The bubbles have a layout of their own so that rebuildBubbles() can empty it without
    // touching the busy row and the stretch below.
    bubbles_ = new QVBoxLayout;
    bubbles_->setSpacing(8);
    column->addLayout(bubbles_);
    busyRow_ = new QWidget(content);
    busyRow_->setObjectName(QStringLiteral("agent.busy"));
    auto* busy = new QHBoxLayout(busyRow_);
    busy->setContentsMargins(4, 2, 0, 2);
    busy->setSpacing(8);
    spinner_ = new BusyButton(busyRow_);
    spinner_->setProperty("kind", QStringLiteral("text"));
    spinner_->setFixedSize(24, 24);
    // The button serves only as a spinner; nothing is connected to it, so it must not take a stop
    // in the tab order.
    spinner_->setFocusPolicy(Qt::NoFocus);
    busy->addWidget(spinner_);
    busyLabel_ = plainLabel({}, busyRow_);
    busyLabel_->setObjectName(QStringLiteral("agent.busyText"));
    busyLabel_->setFont(roleFont(TextRole::mono));
    setTextColour(busyLabel_, QColor::fromRgba(colours::muted));
    busy->addWidget(busyLabel_, 1);
    column->addWidget(busyRow_);
    column->addStretch(1);
    scroll_->setWidget(content);
    layout->addWidget(scroll_, 1);

    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(8);
    input_ = new QPlainTextEdit(this);
    input_->setObjectName(QStringLiteral("agent.input"));
    input_->setTabChangesFocus(true);
    // The filter sees a key before the editor does; without it Return would insert a line break
    // instead of sending.
    input_->installEventFilter(this);
    // Also fires when send() clears the field, which brings the height back to one line.
    connect(input_->document(), &QTextDocument::contentsChanged, this, &AgentDialog::fitInput);
    inputRow->addWidget(input_, 1);
    sendButton_ = new QPushButton(this);
    sendButton_->setObjectName(QStringLiteral("agent.send"));
    connect(sendButton_, &QPushButton::clicked, this, &AgentDialog::send);
    inputRow->addWidget(sendButton_, 0, Qt::AlignBottom);
    layout->addLayout(inputRow);

    connect(&services_.controller.assistant(), &Observable::changed, coalescer_, &Coalescer::schedule);
    // The widgets were created without texts, and the assistant may already hold messages from an
    // earlier opening, so both passes are needed before the first change signal. fitInput() is
    // called by hand because nothing has been typed yet to trigger it.
    retranslate();
    refresh();
    fitInput();
    // The core reads the day's files before the first question; every opening warms again.
    services_.controller.assistant().warmAgent(offloadPaths_, projectId_, day_);
}

void AgentDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        // Must come before refresh(): zero makes rebuildBubbles() drop and recreate each bubble,
        // as their translated texts are fixed on creation.
        shownMessages_ = 0;  // the tools lines are texts of the language
        refresh();
    }
    Dialog::changeEvent(event);
}

bool AgentDialog::eventFilter(QObject* watched, QEvent* event) {
    // Return sends (the field's submit); Shift+Return starts a new line.
    if (watched == input_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Key_Enter is the keypad's key. Only Shift is tested, so Return with Ctrl or Alt sends as
        // well.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            send();
            // The key is consumed even when send() declines, so Return in an empty field adds no
            // blank line.
            return true;
        }
    }
    return Dialog::eventFilter(watched, event);
}

void AgentDialog::retranslate() {
    keepText(title_, tr("Agent · %1").arg(q(day_)));
    fast_->setText(tr("Fast"));
    deep_->setText(tr("Deep"));
    clear_->setToolTip(tr("Clear the conversation"));
    clear_->setAccessibleName(tr("Clear the conversation"));
    close_->setToolTip(tr("Close"));
    close_->setAccessibleName(tr("Close"));
    intro_->setText(
        tr("Describe what you see; it reads this computer (timecodes, levels, where the slate closes) and "
           "explains the cause. Nothing changes without your click."));
    empty_->setText(
        tr("For example: «A_0043C003 only has sound for the first seconds» or «why is the sound late in "
           "the whole day?»"));
    input_->setPlaceholderText(tr("Ask about this day"));
    sendButton_->setText(tr("Send"));
}

// Brings the bubbles level with the chat by comparing sizes only; a message that already has a
// bubble is not looked at again. With 4 shown and 6 in the chat, messages 4 and 5 are appended.
// When the chat is cleared, 0 < 4 removes the old bubbles and the loop adds none.
void AgentDialog::rebuildBubbles() {
    const auto& chat = services_.controller.assistant().chat();
    if (chat.size() < shownMessages_ || shownMessages_ == 0) {
        while (QLayoutItem* item = bubbles_->takeAt(0)) {
            // A layout item does not own its widget, so both are deleted, the widget first because
            // it is reached through the item.
            delete item->widget();
            delete item;
        }
        shownMessages_ = 0;
    }
    // The dialog is only the first parent; adding the row to the layout moves it under the scroll
    // area's content.
    for (; shownMessages_ < chat.size(); ++shownMessages_) bubbles_->addWidget(bubble(chat[shownMessages_], this));
}

// Can run at any time and any number of times, since it only copies the assistant's state to the
// widgets. Checking a model button here emits no clicked signal, so it does not call back into
// setAgentModel(). While a question runs everything but the close button is disabled.
void AgentDialog::refresh() {
    const Assistant& c = services_.controller.assistant();
    const bool busy = c.agentBusy();
    (c.agentModel() == "fast" ? fast_ : deep_)->setChecked(true);
    fast_->setEnabled(!busy);
    deep_->setEnabled(!busy);
    clear_->setEnabled(!busy);
    input_->setEnabled(!busy);
    sendButton_->setEnabled(!busy);
    const bool empty = c.chat().empty();
    empty_->setVisible(empty);
    scroll_->setVisible(!empty);
    rebuildBubbles();
    busyRow_->setVisible(busy);
    spinner_->setBusy(busy);
    keepText(busyLabel_, busyText(c.agentTrail()));
}

void AgentDialog::fitInput() {
    // One to four lines, growing with what is typed.
    const QFontMetrics metrics(input_->font());
    int lines = 0;
    // Counts wrapped lines, not just paragraphs. A block not laid out yet reports no lines and
    // counts as one. Paragraphs of 1, 2 and 3 lines make 6, which is clamped to 4; beyond that the
    // field scrolls.
    for (QTextBlock block = input_->document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 1, 4);
    // The frame and the document margin each count twice, for top and bottom. With a line spacing
    // of 16, a frame of 1 and a margin of 4, two lines give 32 + 10 + 4 = 46 pixels.
    const int frame = input_->frameWidth() * 2 + static_cast<int>(input_->document()->documentMargin() * 2);
    input_->setFixedHeight(lines * metrics.lineSpacing() + frame + 4);
}

// Glides to the end as it is when the animation starts, then jumps to the maximum of the moment it
// finishes. Does nothing while the list is hidden, as it is with an empty chat.
void AgentDialog::scrollToEnd() {
    if (!scroll_->isVisible()) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(bar->value());
    animation->setEndValue(bar->maximum());
    // The last bubble may still have grown while the list moved.
    connect(animation, &QPropertyAnimation::finished, bar, [bar] { bar->setValue(bar->maximum()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Reached from the button and from Return. The field is cleared only once the question is
// accepted; the answer is not handled here but arrives as a chat message through refresh().
void AgentDialog::send() {
    const QString question = input_->toPlainText().trimmed();
    // A question while one runs would be dropped: keep its text for later.
    if (question.isEmpty() || services_.controller.assistant().agentBusy()) return;
    const std::string lang = services_.spanish() ? "es" : "en";
    input_->clear();
    const auto token = services_.session.token();
    // The lambda captures nothing on purpose: it is a temporary that is gone once the coroutine
    // first suspends, and captures would go with it, whereas parameters are kept in the
    // coroutine's frame. The controller is held by reference and has to outlive the question.
    [](QPointer<AgentDialog> self, UploadController& controller, std::vector<std::string> paths, std::string project,
       std::string day, std::string question, std::string server, std::string token,
       std::string lang) -> QCoro::Task<> {
        auto asking =
            controller.assistant().askAgent(std::move(paths), std::move(project), std::move(day), std::move(question),
                                            std::move(server), std::move(token), std::move(lang));
        co_await asking;
        // The dialog may have been closed and destroyed during the wait; the QPointer is then null
        // and nothing of the dialog may be touched.
        if (!self) co_return;
        // Let the answer's bubble be laid out first.
        QTimer::singleShot(50, self.data(), [self] {
            if (self) self->scrollToEnd();
        });
    }(this, services_.controller, offloadPaths_, projectId_, day_, question.toStdString(), services_.session.server(),
                         token.value_or(""), lang);
}

// Finishes when the dialog does, ignoring its result. The day comes first here but the project id
// comes first in the constructor; both are strings, so the compiler would not notice a swap.
QCoro::Task<> showAgentPanel(Services& services, std::string day, std::vector<std::string> offloadPaths,
                             std::string projectId) {
    auto opening = services.dialogs->open(
        new AgentDialog(services, std::move(projectId), std::move(day), std::move(offloadPaths)));
    co_await opening;
}

}  // namespace qz::app
