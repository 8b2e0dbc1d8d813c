// url_opener.hpp's usage example as the header shows it: a web address and a folder opened on the desktop.
#include "shell/url_opener.hpp"

namespace qz::shell::examples::url_opener {

QCoro::Task<> example() {
#include "shell/url_opener.hpp.example"
}

}  // namespace qz::shell::examples::url_opener
