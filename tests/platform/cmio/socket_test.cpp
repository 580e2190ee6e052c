// Where the bus socket lives and how the server comes by it.
#include "bus_test_support.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>

namespace orvane::cmiotest {
namespace {

namespace bus = cmio::bus;

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::shared_ptr<cmio::ExtensionProvider> servingProvider(CallLog& log, std::shared_ptr<FakeProviderSource>& source,
                                                         const std::filesystem::path& socket) {
    source = std::make_shared<FakeProviderSource>(log);
    auto provider = cmio::ExtensionProvider::make(source);
    cmio::ServiceOptions options;
    options.socketPath = socket;
    cmio::ExtensionProvider::startService(provider, options);
    return provider;
}

std::string serviceErrorOf(const std::filesystem::path& socket) {
    CallLog log;
    std::shared_ptr<FakeProviderSource> source;
    try {
        servingProvider(log, source, socket)->stopService();
    } catch (const cmio::ServiceError& e) {
        return e.what();
    }
    return {};
}

TEST(CameraBusSocket, LivesInTheUsersRuntimeDirectory) {
    {
        ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/4242");
        EXPECT_EQ(bus::busSocketPath(), "/run/user/4242/orvanecam/camera-bus.sock");
        EXPECT_EQ(bus::lockPathFor(bus::busSocketPath()), "/run/user/4242/orvanecam/camera-bus.lock");
    }
    auto fallback = "/run/user/" + std::to_string(::getuid()) + "/orvanecam/camera-bus.sock";
    {
        ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(bus::busSocketPath(), fallback);
    }
    {
        ScopedEnv env("XDG_RUNTIME_DIR", "relative/dir");  // not a runtime directory
        EXPECT_EQ(bus::busSocketPath(), fallback);
    }
}

TEST(CameraBusSocket, IsPrivateHeldByOneInstanceAndRemovedOnStop) {
    auto dir = makeTempDir();
    auto socket = dir / "orvanecam" / "camera-bus.sock";
    CallLog log;
    std::shared_ptr<FakeProviderSource> source;
    auto provider = servingProvider(log, source, socket);
    EXPECT_EQ(modeOf(socket.parent_path()), 0700u);
    EXPECT_EQ(modeOf(socket), 0600u);
    EXPECT_EQ(std::filesystem::status(socket).type(), std::filesystem::file_type::socket);
    EXPECT_EQ(provider->socketPath(), socket);

    auto second = serviceErrorOf(socket);
    EXPECT_NE(second.find("another camera extension holds"), std::string::npos) << second;
    RawPeer peer(socket);  // the first one still serves
    EXPECT_TRUE(peer.hello());

    provider->stopService();
    EXPECT_FALSE(std::filesystem::exists(socket));
    std::filesystem::remove_all(dir);
}

TEST(CameraBusSocket, AStaleSocketIsReplacedButALiveOneIsNot) {
    auto dir = makeTempDir();
    auto socket = dir / "orvanecam" / "camera-bus.sock";
    std::filesystem::create_directory(socket.parent_path());
    ::chmod(socket.parent_path().c_str(), 0755);  // made private again on start
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    {
        cv::UniqueFd stale(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }  // closed: the file stays, nobody listens
    CallLog log;
    std::shared_ptr<FakeProviderSource> source;
    auto provider = servingProvider(log, source, socket);
    EXPECT_EQ(modeOf(socket.parent_path()), 0700u);
    EXPECT_TRUE(RawPeer(socket).hello());
    provider->stopService();

    // Someone listening there without our lock (a service manager's socket): left alone.
    cv::UniqueFd live(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    ASSERT_EQ(::bind(live.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(live.get(), 1), 0);
    auto error = serviceErrorOf(socket);
    EXPECT_NE(error.find("another camera extension serves"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(socket));
    std::filesystem::remove_all(dir);
}

TEST(CameraBusSocket, ADirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    auto dir = makeTempDir();
    auto socket = dir / "orvanecam" / "camera-bus.sock";
    std::filesystem::create_directory(socket.parent_path());
    ASSERT_EQ(::chown(socket.parent_path().c_str(), 65534, 65534), 0);
    auto error = serviceErrorOf(socket);
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

// systemd hands the socket over as fd 3 with LISTEN_PID/LISTEN_FDS. Run in a child so
// fd 3 and the environment are ours to set.
TEST(CameraBusSocket, TheActivationSocketIsAdopted) {
    auto dir = makeTempDir();
    auto path = dir / "activated.sock";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto fail = [](int code) { ::_exit(code); };
        auto listener = [&](int type) {
            int fd = ::socket(AF_UNIX, type, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            ::unlink(path.c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) fail(20);
            if (fd != 3) {
                if (::dup2(fd, 3) != 3) fail(21);
                ::close(fd);
            }
            auto pid = std::to_string(::getpid());
            ::setenv("LISTEN_PID", pid.c_str(), 1);
            ::setenv("LISTEN_FDS", "1", 1);
        };
        // Not for this process: ignored.
        ::setenv("LISTEN_PID", "1", 1);
        ::setenv("LISTEN_FDS", "1", 1);
        if (bus::adoptActivatedSocket()) fail(1);

        listener(SOCK_SEQPACKET);
        auto adopted = bus::adoptActivatedSocket();
        if (!adopted || !adopted->activated || adopted->fd.get() != 3) fail(2);
        if (adopted->path != path) fail(3);
        if (std::getenv("LISTEN_FDS") || std::getenv("LISTEN_PID")) fail(4);  // children must not see them
        auto connected = bus::connectToBus(path);
        if (!std::holds_alternative<cv::UniqueFd>(connected)) fail(5);
        adopted->fd.reset();

        listener(SOCK_STREAM);
        try {
            bus::adoptActivatedSocket();
            fail(6);
        } catch (const bus::BusError&) {
        }
        ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::cmiotest
