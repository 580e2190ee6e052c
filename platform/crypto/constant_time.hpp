#pragma once
// Comparison of secret values whose time does not depend on where they differ.

#include "platform/bytes.hpp"

namespace orvane::platform::crypto {

// False at once when the lengths differ (the length is not secret); otherwise
// every byte is compared, whatever the first difference. Two empty views are equal.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace orvane::platform::crypto

namespace orvane {
namespace crypto = platform::crypto;
}
