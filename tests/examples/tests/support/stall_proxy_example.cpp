// stall_proxy.hpp's usage example as the header shows it: S3's traffic held and let go in a test.
#include "tests/support/stall_proxy.hpp"

#include <cstdlib>

namespace qz::test::examples::stall_proxy {

//! The S3 stand-in's server the proxy stands before.
struct Moto {
    int port() const { return 0; }
};

void example(const Moto& moto) {
#include "tests/support/stall_proxy.hpp.example"
}

}  // namespace qz::test::examples::stall_proxy
