#include "app/ui/content_view.hpp"

#include "tests/app/ui/window_fixture.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QLayout>

namespace orvane::app::ui {
namespace {

using testing::WindowFixture;

}  // namespace
}  // namespace orvane::app::ui
namespace orvane::app::ui {
namespace {

using testing::WindowFixture;
using link::LinkEvent;

TEST(ContentView, LayoutFunctions) {
    const std::vector<std::pair<double, int>> heights = {{16.0 / 9.0, 780}, {4.0 / 3.0, 854}, {9.0 / 16.0, 953},
                                                          {1.0, 953},        {0.0, 780},       {-1.0, 780}};
    for (const auto& [aspect, height] : heights) EXPECT_EQ(columnHeight(aspect), height) << aspect;

    EXPECT_EQ(pathNote(link::LinkPath::auto_), "Prefers USB when plugged in, falls back to Wi-Fi.");
    EXPECT_EQ(pathNote(link::LinkPath::usb), "USB-C only — will not connect without the cable.");
    EXPECT_EQ(pathNote(link::LinkPath::wifi), "Wi-Fi only — unaffected by plugging or unplugging.");

    const QString quarter = QStringLiteral(
        "A quarter turn also swaps the frame's width and height, so an app already using Orvane may need the camera "
        "re-selected.");
    const QString even = QStringLiteral("Turns the picture on this Mac, the last step before the virtual camera.");
    const std::vector<std::tuple<OutputRotation, QString, QString>> rotations = {
        {OutputRotation::upright, "0°", even},
        {OutputRotation::rotatedRight, "90°", quarter},
        {OutputRotation::upsideDown, "180°", even},
        {OutputRotation::rotatedLeft, "270°", quarter},
    };
    for (const auto& [rotation, text, note] : rotations) {
        EXPECT_EQ(rotationText(rotation), text);
        EXPECT_EQ(rotationNote(rotation), note);
    }

    EXPECT_EQ(reticleContentSize(false, 1.5, OutputRotation::upright), std::nullopt);
    EXPECT_EQ(reticleContentSize(true, 16.0 / 9.0, OutputRotation::upsideDown), (link::Size{16.0 / 9.0, 1}));
    EXPECT_EQ(reticleContentSize(true, 0.5625, OutputRotation::rotatedRight), (link::Size{1, 0.5625}));
    EXPECT_EQ(reticleContentSize(true, 0.5625, OutputRotation::rotatedLeft), (link::Size{1, 0.5625}));
}

TEST(ContentView, FirstShowChecksTheExtensionAndStartsDiscovery) {
    WindowFixture w;
    ASSERT_EQ(w.extensions->submissions().size(), 1u);
    EXPECT_EQ(w.extensions->last()->kind(), sysext::RequestKind::properties);
    EXPECT_TRUE(w.link().isDiscovering());
    EXPECT_EQ(w.find<QLabel>("extensionStatus")->text(), "Checking the Orvane virtual camera…");
    EXPECT_EQ(w.find<QPushButton>("linkToggle")->text(), "Stop");
    // Showing the column again asks for the status again, but discovery is not restarted.
    w.extensions->finish(w.extensions->last(), sysext::RequestResult::completed);
    w.settle();
    w.service().clearCalls();
    w.window().hide();
    w.window().show();
    w.settle();
    EXPECT_EQ(w.extensions->submissions().size(), 2u);
    EXPECT_TRUE(w.service().callTexts().empty());
    // The toggle stops and starts.
    w.find<QPushButton>("linkToggle")->click();
    w.settle();
    EXPECT_FALSE(w.link().isDiscovering());
    EXPECT_EQ(w.find<QPushButton>("linkToggle")->text(), "Discover iPhone");
    w.find<QPushButton>("linkToggle")->click();
    w.settle();
    EXPECT_TRUE(w.link().isDiscovering());
}

TEST(ContentView, PlaceholdersAndThePeerBadge) {
    WindowFixture w;
    auto* placeholder = w.find<QLabel>("previewPlaceholder");
    EXPECT_EQ(placeholder->text(), "No iPhone linked");
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_FALSE(w.find<QWidget>("peerBadge")->isVisible());
    w.shot("window-no-phone");

    w.linkPhone("Pixel <b>x</b>");
    EXPECT_EQ(placeholder->text(), "Waiting for video…");
    EXPECT_TRUE(w.find<QWidget>("peerBadge")->isVisible());
    auto* name = w.find<QLabel>("peerName");
    EXPECT_EQ(name->text(), "Pixel <b>x</b>");
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    w.shot("window-waiting-for-video");

    w.service().emitEvent(LinkEvent::peerDisconnected(w.peer, "closed"));
    w.settle();
    EXPECT_EQ(placeholder->text(), "No iPhone linked");
    EXPECT_FALSE(w.find<QWidget>("peerBadge")->isVisible());
}

TEST(ContentView, LongPeerNamesAreCapped) {
    WindowFixture w;
    w.linkPhone(std::string(5000, 'n'));
    const QString shown = w.find<QLabel>("peerName")->text();
    EXPECT_EQ(shown, QString(200, 'n') + QStringLiteral("…"));
}

TEST(ContentView, ExtensionButtonsAreDisabledWhileBusy) {
    WindowFixture w;
    auto* install = w.find<QPushButton>("extensionInstall");
    auto* uninstall = w.find<QPushButton>("extensionUninstall");
    EXPECT_TRUE(install->isEnabled());
    install->click();
    w.settle();
    EXPECT_TRUE(w.app->content()->manager().isBusy());
    EXPECT_FALSE(install->isEnabled());
    EXPECT_FALSE(uninstall->isEnabled());
    // Everything else stays usable.
    EXPECT_TRUE(w.find<QPushButton>("linkToggle")->isEnabled());
    EXPECT_TRUE(w.find<QWidget>("rotateStep")->isEnabled());
    EXPECT_EQ(w.find<QLabel>("extensionStatus")->text(),
              "Requesting activation… approve in System Settings if prompted.");
    w.shot("window-extension-busy");
    w.extensions->finish(w.extensions->last(), sysext::RequestResult::completed);
    w.settle();
    EXPECT_TRUE(install->isEnabled());
    EXPECT_EQ(w.find<QLabel>("extensionStatus")->text(),
              "Active ✅ — \"Orvane\" should now appear in FaceTime / Zoom / QuickTime.");
    uninstall->click();
    w.settle();
    EXPECT_EQ(w.extensions->last()->kind(), sysext::RequestKind::deactivation);
    EXPECT_FALSE(uninstall->isEnabled());
}

}  // namespace
}  // namespace orvane::app::ui
