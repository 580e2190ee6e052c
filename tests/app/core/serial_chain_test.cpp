// The reconfiguration chain: one operation at a time, in order, each started as a task
// of its own after the previous one's done().

#include "app/core/serial_chain.hpp"
#include "app/support/test_services.hpp"

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

using apptest::runUiTasks;

TEST(SerialChain, AnOperationAppendedWhileAnotherRunsStartsOnlyAfterItsDone) {
    apptest::testApplication();
    QObject context;
    SerialChain chain(&context);
    std::vector<std::string> log;
    std::vector<SerialChain::Done> dones;
    const auto op = [&](std::string name) {
        return [&, name](SerialChain::Done done) {
            log.push_back("start " + name);
            dones.push_back(std::move(done));
        };
    };
    chain.append(op("a"));
    EXPECT_TRUE(log.empty()) << "starts as a task, not inside append";
    runUiTasks();
    chain.append(op("b"));
    chain.append(op("c"));
    runUiTasks();
    EXPECT_EQ(log, std::vector<std::string>{"start a"});
    EXPECT_EQ(chain.waiting(), 2u);
    dones[0]();
    dones[0]();  // a second done() of the same operation counts for nothing
    EXPECT_EQ(log.size(), 1u) << "the next one starts as a task after done()";
    runUiTasks();
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b"}));
    dones[1]();
    runUiTasks();
    dones[2]();
    runUiTasks();
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c"}));
    EXPECT_FALSE(chain.isBusy());
    chain.append(op("d"));
    runUiTasks();
    EXPECT_EQ(log.back(), "start d");
}

TEST(SerialChain, DoneFromAnotherThreadAndAfterTheChainIsGone) {
    apptest::testApplication();
    QObject context;
    SerialChain::Done kept;
    int started = 0;
    {
        SerialChain chain(&context);
        chain.append([&](SerialChain::Done done) {
            ++started;
            std::thread([done] { done(); }).join();
        });
        chain.append([&](SerialChain::Done done) {
            ++started;
            kept = std::move(done);
        });
        runUiTasks();
        EXPECT_EQ(started, 2);
    }
    kept();
    runUiTasks();
}

}  // namespace
}  // namespace orvane::app
