#pragma once
// Which kind of network an interface reaches, decided from its kernel name. The
// layer keeps interface indexes and classifies the name each time it reports an
// interface. Production reads /sys/class/net; tests inject a fixture tree or a map.
// Also the interface lists the layer needs: the interfaces that are up, and the one
// a local address belongs to.

#include "platform/net/endpoint.hpp"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace orvane::platform::net {

using InterfaceClassifier = std::function<InterfaceType(const std::string& ifname)>;

// Classifies <root>/<ifname>/; the first rule that matches decides:
// 1. `type` is 772 (loopback) → loopback;
// 2. `wireless/` or `phy80211/` exists, or `uevent` says DEVTYPE=wlan → wifi;
// 3. `uevent` says DEVTYPE=wwan → cellular;
// 4. `type` is 1 (Ethernet), no DEVTYPE, and a `device` link exists (a physical
//    PCI or USB NIC, USB tethering included) → wiredEthernet;
// 5. anything else (veth, bridge, vlan, tun, ifb, …) → other.
// A name that is not a plain directory name (empty, ".", "..", or with a '/')
// is other and no file is read.
class SysfsClassifier {
public:
    explicit SysfsClassifier(std::filesystem::path root = "/sys/class/net") : root_(std::move(root)) {}
    InterfaceType operator()(const std::string& ifname) const;

private:
    std::filesystem::path root_;
};

// Fixed answers for tests: names not in the map are other.
class MapClassifier {
public:
    MapClassifier(std::initializer_list<std::pair<const std::string, InterfaceType>> types) : types_(types) {}
    explicit MapClassifier(std::map<std::string, InterfaceType> types) : types_(std::move(types)) {}
    InterfaceType operator()(const std::string& ifname) const;

private:
    std::map<std::string, InterfaceType> types_;
};

// The interfaces that are up, in the kernel's order, each once, classified now.
std::vector<Interface> upInterfaces(const InterfaceClassifier& classify);

// The interface with this index under its current name, classified now; absent
// when the kernel has no such interface.
std::optional<Interface> interfaceWithIndex(std::uint32_t index, const InterfaceClassifier& classify);

// The interface that holds this local address (IPv4, IPv6, or IPv4-mapped IPv6);
// absent when none does.
std::optional<Interface> interfaceWithAddress(const sockaddr* address, const InterfaceClassifier& classify);

}  // namespace orvane::platform::net
