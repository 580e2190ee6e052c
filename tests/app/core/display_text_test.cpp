// Peer-supplied text on its way to labels and the status log, and the host's name.

#include "app/core/display_text.hpp"
#include "app/core/host_name.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orvane::app {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(DisplayText, CapsAt200CharactersWithoutSplittingOne) {
    const struct {
        const char* what;
        std::string text;
        std::string capped;
    } cases[] = {
        {"short", "Phone", "Phone"},
        {"exactly 200", repeat("a", 200), repeat("a", 200)},
        {"201", repeat("a", 201), repeat("a", 200) + "…"},
        {"200 two-byte characters", repeat("é", 200), repeat("é", 200)},
        {"250 four-byte characters", repeat("😀", 250), repeat("😀", 200) + "…"},
        {"NUL and control characters kept", std::string("a\0b\x01", 4), std::string("a\0b\x01", 4)},
        {"invalid bytes count one each", repeat("\xFF", 201), repeat("\xFF", 200) + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DisplayText::capped(c.text), c.capped);
    }
}

TEST(DisplayText, PayloadTextIsCappedUtf8OrNothing) {
    const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    EXPECT_EQ(DisplayText::payloadText(bytes("liveness")), "liveness");
    EXPECT_EQ(DisplayText::payloadText(bytes(std::string("a\0b", 3))), std::string("a\0b", 3));
    EXPECT_EQ(DisplayText::payloadText(bytes("abcdefgh\xC3\x28")), "");
    EXPECT_EQ(DisplayText::payloadText(bytes(repeat("x", 1000) + "\xE2\x82")), "") << "a cut sequence at the end";
    EXPECT_EQ(DisplayText::payloadText(bytes(repeat("x", 1000) + "é")), repeat("x", 200) + "…");
    EXPECT_EQ(DisplayText::payloadText(Bytes(16 * 1024 * 1024, 'y')), repeat("y", 200) + "…");
}

TEST(HostName, PrettyNameElseHostNameElseMac) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvane-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string hostName = host[0] ? host : "Mac";
    const struct {
        const char* what;
        std::optional<std::string> file;
        std::string name;
    } cases[] = {
        {"pretty name", "PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "Anna's Laptop"},
        {"unquoted", "PRETTY_HOSTNAME=Desk\n", "Desk"},
        {"empty pretty name", "PRETTY_HOSTNAME=\nCHASSIS=desktop\n", hostName},
        {"no pretty name", "CHASSIS=desktop\n", hostName},
        {"no file", std::nullopt, hostName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir / "machine-info";
        std::filesystem::remove(file);
        if (c.file) std::ofstream(file) << *c.file;
        EXPECT_EQ(localizedHostName(file), c.name);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::app
