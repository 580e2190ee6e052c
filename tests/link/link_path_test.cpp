#include "link/link_path.hpp"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using net::InterfaceType;
using Types = std::vector<std::vector<InterfaceType>>;

TEST(LinkPath, CasesRawValuesTitlesAndInterfaceTypes) {
    struct Case { LinkPath path; std::string_view raw; std::string_view title; std::optional<InterfaceType> required; };
    const Case cases[] = {
        {LinkPath::auto_, "auto", "Auto", std::nullopt},
        {LinkPath::usb, "usb", "USB", InterfaceType::wiredEthernet},
        {LinkPath::wifi, "wifi", "Wi-Fi", InterfaceType::wifi},
    };
    ASSERT_EQ(allLinkPaths.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allLinkPaths[i], c.path) << "case order";
        EXPECT_EQ(rawValue(c.path), c.raw);
        EXPECT_EQ(title(c.path), c.title);
        EXPECT_EQ(requiredInterfaceType(c.path), c.required) << c.raw;
        EXPECT_EQ(linkPath(c.raw), c.path);
    }
}

TEST(LinkPath, OnlyTheExactRawValuesParse) {
    for (std::string_view bad : {"USB", "Auto", "WIFI", "Wi-Fi", "wi-fi", "", " usb", "usb "}) {
        EXPECT_EQ(linkPath(bad), std::nullopt) << '"' << bad << '"';
    }
    // A raw value with an embedded NUL is not the raw value it starts with.
    EXPECT_EQ(linkPath(std::string_view("usb\0", 4)), std::nullopt);
}

TEST(LinkEndpointSelection, IndexToDial) {
    const auto wired = InterfaceType::wiredEthernet;
    const auto wifi = InterfaceType::wifi;
    struct Case { Types types; std::optional<InterfaceType> required; std::optional<std::size_t> index; };
    const Case cases[] = {
        // Any interface: the first endpoint, even one seen on no interface.
        {{}, std::nullopt, std::nullopt},
        {{{}}, std::nullopt, 0},
        {{{wifi}, {wired}}, std::nullopt, 0},
        // A required type: the first endpoint seen on it, wherever it stands in its list.
        {{{wifi}, {wifi, wired}, {wired}}, wired, 1},
        {{{}, {InterfaceType::other, wifi}}, wifi, 1},
        {{{wired}}, wifi, std::nullopt},
        {{{}}, wired, std::nullopt},
        {{}, wired, std::nullopt},
        {{{InterfaceType::loopback}, {InterfaceType::cellular}}, wired, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(LinkEndpointSelection::indexToDial(c.types, c.required), c.index) << "case " << i;
    }
}

TEST(LinkPeerEndpoint, EqualByNameOnlyAndKeepsItsEndpoint) {
    const net::Interface usbA{2, "usbA", InterfaceType::wiredEthernet};
    const LinkPeerEndpoint overUsb("Phone", net::ServiceEndpoint{"Phone", "_orvane._tcp", "local", usbA});
    const LinkPeerEndpoint unbound("Phone", net::ServiceEndpoint{"Phone", "_orvane._tcp", "local", std::nullopt});
    const LinkPeerEndpoint byAddress("Phone", net::HostPortEndpoint{"10.0.0.2", 51000});
    const LinkPeerEndpoint other("Other", net::ServiceEndpoint{"Phone", "_orvane._tcp", "local", usbA});

    EXPECT_EQ(overUsb, unbound);
    EXPECT_EQ(overUsb, byAddress);
    EXPECT_NE(overUsb, other);
    EXPECT_NE(overUsb.endpoint(), unbound.endpoint());
    EXPECT_EQ(net::text(overUsb.endpoint()), "Phone on usbA (wiredEthernet)");
}

TEST(NetEndpoint, TextForms) {
    const net::Interface usbA{2, "usbA", InterfaceType::wiredEthernet};
    const net::Interface wlA{3, "wlA", InterfaceType::wifi};
    struct Case { net::Endpoint endpoint; std::string_view text; };
    const Case cases[] = {
        {net::ServiceEndpoint{"Anna's Phone", "_orvane._tcp", "local", usbA}, "Anna's Phone on usbA (wiredEthernet)"},
        {net::ServiceEndpoint{"Phone", "_orvane._tcp", "local", wlA}, "Phone on wlA (wifi)"},
        {net::ServiceEndpoint{"Phone", "_orvane._tcp", "local", std::nullopt}, "Phone on no specific interface"},
        {net::HostPortEndpoint{"10.0.0.2", 51000}, "10.0.0.2:51000"},
        {net::HostPortEndpoint{"fe80::1%usbA", 443}, "[fe80::1%usbA]:443"},
    };
    for (const auto& c : cases) EXPECT_EQ(net::text(c.endpoint), c.text);
    EXPECT_EQ(net::text(net::Interface{1, "lo", InterfaceType::loopback}), "lo (loopback)");
}

}  // namespace
}  // namespace orvane::link
