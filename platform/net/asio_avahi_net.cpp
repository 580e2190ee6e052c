#include "platform/net/asio_avahi_net.hpp"

#include "platform/net/asio_objects.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace orvane::platform::net {

namespace {
std::error_code setInt(asio::ip::tcp::socket& socket, int level, int name, int value) {
    if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) != 0)
        return {errno, std::system_category()};
    return {};
}
}  // namespace

std::error_code applyTcpOptions(asio::ip::tcp::socket& socket, const Parameters& p) {
    if (auto ec = setInt(socket, IPPROTO_TCP, TCP_NODELAY, p.noDelay ? 1 : 0)) return ec;
    if (auto ec = setInt(socket, SOL_SOCKET, SO_KEEPALIVE, p.enableKeepalive ? 1 : 0)) return ec;
    if (p.enableKeepalive) {
        if (p.keepaliveIdle > 0)
            if (auto ec = setInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, p.keepaliveIdle)) return ec;
        if (p.keepaliveInterval > 0)
            if (auto ec = setInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, p.keepaliveInterval)) return ec;
        if (p.keepaliveCount > 0)
            if (auto ec = setInt(socket, IPPROTO_TCP, TCP_KEEPCNT, p.keepaliveCount)) return ec;
    }
    return {};
}

std::error_code normalized(std::error_code error) {
    if (error.category() == asio::error::get_system_category()) return {error.value(), std::system_category()};
    return error;
}

HostPortEndpoint hostPort(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return HostPortEndpoint{address.to_string(), endpoint.port()};
}

AsioAvahiNet::AsioAvahiNet(asio::io_context& io, InterfaceClassifier classifier)
    : io_(io), classifier_(std::move(classifier)), mdns_(std::make_shared<MdnsClient>(io)) {}

AsioAvahiNet::~AsioAvahiNet() = default;

std::shared_ptr<Listener> AsioAvahiNet::makeListener(const Parameters& parameters) {
    return std::make_shared<AsioListener>(mdns_, classifier_, parameters);
}

std::shared_ptr<Browser> AsioAvahiNet::makeBrowser(std::string serviceType, const Parameters& parameters) {
    return std::make_shared<AsioBrowser>(mdns_, classifier_, std::move(serviceType), parameters);
}

std::shared_ptr<Connection> AsioAvahiNet::makeConnection(Endpoint to, const Parameters& parameters) {
    return std::make_shared<AsioConnection>(mdns_, classifier_, std::move(to), parameters);
}

}  // namespace orvane::platform::net
