/*
 * Turns calls on the link interface into lines of text that a test can compare, and keeps sent
 * frames whole beside them. Calls go through record(), which numbers them from one counter, so the
 * "(done)" of a completion has its place among the calls around it. Completions run on the spot
 * when completesAtOnce is set, and otherwise wait in a first-in, first-out queue until the test
 * asks for the next one.
 */
#include "app/support/fake_link_service.hpp"

namespace orvane::apptest {

// The counter is raised before use, so the first call gets 1.
void FakeLinkService::record(std::string text) { calls.push_back({++sequence_, std::move(text)}); }

void FakeLinkService::discover(link::LinkPath path) { record("discover " + std::string(link::rawValue(path))); }

void FakeLinkService::setReceiveLivenessEnabled(bool enabled) {
    record(std::string("setReceiveLivenessEnabled ") + (enabled ? "true" : "false"));
}

void FakeLinkService::setDialSelection(link::LinkDialSelection selection) {
    switch (selection.kind()) {
    case link::LinkDialSelection::Kind::only: record("setDialSelection only " + selection.selectedName().value_or(""));
        return;
    case link::LinkDialSelection::Kind::anyPeer: record("setDialSelection anyPeer"); return;
    case link::LinkDialSelection::Kind::noDevice: record("setDialSelection noDevice"); return;
    }
}

void FakeLinkService::send(link::LinkFrame frame) {
    // The text is made before the next line moves the frame away.
    record("send " + std::string(link::kindName(frame.kind)));
    sentFrames.push_back(std::move(frame));
}

void FakeLinkService::send(link::LinkFrame frame, link::LinkPeerID to) {
    record("send " + std::string(link::kindName(frame.kind)) + " to " + to.description());
    sentFrames.push_back(std::move(frame));
}

void FakeLinkService::setPairingPolicy(link::LinkPairingPolicy policy, std::string selectedPeerName) {
    record("setPairingPolicy " + policy.selectedFingerprint().value_or("anyPeer") + " " + selectedPeerName);
}

void FakeLinkService::afterPendingOperations(std::function<void()> then) {
    if (completesAtOnce) {
        record("(done)");
        then();
        return;
    }
    pending_.push_back(std::move(then));
}

bool FakeLinkService::completeNext() {
    if (pending_.empty()) return false;
    // Taken off the queue before it runs, since it may queue another completion. "(done)" is
    // recorded first, so calls made by the completion come after it.
    auto then = std::move(pending_.front());
    pending_.pop_front();
    record("(done)");
    then();
    return true;
}

std::vector<std::string> FakeLinkService::callTexts(bool withoutSends) const {
    std::vector<std::string> texts;
    for (const auto& call : calls) {
        // Matches only at the start of the text: "send hello" is left out, "setDialSelection
        // anyPeer" stays.
        if (withoutSends && call.text.rfind("send ", 0) == 0) continue;
        texts.push_back(call.text);
    }
    return texts;
}

std::vector<std::string> FakeLinkService::sentKinds() const {
    std::vector<std::string> kinds;
    for (const auto& frame : sentFrames) kinds.emplace_back(link::kindName(frame.kind));
    return kinds;
}

void FakeLinkService::clearCalls() {
    // Waiting completions stay queued and the sequence goes on from where it was.
    calls.clear();
    sentFrames.clear();
}

}  // namespace orvane::apptest
