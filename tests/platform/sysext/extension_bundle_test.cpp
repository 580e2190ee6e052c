/*
 * Checks how a bundle's Info text becomes a version string, first on throwaway folders with
 * hand-written Info files, then on the extension the build embeds. The table test needs nothing
 * but a temporary folder. The second test reads the real bundle, so the build must have produced
 * that folder before it runs.
 */
#include "platform/sysext/extension_bundle.hpp"

#include "sysext_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace orvane::sysexttest {
namespace {

TEST(ExtensionBundle, VersionTextFromInfo) {
    struct Row {
        const char* what;
        const char* info;  // nullptr: no Info file
        std::optional<std::string> version;
    };
    const Row rows[] = {
        {"both keys", "CFBundleIdentifier=x\nCFBundleShortVersionString=1.3\nCFBundleVersion=9\n", "1.3 (9)"},
        {"comments, blank lines, CRLF, no final newline",
         "# the camera\r\n\r\nCFBundleVersion=9\r\nCFBundleShortVersionString=1.3", "1.3 (9)"},
        {"a value holding '='", "CFBundleShortVersionString=1.3=beta\nCFBundleVersion=9\n", "1.3=beta (9)"},
        {"empty values are still texts", "CFBundleShortVersionString=\nCFBundleVersion=\n", " ()"},
        {"no build", "CFBundleShortVersionString=1.3\n", std::nullopt},
        {"no short version", "CFBundleVersion=9\n", std::nullopt},
        {"a line that is not key=value", "CFBundleShortVersionString=1.3\nCFBundleVersion=9\ngarbage\n", std::nullopt},
        {"no Info", nullptr, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        // Binary mode keeps the \r\n bytes of a row as written. A null info leaves the folder
        // without the file, which is another case than an Info with empty values.
        if (row.info) std::ofstream(dir.path() / "Info", std::ios::binary) << row.info;
        EXPECT_EQ(sysext::bundleVersionText(dir.path()), row.version);
    }
    EXPECT_EQ(sysext::bundleVersionText("/nonexistent/bundle"), std::nullopt);
}

TEST(ExtensionBundle, TheBuildEmbedsTheExtensionWithItsInfoAndUnits) {
    const auto bundle = fs::path(ORVANE_EMBEDDED_EXTENSIONS) / (std::string(extensionId) + ".systemextension");
    const auto info = sysext::readInfoFile(bundle / "Info");
    // Fatal on failure, because the next check dereferences info.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("CFBundleIdentifier"), extensionId);
    EXPECT_TRUE(sysext::bundleVersionText(bundle));
    EXPECT_EQ(::access((bundle / "bin/orvanecam-extension").c_str(), X_OK), 0);
    for (const char* unit : {"orvanecam-extension.socket", "orvanecam-extension.service"}) {
        EXPECT_TRUE(fs::is_regular_file(bundle / unit)) << unit;
    }
    // The embedded service still carries the placeholder. The path of the installed executable
    // depends on the user's data folder, so it is filled in at installation.
    EXPECT_NE(readFile(bundle / "orvanecam-extension.service").find("ExecStart=@ORVANECAM_EXTENSION_BIN@"),
              std::string::npos);
}

}  // namespace
}  // namespace orvane::sysexttest
