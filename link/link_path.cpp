#include "link/link_path.hpp"

#include <algorithm>

namespace orvane::link {

std::string_view rawValue(LinkPath path) {
    switch (path) {
        case LinkPath::auto_: return "auto";
        case LinkPath::usb: return "usb";
        case LinkPath::wifi: return "wifi";
    }
    return "auto";
}

std::optional<LinkPath> linkPath(std::string_view raw) {
    for (LinkPath path : allLinkPaths) {
        if (rawValue(path) == raw) return path;
    }
    return std::nullopt;
}

std::string_view title(LinkPath path) {
    switch (path) {
        case LinkPath::auto_: return "Auto";
        case LinkPath::usb: return "USB";
        case LinkPath::wifi: return "Wi-Fi";
    }
    return "Auto";
}

std::optional<net::InterfaceType> requiredInterfaceType(LinkPath path) {
    switch (path) {
        case LinkPath::auto_: return std::nullopt;
        case LinkPath::usb: return net::InterfaceType::wiredEthernet;
        case LinkPath::wifi: return net::InterfaceType::wifi;
    }
    return std::nullopt;
}

std::optional<std::size_t> LinkEndpointSelection::indexToDial(
    const std::vector<std::vector<net::InterfaceType>>& interfaceTypes, std::optional<net::InterfaceType> required) {
    if (!required) {
        if (interfaceTypes.empty()) return std::nullopt;
        return 0;
    }
    for (std::size_t i = 0; i < interfaceTypes.size(); ++i) {
        const auto& types = interfaceTypes[i];
        if (std::find(types.begin(), types.end(), *required) != types.end()) return i;
    }
    return std::nullopt;
}

}  // namespace orvane::link
