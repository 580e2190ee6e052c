#include "link/reconnection_machine.hpp"

namespace orvane::link {

template class ReconnectionMachine<LinkPeerEndpoint>;

}  // namespace orvane::link
