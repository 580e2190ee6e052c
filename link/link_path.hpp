#pragma once
// Where and whom the dialer connects to: the user's choice of network path,
// one browsed phone, and the pick among browsed phones by interface type.

#include "platform/net/endpoint.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::link {

// Any interface, the USB cable (a wired-Ethernet interface of this computer) or Wi-Fi.
// Stored and exchanged as its raw value text.
enum class LinkPath { auto_, usb, wifi };

inline constexpr std::array<LinkPath, 3> allLinkPaths = {LinkPath::auto_, LinkPath::usb, LinkPath::wifi};

// "auto", "usb", "wifi".
std::string_view rawValue(LinkPath path);
// Exactly one of the three raw values, case-sensitive; absent for anything else.
std::optional<LinkPath> linkPath(std::string_view rawValue);
// "Auto", "USB", "Wi-Fi".
std::string_view title(LinkPath path);
// The interface type a connection over this path must use; absent for any interface.
std::optional<net::InterfaceType> requiredInterfaceType(LinkPath path);

// One browsed phone: its advertised service name and where to connect.
// Equal when the names are equal, so a phone seen again over another
// interface is still the phone being dialed.
class LinkPeerEndpoint {
public:
    LinkPeerEndpoint(std::string name, net::Endpoint endpoint)
        : name_(std::move(name)), endpoint_(std::move(endpoint)) {}

    const std::string& name() const { return name_; }
    const net::Endpoint& endpoint() const { return endpoint_; }

    bool operator==(const LinkPeerEndpoint& other) const { return name_ == other.name_; }

private:
    std::string name_;
    net::Endpoint endpoint_;
};

namespace LinkEndpointSelection {
// interfaceTypes holds one entry per browsed endpoint, in the browser's order, each
// the interface types it was seen on. Without a required type the first entry (even
// one seen on no interface); otherwise the first entry seen on the required type.
std::optional<std::size_t> indexToDial(const std::vector<std::vector<net::InterfaceType>>& interfaceTypes,
                                       std::optional<net::InterfaceType> required);
}  // namespace LinkEndpointSelection

}  // namespace orvane::link
