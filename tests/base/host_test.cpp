// The machine's name and identifier, and the stand-in tests put in their place.

#include "base/host.hpp"

#include <gtest/gtest.h>

namespace qz::base {
namespace {

TEST(Host, AnOverrideStandsInForTheMachineWhileItLives) {
    const std::string host = host_name();
    const std::string id = machine_id();
    EXPECT_FALSE(id.empty());  // /etc/machine-id on every machine the tests run on
    {
        HostIdentityOverride renamed("vm-2", std::nullopt);
        EXPECT_EQ(host_name(), "vm-2");
        EXPECT_EQ(machine_id(), id);
        {
            HostIdentityOverride other(std::nullopt, "another-machine");
            EXPECT_EQ(host_name(), "vm-2");
            EXPECT_EQ(machine_id(), "another-machine");
        }
        EXPECT_EQ(machine_id(), id);
    }
    EXPECT_EQ(host_name(), host);
}

}  // namespace
}  // namespace qz::base
