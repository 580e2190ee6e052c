#include "tools/orvane-link/tool_common.hpp"

#include "link/link_frame.hpp"
#include "link/printable_text.hpp"
#include "platform/net/asio_avahi_net.hpp"

#include <fmt/format.h>

#include <cctype>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>

namespace orvane::tools {

std::optional<net::InterfaceType> interfaceType(std::string_view name) {
    for (auto type : {net::InterfaceType::wiredEthernet, net::InterfaceType::wifi, net::InterfaceType::loopback,
                      net::InterfaceType::cellular, net::InterfaceType::other}) {
        if (net::typeName(type) == name) return type;
    }
    return std::nullopt;
}

net::InterfaceClassifier parseClassifier(std::string_view spec) {
    if (spec.empty()) throw UsageError("--classify needs a list such as usbA=wiredEthernet,wlA=wifi");
    std::map<std::string, net::InterfaceType> types;
    std::size_t start = 0;
    while (start <= spec.size()) {
        const auto end = std::min(spec.find(',', start), spec.size());
        const auto entry = spec.substr(start, end - start);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            throw UsageError(fmt::format("--classify: \"{}\" is not <interface>=<type>", terminalText(entry)));
        }
        const std::string name(entry.substr(0, eq));
        const auto typeText = entry.substr(eq + 1);
        if (name.empty()) throw UsageError("--classify: an entry has no interface name");
        const auto type = interfaceType(typeText);
        if (!type) {
            throw UsageError(fmt::format(
                "--classify: unknown interface type \"{}\" (wiredEthernet, wifi, loopback, cellular, other)",
                terminalText(typeText)));
        }
        if (!types.emplace(name, *type).second) {
            throw UsageError(fmt::format("--classify: interface \"{}\" is named twice", terminalText(name)));
        }
        start = end + 1;
    }
    return net::MapClassifier(std::move(types));
}

std::optional<std::string> fingerprintText(std::string_view text) {
    if (text.size() != 19) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (i % 5 == 4) {
            if (c != '-') return std::nullopt;
            out += '-';
        } else {
            if (!std::isxdigit(c)) return std::nullopt;
            out += static_cast<char>(std::toupper(c));
        }
    }
    return out;
}

std::string terminalText(std::string_view text) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return link::printableText(link::isValidUtf8(bytes) ? std::string(text) : link::decodeUtf8Lossy(bytes));
}

namespace {

std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

ApprovalPrompt::ApprovalPrompt(std::string program, std::string peerKind, std::FILE* err)
    : program_(std::move(program)), peerKind_(std::move(peerKind)), err_(err) {}

void ApprovalPrompt::handle(const link::LinkEvent& event) {
    using E = link::LinkEvent;
    if (const auto* approval = event.get<E::ApprovalRequired>()) {
        waiting_.push_back(approval->id);
        printLine(err_, fmt::format("{}: \"{}\" [{}] on {} waits for approval — type approve or deny", program_,
                                    terminalText(approval->identity.name), approval->identity.fingerprint(),
                                    approval->id.description()));
    } else if (const auto* established = event.get<E::SessionEstablished>()) {
        std::erase(waiting_, established->id);
    } else if (const auto* disconnected = event.get<E::PeerDisconnected>()) {
        std::erase(waiting_, disconnected->id);
    }
}

void ApprovalPrompt::answer(const std::string& line, link::LinkService& service) {
    const auto command = trimmed(line);
    if (command.empty()) return;
    if (command != "approve" && command != "deny") {
        printLine(err_, program_ + ": type approve or deny");
        return;
    }
    if (waiting_.empty()) {
        printLine(err_, program_ + ": no " + peerKind_ + " waits for approval");
        return;
    }
    const auto id = waiting_.front();
    waiting_.pop_front();
    if (command == "approve") service.approvePendingPeer(id);
    else service.denyPendingPeer(id);
}

void printLine(std::FILE* out, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

// LinkHost

LinkHost::LinkHost() : runtime_(std::string(link::OrvaneLink::queueLabel)) {}

LinkHost::~LinkHost() {
    if (!link_) return;
    link_->stop();
    link_.reset();  // its deleter posts the delete to the link thread
    settle();
}

std::shared_ptr<link::OrvaneLink> LinkHost::start(net::InterfaceClassifier classifier, link::LinkIdentity identity,
                                                  link::OrvaneLink::Role role, std::string displayName,
                                                  std::shared_ptr<link::LinkTrustStore> trustStore,
                                                  std::function<void()> wake) {
    std::shared_ptr<net::Factory> factory;
    runtime_.sync([&] { factory = std::make_shared<net::AsioAvahiNet>(runtime_.context(), std::move(classifier)); });
    link_ = link::OrvaneLink::create(runtime_, std::move(factory), std::move(identity), role, std::move(displayName),
                                     std::move(trustStore));
    link_->events()->setNotifier(std::move(wake));
    return link_;
}

void LinkHost::stop() {
    if (!link_) return;
    link_->stop();
    settle();
}

void LinkHost::settle() {
    // Each round runs after everything the previous rounds posted.
    for (int round = 0; round < 4; ++round) runtime_.sync([] {});
}

// LineReader

std::vector<std::string> LineReader::push(std::string_view chunk) {
    const auto keep = [this](std::string_view part) {
        pending_.append(part.substr(0, maxLineBytes - std::min(maxLineBytes, pending_.size())));
    };
    std::vector<std::string> lines;
    for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
        keep(chunk.substr(0, nl));
        lines.push_back(std::exchange(pending_, {}));
        chunk.remove_prefix(nl + 1);
    }
    keep(chunk);
    return lines;
}

std::optional<std::string> LineReader::finish() {
    if (pending_.empty()) return std::nullopt;
    return std::exchange(pending_, {});
}

// MainLoop

int stopSignalFd() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM}) {
        // A signal ignored from the start stays ignored, as the starter asked
        // (a shell without job control starts background programs so, to keep
        // Ctrl-C for itself).
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, signal);
    }
    if (const int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
        throw std::system_error(rc, std::system_category(), "pthread_sigmask");
    }
    const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "signalfd");
    return fd;
}

MainLoop::MainLoop() {
    signalFd_ = stopSignalFd();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

MainLoop::~MainLoop() {
    ::close(wakeFd_);
    ::close(signalFd_);
}

std::function<void()> MainLoop::waker() const {
    return [fd = wakeFd_] {
        const std::uint64_t one = 1;
        // A full counter already means a pending wake-up; nothing to do then.
        [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    };
}

int MainLoop::run(const std::function<void()>& onWake, const std::function<void(std::string)>& onLine, int inputFd) {
    LineReader input;
    for (;;) {
        std::array<pollfd, 3> fds{{{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {inputFd, POLLIN, 0}}};
        const nfds_t count = inputFd >= 0 ? 3 : 2;
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "poll");
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t value = 0;
            [[maybe_unused]] const auto n = ::read(wakeFd_, &value, sizeof value);
            onWake();
        }
        if (count == 3 && fds[2].revents != 0) {
            std::array<char, 4096> buffer{};
            const auto n = ::read(inputFd, buffer.data(), buffer.size());
            if (n > 0) {
                for (auto& line : input.push({buffer.data(), static_cast<std::size_t>(n)})) {
                    if (onLine) onLine(std::move(line));
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (auto last = input.finish(); last && onLine) onLine(std::move(*last));
                inputFd = -1;  // end of input: keep running without it
            }
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                return static_cast<int>(info.ssi_signo);
            }
        }
    }
}

}  // namespace orvane::tools
