#include "platform/bytes.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/defaults/defaults.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/oslog/logger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

namespace orvane {
namespace {

TEST(Bytes, HexAndBase64) {
    EXPECT_EQ(toHex(Bytes{0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(fromHex("00AB10"), (Bytes{0x00, 0xAB, 0x10}));
    EXPECT_EQ(fromHex("0"), std::nullopt);
    EXPECT_EQ(fromHex("zz"), std::nullopt);
    struct Case { const char* plain; const char* encoded; };
    for (auto [plain, encoded] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain));
    }
    EXPECT_EQ(base64Encode(Bytes(32, 0)), std::string(43, 'A') + "=");
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9", "Zg==Zg==", "Zm9*"}) {
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
    }
}

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(toHex(crypto::sha256(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(toHex(crypto::sha256(Bytes{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ManualClock, MovesOnlyWhenTold) {
    dispatch::ManualClock clock;
    auto start = clock.now();
    EXPECT_EQ(clock.now(), start);
    clock.advance(std::chrono::milliseconds(2500));
    EXPECT_DOUBLE_EQ(dispatch::seconds(clock.now() - start), 2.5);
}

TEST(SerialQueue, RunsJobsInOrderOnItsOwnThread) {
    dispatch::SerialQueue queue("test.queue");
    std::vector<int> order;
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i) queue.post([&, i] { order.push_back(i); onQueue = onQueue && queue.isCurrent(); });
    queue.sync([] {});
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
}

// A message goes out whole, with its length: a NUL inside it does not end it.
TEST(Logger, TheStreamSinkWritesTheWholeMessage) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    static constexpr char text[] = "→ streamConfig \"\0\0\x0f\" and after";
    const std::string message(text, sizeof text - 1);
    oslog::makeStreamSink(out)->write({"sub", "cat", oslog::Level::notice, message});
    std::rewind(out);
    std::string written(256, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), out));
    std::fclose(out);
    EXPECT_EQ(written, "[sub:cat] default: " + message + "\n");
}

TEST(Logger, CaptureSeesLinesWithLevelAndCategory) {
    oslog::ScopedLogCapture capture;
    oslog::Logger log("com.vextor82.orvane.link", "OrvaneLink");
    log.info("listener ready on port {}", 51000);
    log.error("oops: {}", "why");
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (oslog::LogRecord{"com.vextor82.orvane.link", "OrvaneLink", oslog::Level::info, "listener ready on port 51000"}));
    EXPECT_EQ(records[1].level, oslog::Level::error);
    EXPECT_EQ(oslog::levelName(oslog::Level::notice), "default");
}

class JsonFileDefaultsTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("orvane-defaults-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::path file = dir / "OrvaneCam" / "defaults.json";
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(JsonFileDefaultsTest, KeepsEveryTypeApartAcrossAReopen) {
    {
        defaults::JsonFileDefaults d(file);
        d.set("stream.frameRate", std::int64_t{60});
        d.set("text.sixty", std::string("60"));
        d.set("blob", Bytes{0, 1, 255});
        d.set("list", defaults::StringArray{"a", "b"});
        d.set("gone", std::int64_t{1});
        d.remove("gone");
    }
    defaults::JsonFileDefaults d(file);
    EXPECT_EQ(d.integer("stream.frameRate"), 60);
    EXPECT_EQ(d.string("stream.frameRate"), std::nullopt);
    EXPECT_EQ(d.string("text.sixty"), "60");
    EXPECT_EQ(d.integer("text.sixty"), std::nullopt);
    EXPECT_EQ(d.data("blob"), (Bytes{0, 1, 255}));
    EXPECT_EQ(d.string("blob"), std::nullopt);
    EXPECT_EQ(d.stringArray("list"), (defaults::StringArray{"a", "b"}));
    EXPECT_EQ(d.object("gone"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(JsonFileDefaultsTest, UnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{not json";
    oslog::ScopedLogCapture capture;
    defaults::JsonFileDefaults d(file);
    EXPECT_EQ(d.object("anything"), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".unreadable"));
    d.set("k", std::string("v"));
    EXPECT_EQ(defaults::JsonFileDefaults(file).string("k"), "v");
}

// A file that is there but cannot be used is never replaced: the store keeps
// its values in memory for the run and says why. Start-up does not wait on a
// FIFO.
TEST_F(JsonFileDefaultsTest, AFileThatCannotBeReadIsLeftAloneAndSettingsStayInMemory) {
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* why;
    };
    const std::vector<Row> rows = {
        {"a symbolic link that loops", [](const auto& path) { std::filesystem::create_symlink(path.filename(), path); },
         "cannot be opened (Too many levels of symbolic links)"},
        {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
        {"a directory", [](const auto& path) { std::filesystem::create_directory(path); }, "is not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(file.parent_path());
        row.make(file);
        const auto before = std::filesystem::symlink_status(file).type();
        oslog::ScopedLogCapture capture;
        defaults::JsonFileDefaults d(file);
        EXPECT_FALSE(d.persists());
        EXPECT_TRUE(capture.sink().contains("defaults file " + file.string() + " " + row.why +
                                            "; it is left as it is and settings stay in memory for this run"));
        d.set("trusted", defaults::StringArray{"key"});
        EXPECT_EQ(d.stringArray("trusted"), defaults::StringArray{"key"});
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
    }
}

// A file far larger than any settings file is moved aside unread; numbers
// outside the signed 64-bit range read as absent instead of wrapping.
TEST_F(JsonFileDefaultsTest, OversizedFilesAndOutOfRangeNumbersAreNotRead) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"max": 9223372036854775807, "min": -9223372036854775808,)"
                        << R"( "wraps": 18446744073709551615, "huge": 1e30})";
    {
        defaults::JsonFileDefaults d(file);
        EXPECT_EQ(d.integer("max"), std::numeric_limits<std::int64_t>::max());
        EXPECT_EQ(d.integer("min"), std::numeric_limits<std::int64_t>::min());
        EXPECT_EQ(d.object("wraps"), std::nullopt);
        EXPECT_EQ(d.object("huge"), std::nullopt);
    }
    std::filesystem::resize_file(file, defaults::JsonFileDefaults::maxFileSize + 1);
    oslog::ScopedLogCapture capture;
    defaults::JsonFileDefaults d(file);
    EXPECT_TRUE(d.persists());
    EXPECT_EQ(d.object("max"), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".unreadable"));
    EXPECT_TRUE(capture.sink().contains("defaults file " + file.string() + " is larger than 4194304 bytes; kept as " +
                                        file.string() + ".unreadable"));
}

// Two writers of one file (two processes of the app, say) never trip over each
// other's temporary file: every write lands, a reader always finds a whole
// file, and no temporary file is left behind.
TEST_F(JsonFileDefaultsTest, ConcurrentWritersEachWriteWholeFiles) {
    oslog::ScopedLogCapture capture;
    defaults::JsonFileDefaults a(file), b(file);
    std::atomic<bool> writing = true;
    std::atomic<int> badReads = 0;
    std::thread reader([&] {
        while (writing) {
            std::ifstream in(file);
            if (!in) continue;
            std::stringstream text;
            text << in.rdbuf();
            if (!nlohmann::json::parse(text.str(), nullptr, false).is_object()) ++badReads;
        }
    });
    auto write = [](defaults::JsonFileDefaults& d, const char* key) {
        for (std::int64_t n = 0; n < 300; ++n) d.set(key, n);
    };
    std::thread first(write, std::ref(a), "a");
    std::thread second(write, std::ref(b), "b");
    first.join();
    second.join();
    writing = false;
    reader.join();
    EXPECT_EQ(badReads, 0);
    EXPECT_TRUE(capture.sink().records().empty()) << capture.sink().records().front().message;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

}  // namespace
}  // namespace orvane
