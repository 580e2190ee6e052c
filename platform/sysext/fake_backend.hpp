#pragma once
// A system-extension backend for tests: it records every submitted request and
// answers only when the test tells it to, in any order. Each answer goes through
// the request's answer queue exactly as a real backend posts it.
// One thread only (the test's).

#include "platform/sysext/system_extension_requests.hpp"

#include <string>
#include <vector>

namespace orvane::platform::sysext {

class FakeBackend final : public SystemExtensionRequests {
public:
    struct Submission {
        RequestRef request;
        AnswerQueue answerQueue;
        std::shared_ptr<RequestDelegate> delegate;
    };

    RequestRef submit(RequestKind kind, const std::string& identifier, AnswerQueue answerQueue,
                      std::shared_ptr<RequestDelegate> delegate) override;

    const std::vector<Submission>& submissions() const { return submissions_; }
    // The newest submitted request (null when there is none).
    RequestRef last() const;

    void needsUserApproval(const RequestRef& request);
    void foundProperties(const RequestRef& request, std::vector<ExtensionProperties> found);
    void finish(const RequestRef& request, RequestResult result);
    void fail(const RequestRef& request, std::string description);
    // Asks the request's delegate directly, as a backend does on its own thread.
    ReplacementAction askReplacement(const RequestRef& request, const ExtensionProperties& existing,
                                     const ExtensionProperties& replacement);

private:
    const Submission& find(const RequestRef& request) const;

    std::vector<Submission> submissions_;
};

}  // namespace orvane::platform::sysext
