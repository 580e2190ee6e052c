// Stored settings and what the controller reads from them; the JSON file keeps the
// integer 60 and the text "60" apart across a reopen.

#include "app/core/app_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvane::app {
namespace {

using defaults::Value;

TEST(AppSettings, ReadersFallBackOnAnythingUnexpected) {
    struct Case {
        std::string_view key;
        std::optional<Value> stored;
        std::string read;
    };
    const auto readAll = [](const defaults::Defaults& d, std::string_view key) -> std::string {
        if (key == AppSettings::pathKey) return std::string(link::rawValue(AppSettings::readPath(d)));
        if (key == AppSettings::peerSelectionKey) return AppSettings::readSelection(d).name().value_or("(any)");
        if (key == AppSettings::resolutionKey) return std::string(link::rawValue(AppSettings::readResolution(d)));
        return std::to_string(link::rawValue(AppSettings::readFrameRate(d)));
    };
    const Case cases[] = {
        {AppSettings::pathKey, std::nullopt, "auto"},
        {AppSettings::pathKey, Value{std::string("usb")}, "usb"},
        {AppSettings::pathKey, Value{std::string("wifi")}, "wifi"},
        {AppSettings::pathKey, Value{std::string("USB")}, "auto"},
        {AppSettings::pathKey, Value{std::int64_t{1}}, "auto"},
        {AppSettings::peerSelectionKey, std::nullopt, "(any)"},
        {AppSettings::peerSelectionKey, Value{std::string("")}, "(any)"},
        {AppSettings::peerSelectionKey, Value{std::string("Phone")}, "Phone"},
        {AppSettings::peerSelectionKey, Value{defaults::StringArray{"Phone"}}, "(any)"},
        {AppSettings::resolutionKey, Value{std::string("hd1080")}, "hd1080"},
        {AppSettings::resolutionKey, Value{std::string("uhd4K")}, "uhd4K"},
        {AppSettings::resolutionKey, Value{std::string("4K")}, "hd720"},
        {AppSettings::resolutionKey, std::nullopt, "hd720"},
        {AppSettings::frameRateKey, Value{std::int64_t{60}}, "60"},
        {AppSettings::frameRateKey, Value{std::string("60")}, "30"},
        {AppSettings::frameRateKey, Value{std::int64_t{90}}, "30"},
        {AppSettings::frameRateKey, Value{std::int64_t{60} + (std::int64_t{1} << 32)}, "30"},
        {AppSettings::frameRateKey, std::nullopt, "30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.read);
        defaults::MemoryDefaults d;
        if (c.stored) d.set(c.key, *c.stored);
        EXPECT_EQ(readAll(d, c.key), c.read);
    }
}

TEST(AppSettings, WritersStoreTheRawValuesAndAnyDeviceRemovesTheChoice) {
    defaults::MemoryDefaults d;
    AppSettings::writePath(d, link::LinkPath::wifi);
    AppSettings::writeResolution(d, link::StreamResolution::uhd4K);
    AppSettings::writeFrameRate(d, link::StreamFrameRate::fps60);
    AppSettings::writeSelection(d, PeerSelection::named("Phone"));
    EXPECT_EQ(d.string("link.path"), "wifi");
    EXPECT_EQ(d.string("stream.resolution"), "uhd4K");
    EXPECT_EQ(d.integer("stream.frameRate"), 60);
    EXPECT_EQ(d.string("link.peerSelection"), "Phone");
    AppSettings::writeSelection(d, PeerSelection::anyDevice());
    EXPECT_EQ(d.object("link.peerSelection"), std::nullopt);
}

TEST(AppSettings, TheJsonFileKeepsIntegerAndTextApartAcrossAReopen) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvane-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "defaults.json";
    {
        defaults::JsonFileDefaults d(file);
        d.set("stream.frameRate", std::int64_t{60});
        d.set("output.rotation", std::string("90"));
    }
    defaults::JsonFileDefaults reopened(file);
    EXPECT_EQ(AppSettings::readFrameRate(reopened), link::StreamFrameRate::fps60);
    EXPECT_EQ(reopened.string("output.rotation"), "90");
    reopened.set("stream.frameRate", std::string("60"));
    EXPECT_EQ(AppSettings::readFrameRate(defaults::JsonFileDefaults(file)), link::StreamFrameRate::fps30);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::app
