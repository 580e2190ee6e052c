#pragma once
// Where a connection goes: the network interfaces a Bonjour service was seen on
// and the two endpoint forms, a browsed service or a plain address and port,
// with the text forms that status lines show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::platform::net {

// How an interface reaches the network; decided by the interface classifier.
// A phone on the USB cable shows up as wiredEthernet.
enum class InterfaceType { wiredEthernet, wifi, loopback, cellular, other };

// The case name, as status lines write it.
constexpr std::string_view typeName(InterfaceType type) {
    switch (type) {
        case InterfaceType::wiredEthernet: return "wiredEthernet";
        case InterfaceType::wifi: return "wifi";
        case InterfaceType::loopback: return "loopback";
        case InterfaceType::cellular: return "cellular";
        case InterfaceType::other: return "other";
    }
    return "other";
}

struct Interface {
    std::uint32_t index = 0;  // the kernel's interface index; what the layer keeps
    std::string name;         // the kernel's name at the time it was seen, e.g. "usbA"
    InterfaceType type = InterfaceType::other;

    bool operator==(const Interface&) const = default;
};

// "usbA (wiredEthernet)"
inline std::string text(const Interface& itf) {
    std::string out = itf.name;
    out += " (";
    out += typeName(itf.type);
    out += ')';
    return out;
}

// A Bonjour service instance, optionally pinned to the interface it is dialed on.
struct ServiceEndpoint {
    std::string name;
    std::string type;
    std::string domain;
    std::optional<Interface> interface;

    bool operator==(const ServiceEndpoint&) const = default;
};

// An address and port, e.g. the remote end of an inbound connection.
struct HostPortEndpoint {
    std::string host;  // numeric address; IPv4-mapped IPv6 addresses are unmapped
    std::uint16_t port = 0;

    bool operator==(const HostPortEndpoint&) const = default;
};

using Endpoint = std::variant<ServiceEndpoint, HostPortEndpoint>;

// "<name> on usbA (wiredEthernet)" or "<name> on no specific interface".
inline std::string text(const ServiceEndpoint& endpoint) {
    return endpoint.name + " on " + (endpoint.interface ? text(*endpoint.interface) : "no specific interface");
}

// "10.0.0.2:51000"; an IPv6 host is bracketed, "[fe80::1]:51000", so the port stays readable.
inline std::string text(const HostPortEndpoint& endpoint) {
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    std::string out = ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
    out += ':';
    out += std::to_string(endpoint.port);
    return out;
}

inline std::string text(const Endpoint& endpoint) {
    return std::visit([](const auto& e) { return text(e); }, endpoint);
}

}  // namespace orvane::platform::net

namespace orvane {
namespace net = platform::net;
}
