#include "platform/net/interface_classifier.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

namespace orvane::platform::net {

namespace {

constexpr int arphrdEther = 1;
constexpr int arphrdLoopback = 772;

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::optional<int> readInt(const std::filesystem::path& file) {
    std::ifstream in(file);
    int value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// The DEVTYPE= value of a uevent file; absent when the file or the key is missing.
std::optional<std::string> devtype(const std::filesystem::path& uevent) {
    std::ifstream in(uevent);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
    }
    return std::nullopt;
}

bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

InterfaceType SysfsClassifier::operator()(const std::string& ifname) const {
    if (!isPlainName(ifname)) return InterfaceType::other;
    const auto dir = root_ / ifname;
    const auto type = readInt(dir / "type");
    if (type == arphrdLoopback) return InterfaceType::loopback;
    const auto dev = devtype(dir / "uevent");
    if (present(dir / "wireless") || present(dir / "phy80211") || dev == "wlan") return InterfaceType::wifi;
    if (dev == "wwan") return InterfaceType::cellular;
    if (type == arphrdEther && !dev && present(dir / "device")) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

InterfaceType MapClassifier::operator()(const std::string& ifname) const {
    auto it = types_.find(ifname);
    return it == types_.end() ? InterfaceType::other : it->second;
}

namespace {

struct IfAddrs {
    ifaddrs* list = nullptr;
    IfAddrs() {
        if (::getifaddrs(&list) != 0) list = nullptr;
    }
    ~IfAddrs() {
        if (list) ::freeifaddrs(list);
    }
    IfAddrs(const IfAddrs&) = delete;
    IfAddrs& operator=(const IfAddrs&) = delete;
};

Interface classified(std::uint32_t index, std::string name, const InterfaceClassifier& classify) {
    Interface itf{index, std::move(name), InterfaceType::other};
    itf.type = classify ? classify(itf.name) : InterfaceType::other;
    return itf;
}

// Compares a local interface address with a socket address, unmapping ::ffff:a.b.c.d.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
    auto v4 = [](const sockaddr* s, in_addr& out) {
        if (s->sa_family == AF_INET) {
            out = reinterpret_cast<const sockaddr_in*>(s)->sin_addr;
            return true;
        }
        if (s->sa_family == AF_INET6) {
            const auto& a6 = reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&a6)) {
                std::memcpy(&out, a6.s6_addr + 12, 4);
                return true;
            }
        }
        return false;
    };
    in_addr x{}, y{};
    if (v4(a, x) && v4(b, y)) return x.s_addr == y.s_addr;
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6) {
        const auto& x6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        const auto& y6 = reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr;
        return std::memcmp(&x6, &y6, sizeof x6) == 0;
    }
    return false;
}

}  // namespace

std::vector<Interface> upInterfaces(const InterfaceClassifier& classify) {
    std::vector<Interface> out;
    std::set<std::string> seen;
    IfAddrs addrs;
    for (auto* a = addrs.list; a; a = a->ifa_next) {
        if (!a->ifa_name || !(a->ifa_flags & IFF_UP)) continue;
        if (!seen.insert(a->ifa_name).second) continue;
        const auto index = ::if_nametoindex(a->ifa_name);
        if (index == 0) continue;
        out.push_back(classified(index, a->ifa_name, classify));
    }
    return out;
}

std::optional<Interface> interfaceWithIndex(std::uint32_t index, const InterfaceClassifier& classify) {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || !::if_indextoname(index, name)) return std::nullopt;
    return classified(index, name, classify);
}

std::optional<Interface> interfaceWithAddress(const sockaddr* address, const InterfaceClassifier& classify) {
    if (!address) return std::nullopt;
    IfAddrs addrs;
    for (auto* a = addrs.list; a; a = a->ifa_next) {
        if (!a->ifa_name || !a->ifa_addr) continue;
        if (!sameAddress(a->ifa_addr, address)) continue;
        const auto index = ::if_nametoindex(a->ifa_name);
        if (index == 0) continue;
        return classified(index, a->ifa_name, classify);
    }
    return std::nullopt;
}

}  // namespace orvane::platform::net
