#pragma once
// System-extension requests: ask the system to install (activate), remove
// (deactivate) or describe (properties) the camera extension with a given
// identifier. A request is submitted once and answered later through its
// delegate; answers are posted through the answer queue the caller hands in (the
// app passes one that posts to the UI thread), in the order the backend makes
// them. A request's identity is its pointer, so an owner recognises the answers
// of one particular request by comparing pointers.
//
// Backends: SystemdUserBackend (the user's systemd manager and user units) and
// FakeBackend (answers scripted by a test).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::platform::sysext {

enum class RequestKind { activation, deactivation, properties };

// What the system knows about one installed copy of an extension.
struct ExtensionProperties {
    std::string bundleShortVersion;  // e.g. "1.3"
    std::string bundleVersion;       // the build, e.g. "9"
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
    bool operator==(const ExtensionProperties&) const = default;
};

// How a finished request ended.
enum class RequestResult { completed = 0, willCompleteAfterReboot = 1 };

// The answer to "an installed copy with another version exists: replace it?".
enum class ReplacementAction { cancel = 0, replace = 1 };

class Request {
public:
    Request(RequestKind kind, std::string identifier) : kind_(kind), identifier_(std::move(identifier)) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    RequestKind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }

private:
    RequestKind kind_;
    std::string identifier_;
};

using RequestRef = std::shared_ptr<Request>;

class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;

    // Asked on the backend's own thread while an activation runs, before an
    // installed copy of another version is replaced; the request waits for the
    // answer. It must not touch state of the answer queue's thread.
    virtual ReplacementAction actionForReplacingExtension(
        const RequestRef& request, const ExtensionProperties& existing, const ExtensionProperties& replacement) = 0;

    // The four answers, each called through the request's answer queue.
    virtual void requestNeedsUserApproval(const RequestRef& request) = 0;
    virtual void requestFoundProperties(const RequestRef& request, const std::vector<ExtensionProperties>& found) = 0;
    virtual void requestDidFinish(const RequestRef& request, RequestResult result) = 0;
    // description is a readable text of what went wrong.
    virtual void requestDidFail(const RequestRef& request, const std::string& description) = 0;
};

// Runs a job later on the thread that owns the delegate. Backends call it from any thread.
using AnswerQueue = std::function<void(std::function<void()>)>;

class SystemExtensionRequests {
public:
    virtual ~SystemExtensionRequests() = default;

    // Starts the request and returns it at once. The backend keeps delegate alive
    // until the request's last answer has been posted.
    virtual RequestRef submit(RequestKind kind, const std::string& identifier, AnswerQueue answerQueue,
                              std::shared_ptr<RequestDelegate> delegate) = 0;
};

}  // namespace orvane::platform::sysext

namespace orvane {
namespace sysext = platform::sysext;
}
