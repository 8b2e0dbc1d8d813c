// command_line.hpp's usage example as the header shows it: a program's own options and the parse every program shares.
#include "base/command_line.hpp"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace qz::base::examples {

int example(const std::vector<std::string>& args, std::string& order_path,
            const std::function<void(const std::string&)>& out, const std::function<void(const std::string&)>& err) {
#include "base/command_line.hpp.example"
    return 0;
}

}  // namespace qz::base::examples
