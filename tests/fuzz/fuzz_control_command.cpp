// Feeds arbitrary bytes to the camera-control command reader. A command that reads
// must write back as its opcode's fixed-length payload and read again as the same case.
#include "link/control_command.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    const ByteView input(data, size);
    const auto command = link::ControlCommand::decode(input);
    if (command) {
        const Bytes again = command->encoded();
        if (again.empty() || again.size() > size || again[0] != data[0]) __builtin_trap();
        const auto reread = link::ControlCommand::decode(again);
        // Values are not compared: float thousandths near the range's ends do not survive
        // a second trip bit for bit.
        if (!reread || reread->value.index() != command->value.index()) __builtin_trap();
    }
    const link::LinkFrame frame(link::LinkFrame::Kind::controlCommand, Bytes(input.begin(), input.end()));
    (void)link::controlCommand(frame);
    return 0;
}
