/*
 * Asks for a folder through a QFileDialog and suspends the caller until the dialog answers. The
 * finished and destroyed handlers share one completion with the coroutine, so the wait ends
 * whether the dialog is answered or deleted.
 */
#include "shell/file_chooser.hpp"

#include "qz_uploader_app/core/completion.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>

namespace qz::shell {

QCoro::Task<std::optional<std::string>> DialogFileChooser::chooseFolder(std::string title, std::string startFolder) {
    app::Completion<std::optional<std::string>> answer;
    QWidget* parent = parent_ ? parent_ : QApplication::activeWindow();
    auto* dialog = new QFileDialog(parent, QString::fromStdString(title), QString::fromStdString(startFolder));
    dialog->setObjectName(QStringLiteral("chooser"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) mutable {
        const QStringList chosen = dialog->selectedFiles();
        // The result code is tested as well as the list, because a cancelled dialog can still hold
        // a selection. The destroyed handler fires after this one, once the closed dialog is
        // deleted.
        if (result == QDialog::Accepted && !chosen.isEmpty())
            answer.complete(chosen.front().toStdString());
        else
            answer.complete(std::nullopt);
    });
    // A dialog destroyed unanswered (its window closed) counts as cancelled.
    QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(std::nullopt); });
    dialog->open();
    auto result = co_await answer;
    co_return result;
}

}  // namespace qz::shell
