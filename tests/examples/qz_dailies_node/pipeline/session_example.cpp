// session.hpp's usage example as the header shows it: the node's saved session kept alive while
// the node works, its token handed on, and a session the server ended.
#include "qz_dailies_node/pipeline/session.hpp"

#include <functional>
#include <string>

namespace qz::node::session::examples {

struct Client {
    std::function<void(const std::string&)> set_token;
};

void keep(Client& client, const std::function<void(const std::string&)>& stop) {
#include "qz_dailies_node/pipeline/session.hpp.example"
}

}  // namespace qz::node::session::examples
