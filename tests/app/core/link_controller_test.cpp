// The controller on a FakeLinkService: the reconfiguration chain, settings, the status
// log, event and frame handling, the sink gates, camera-control sends and trust on
// first use.

#include "app/core/link_controller.hpp"
#include "app/support/test_services.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

using apptest::runUiTasks;
using apptest::TestServices;

class LinkControllerTest : public ::testing::Test {
protected:
    void SetUp() override { apptest::testApplication(); }
    LinkController& make() {
        controller = std::make_unique<LinkController>(parts.services());
        return *controller;
    }
    TestServices parts;
    std::unique_ptr<LinkController> controller;
};

TEST_F(LinkControllerTest, StartChainsLivenessAndDiscover) {
    auto& c = make();
    c.start();
    runUiTasks();
    EXPECT_EQ(parts.link->callTexts(), (std::vector<std::string>{"setReceiveLivenessEnabled true", "discover auto"}));
    EXPECT_TRUE(c.isDiscovering());
    EXPECT_EQ(c.lines().front(), "discovering _orvane._tcp…");
}

}  // namespace
}  // namespace orvane::app
