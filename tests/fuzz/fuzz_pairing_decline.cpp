// Feeds arbitrary bytes to the pairing-decline reader, directly and as a frame, and
// checks that whatever it accepts is valid UTF-8 and survives being sent again.
#include "link/link_pairing.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    const ByteView bytes(data, size);
    auto decline = link::PairingDecline::decode(bytes);
    const link::LinkFrame frame(link::LinkFrame::Kind::pairingDeclined, Bytes(bytes.begin(), bytes.end()));
    if (link::pairingDecline(frame) != decline) __builtin_trap();
    if (!decline) return 0;

    const auto& name = decline->selectedPeerName;
    if (!link::isValidUtf8(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))) {
        __builtin_trap();
    }
    if (name.size() <= 65'535) {
        auto again = link::PairingDecline::decode(decline->encoded());
        if (again != decline) __builtin_trap();
    }
    return 0;
}
