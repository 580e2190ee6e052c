#pragma once
// What the two link tools (orvane-link, orvane-phone) share: the interface
// classifier option, text that is safe to print on a terminal, the link thread
// with its network layer, and the main thread's wait for events, typed lines
// and SIGINT/SIGTERM.

#include "link/service/orvane_link.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/net/interface_classifier.hpp"

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::tools {

// A command line the tool cannot run with; main() prints it and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The type for its case name ("wiredEthernet", "wifi", "loopback", "cellular", "other").
std::optional<net::InterfaceType> interfaceType(std::string_view name);

// "usbA=wiredEthernet,wlA=wifi": fixed types by interface name, every other
// interface is other. Throws UsageError for an empty list, an entry without
// '=', an empty or repeated name, or an unknown type.
net::InterfaceClassifier parseClassifier(std::string_view spec);

// The text with every control character (C0, DEL, C1) written as \xNN and
// invalid UTF-8 replaced by U+FFFD, so that a peer-chosen name can neither
// break a line apart nor send escape sequences to the terminal.
std::string terminalText(std::string_view text);

// "XXXX-XXXX-XXXX-XXXX" in hex digits, upper-cased as fingerprints are written;
// absent for any other text.
std::optional<std::string> fingerprintText(std::string_view text);

// The link thread, and one service on it with the production network layer.
class LinkHost {
public:
    LinkHost();
    // Stops the service if it still runs, and deletes it on the link thread.
    ~LinkHost();
    LinkHost(const LinkHost&) = delete;
    LinkHost& operator=(const LinkHost&) = delete;

    // Makes the service; the network layer is made on the link thread with this
    // classifier. The events' notifier is `wake`.
    std::shared_ptr<link::OrvaneLink> start(net::InterfaceClassifier classifier, link::LinkIdentity identity,
                                            link::OrvaneLink::Role role, std::string displayName,
                                            std::shared_ptr<link::LinkTrustStore> trustStore,
                                            std::function<void()> wake);

    // Stops the service and waits until the jobs that stop posted have run, so
    // the events it caused (the browser's cancelled line) are in the stream.
    void stop();

private:
    // Runs every job posted so far, and those they post, a few rounds deep.
    void settle();

    dispatch::SerialQueue runtime_;
    std::shared_ptr<link::OrvaneLink> link_;
};

// Cuts typed input into lines as it arrives in chunks. A line keeps at most
// maxLineBytes bytes; the rest of a longer one is dropped.
class LineReader {
public:
    static constexpr std::size_t maxLineBytes = 4096;

    // The lines the chunk completes, without their newlines.
    std::vector<std::string> push(std::string_view chunk);
    // At the end of input: the unfinished last line, if any.
    std::optional<std::string> finish();

private:
    std::string pending_;
};

// SIGINT and SIGTERM as a descriptor that becomes readable when one arrives, for an
// event loop to watch (a Qt socket notifier): blocks both for the whole process, so call
// it before any other thread starts. A signal ignored when the program started is left
// ignored. Throws std::system_error.
int stopSignalFd();

// The main thread's wait. Construct it before any other thread starts: it
// blocks SIGINT and SIGTERM for the whole process and reads them from a
// signalfd, so a signal ends the wait instead of the process. A signal that
// was ignored when the program started is left ignored.
class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Callable from any thread: makes the loop call onWake soon.
    std::function<void()> waker() const;

    // Calls onWake after every wake-up and onLine for every line read from
    // inputFd (without its newline; -1 reads nothing; end of input stops the
    // reading, not the loop). Returns the signal that ended it.
    int run(const std::function<void()>& onWake, const std::function<void(std::string)>& onLine = {},
            int inputFd = -1);

private:
    int signalFd_ = -1;
    int wakeFd_ = -1;
};

// The peers that wait for this end's approval, oldest first, answered by the
// lines "approve" and "deny" typed on the terminal. Prompts and notes go to err,
// prefixed with the program's name; `peerKind` names the other end ("dialer",
// "phone").
class ApprovalPrompt {
public:
    ApprovalPrompt(std::string program, std::string peerKind, std::FILE* err);

    // Handles approvalRequired (prompts), sessionEstablished and
    // peerDisconnected (the peer waits no more); ignores every other event.
    void handle(const link::LinkEvent& event);
    // One typed line: "approve" or "deny" answers the peer that has waited longest.
    void answer(const std::string& line, link::LinkService& service);

private:
    std::string program_;
    std::string peerKind_;
    std::FILE* err_;
    std::deque<link::LinkPeerID> waiting_;
};

// Writes one line and flushes, so a reader on a pipe sees every line at once.
void printLine(std::FILE* out, std::string_view line);

}  // namespace orvane::tools
