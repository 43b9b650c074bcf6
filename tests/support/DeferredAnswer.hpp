#pragma once
// The answer a route gives once it is there: a deferred reply is waited for, within a deadline, the way a
// connection would take it. A reply still open at the deadline fails the test and is cancelled (which stops
// the route's work) and yields a buffered answer with status 0.
#include "core/router/HTTPResponseKind.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>

namespace zerva::testing {

inline HTTPResponseKind settledAnswer(HTTPResponseKind response,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (const auto* deferred = response.asDeferred()) {
        std::shared_ptr<DeferredHTTPResponse> reply = deferred->reply;
        if (!reply) {
            ADD_FAILURE() << "a deferred answer without a reply";
            return HTTPResponseKind::buffered(0, "no reply", {}, "");
        }
        auto ready = std::make_shared<std::promise<HTTPResponseKind>>();
        auto answer = ready->get_future();
        reply->onReady([ready](HTTPResponseKind given) { ready->set_value(std::move(given)); });
        if (answer.wait_until(until) != std::future_status::ready) {
            reply->cancel();
            ADD_FAILURE() << "the deferred answer did not come within " << deadline.count() << " ms";
            return HTTPResponseKind::buffered(0, "no answer", {}, "");
        }
        response = answer.get();
    }
    return response;
}

} // namespace zerva::testing
