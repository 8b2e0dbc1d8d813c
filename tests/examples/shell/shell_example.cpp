// shell.hpp's usage example as the header shows it: a program's main handing over to the shell (here a function of
// that name in a namespace of its own, never linked as the program's entry).
#include "shell/shell.hpp"

namespace qz::shell::examples::shell {

#include "shell/shell.hpp.example"

}  // namespace qz::shell::examples::shell
