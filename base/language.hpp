#pragma once
// The language of the texts an operator reads, one choice for the whole process: Spanish, or
// English when QZ_LANG asked for it at start or the program chose it since. A thread may take
// another for a while (ThreadEnglish). The node's texts follow it (node::i18n), and so do the
// few that this layer words itself, through said():
//
//   throw ValueError(said("no es texto UTF-8", "not UTF-8 text"));

#include <string_view>

namespace qz::base {

//! Chooses English (or Spanish) for the process. Safe from any thread; texts made afterwards
//! follow it.
void set_english(bool english);

//! Whether texts made now on this thread are English: the thread's choice while a
//! ThreadEnglish lives, else the process's. At start the process's is English when QZ_LANG,
//! lower-cased, begins with "en".
bool english();

//! While it lives, this thread's texts are English or Spanish as told, whatever the process's
//! choice. Guards nest; other threads are not affected.
class ThreadEnglish {
public:
    explicit ThreadEnglish(bool english);
    ~ThreadEnglish();
    ThreadEnglish(const ThreadEnglish&) = delete;
    ThreadEnglish& operator=(const ThreadEnglish&) = delete;

private:
    int previous_;
};

//! `en` when texts are English now (english()), else `es`.
std::string_view said(std::string_view es, std::string_view en);

}  // namespace qz::base
