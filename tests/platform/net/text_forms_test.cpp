#include "platform/net/net.hpp"

#include <gtest/gtest.h>

namespace orvane::platform::net {
namespace {

TEST(TextForms, StatesNameTheCaseAndTheErrorOfWaitingAndFailed) {
    const struct {
        State state;
        std::string text;
    } rows[] = {
        {{State::Kind::setup, {}}, "setup"},
        {{State::Kind::preparing, {}}, "preparing"},
        {{State::Kind::ready, {}}, "ready"},
        {{State::Kind::waiting, std::make_error_code(std::errc::connection_refused)}, "waiting(Connection refused)"},
        {{State::Kind::waiting, {}}, "waiting"},
        {{State::Kind::failed, std::make_error_code(std::errc::timed_out)}, "failed(Connection timed out)"},
        {{State::Kind::cancelled, {}}, "cancelled"},
    };
    for (const auto& row : rows) EXPECT_EQ(describe(row.state), row.text);
}

TEST(TextForms, Endpoints) {
    const Interface usbA{2, "usbA", InterfaceType::wiredEthernet};
    const struct {
        Endpoint endpoint;
        std::string text;
    } rows[] = {
        {ServiceEndpoint{"Pixel", "_orvane._tcp", "local", usbA}, "Pixel on usbA (wiredEthernet)"},
        {ServiceEndpoint{"Pixel", "_orvane._tcp", "local", std::nullopt}, "Pixel on no specific interface"},
        {HostPortEndpoint{"10.0.0.2", 51000}, "10.0.0.2:51000"},
        {HostPortEndpoint{"fe80::1%usbA", 51000}, "[fe80::1%usbA]:51000"},
    };
    for (const auto& row : rows) EXPECT_EQ(text(row.endpoint), row.text);
}

}  // namespace
}  // namespace orvane::platform::net
