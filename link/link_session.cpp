#include "link/link_session.hpp"

namespace orvane::link {

LinkSession::State LinkSession::handle(const Event& event) {
    using S = State::Kind;
    using E = Event::Kind;
    if (event.kind() == E::handshakeFailed) {
        state = State::denied();
        return state;
    }
    switch (state.kind()) {
    case S::handshaking:
        // The identity of a trusted peer is not kept; established carries none.
        if (event.kind() == E::helloFromTrustedPeer) state = State::established();
        else if (event.kind() == E::helloFromUnknownPeer) state = State::awaitingApproval(*event.peer());
        break;
    case S::awaitingApproval:
        if (event.kind() == E::userApproved) state = State::established();
        else if (event.kind() == E::userDenied) state = State::denied();
        break;
    case S::established:
    case S::denied:
        break;
    }
    return state;
}

}  // namespace orvane::link
