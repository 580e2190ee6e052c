#include "platform/net/net.hpp"

namespace orvane::platform::net {

std::string_view kindName(State::Kind kind) {
    switch (kind) {
        case State::Kind::setup:
            return "setup";
        case State::Kind::waiting:
            return "waiting";
        case State::Kind::preparing:
            return "preparing";
        case State::Kind::ready:
            return "ready";
        case State::Kind::failed:
            return "failed";
        case State::Kind::cancelled:
            return "cancelled";
    }
    return "setup";
}

std::string describe(const State& state) {
    std::string out(kindName(state.kind));
    if ((state.kind == State::Kind::waiting || state.kind == State::Kind::failed) && state.error) {
        out += '(';
        out += state.error.message();
        out += ')';
    }
    return out;
}

void Connection::sendPieces(std::vector<Bytes> pieces, SendCompletion completion) {
    if (pieces.size() == 1) {
        send(std::move(pieces.front()), std::move(completion));
        return;
    }
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    Bytes joined;
    joined.reserve(total);
    for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    send(std::move(joined), std::move(completion));
}

}  // namespace orvane::platform::net
