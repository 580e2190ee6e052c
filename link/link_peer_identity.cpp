#include "link/link_peer_identity.hpp"

#include "platform/crypto/sha256.hpp"

namespace orvane::link {

std::string LinkFingerprint::shortOf(ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto digest = crypto::sha256(bytes);
    std::string out;
    out.reserve(19);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0 && i % 2 == 0) out.push_back('-');
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace orvane::link
