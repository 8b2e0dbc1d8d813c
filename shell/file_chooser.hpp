#pragma once
// The file chooser plugin: Qt's folder dialog, opened window-modal without a nested event loop;
// the answer arrives by the dialog's callback.

#include "qz_uploader_app/core/platform.hpp"

class QWidget;

namespace qz::shell {

class DialogFileChooser : public app::FileChooser {
public:
    //! `parent`: the window the dialog belongs to (none: the active window).
    explicit DialogFileChooser(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }
    //! The chosen folder, or nullopt when the operator cancels.
    QCoro::Task<std::optional<std::string>> chooseFolder(std::string title, std::string startFolder) override;

private:
    QWidget* parent_;
};

}  // namespace qz::shell
