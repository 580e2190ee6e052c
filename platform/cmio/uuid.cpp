#include "platform/cmio/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace orvane::platform::cmio {

void fillRandom(void* out, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (size > 0) {
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness at all: identifiers would repeat
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

Uuid Uuid::random() {
    Uuid id;
    fillRandom(id.bytes.data(), id.bytes.size());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace orvane::platform::cmio
