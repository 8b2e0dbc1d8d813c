#pragma once
// App's entry in libqzapp.so, called by the shell once the main window exists and the four
// platform plugins are registered (App calls them from its first step on). It makes App's
// state objects, parented to the window, and sets the window's central widget.

#include "qz_uploader_app/core/platform.hpp"

class QMainWindow;

extern "C" void qz_app_entry(QMainWindow* window, const qz::app::Platform* platform);
