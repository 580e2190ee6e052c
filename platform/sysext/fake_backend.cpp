/*
 * Stores each submitted request with its queue and delegate, and lets a test play the answers by
 * hand. The answer methods look the submission up and post a job to its own queue, whereas
 * askReplacement needs a return value and so calls the delegate directly. Submissions are never
 * removed, so one request can be answered repeatedly.
 */
#include "platform/sysext/fake_backend.hpp"

#include <stdexcept>

namespace orvane::platform::sysext {

RequestRef FakeBackend::submit(RequestKind kind, const std::string& identifier, AnswerQueue answerQueue,
                               std::shared_ptr<RequestDelegate> delegate) {
    auto request = std::make_shared<Request>(kind, identifier);
    submissions_.push_back({request, std::move(answerQueue), std::move(delegate)});
    return request;
}

RequestRef FakeBackend::last() const { return submissions_.empty() ? nullptr : submissions_.back().request; }

const FakeBackend::Submission& FakeBackend::find(const RequestRef& request) const {
    for (const auto& submission : submissions_) {
        // Compares pointers, so two requests with equal kind and identifier stay distinct.
        if (submission.request == request) return submission;
    }
    // Throwing makes a test's mistake visible instead of dropping the answer.
    throw std::logic_error("FakeBackend: the request was not submitted here");
}

void FakeBackend::needsUserApproval(const RequestRef& request) {
    const auto& s = find(request);
    // The job holds its own copies of the delegate and the request. It may run after further
    // submits have reallocated submissions_, when a captured s would dangle.
    s.answerQueue([delegate = s.delegate, request] { delegate->requestNeedsUserApproval(request); });
}

void FakeBackend::foundProperties(const RequestRef& request, std::vector<ExtensionProperties> found) {
    const auto& s = find(request);
    // The list moves into the job, so it is still there when the queue runs it later.
    s.answerQueue([delegate = s.delegate, request, found = std::move(found)] {
        delegate->requestFoundProperties(request, found);
    });
}

void FakeBackend::finish(const RequestRef& request, RequestResult result) {
    const auto& s = find(request);
    s.answerQueue([delegate = s.delegate, request, result] { delegate->requestDidFinish(request, result); });
}

void FakeBackend::fail(const RequestRef& request, std::string description) {
    const auto& s = find(request);
    s.answerQueue([delegate = s.delegate, request, description = std::move(description)] {
        delegate->requestDidFail(request, description);
    });
}

ReplacementAction FakeBackend::askReplacement(const RequestRef& request, const ExtensionProperties& existing,
                                              const ExtensionProperties& replacement) {
    return find(request).delegate->actionForReplacingExtension(request, existing, replacement);
}

}  // namespace orvane::platform::sysext
