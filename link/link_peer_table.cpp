#include "link/link_peer_table.hpp"

namespace orvane::link {

std::string LinkPeerID::description() const { return "peer#" + std::to_string(rawValue); }

std::ostream& operator<<(std::ostream& os, LinkPeerID id) { return os << id.description(); }

}  // namespace orvane::link
