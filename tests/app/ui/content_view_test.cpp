/*
 * Drives the main window's content through a WindowFixture and checks both what the widgets show
 * and what reaches the link controller, the service and the extension requests. A test finds
 * widgets by object name, causes a change by a click, a combo signal or an emitted LinkEvent, and
 * then lets settle() run the consequences before it reads the result. Renaming an object in the
 * view therefore breaks the lookups here. Each test builds its own fixture, so no state passes
 * from one to the next. The first test needs no window and checks the layout and text functions
 * directly.
 */
#include "app/ui/content_view.hpp"

#include "tests/app/ui/window_fixture.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QComboBox>
#include <QFontInfo>
#include <QToolButton>

#include "app/ui/accessible_value.hpp"
#include <QLayout>

namespace orvane::app::ui {
namespace {

using testing::WindowFixture;
using link::LinkEvent;

TEST(ContentView, LayoutFunctions) {
    // The height grows as the picture gets narrower, 780 to 854 to 953, and then stops: 9:16 gets
    // the same 953 as a square. Zero and negative aspects describe no picture and get the 16:9
    // height.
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
    // The note depends only on whether the turn swaps width and height, so 90° and 270° share one
    // text and 0° and 180° the other.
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

    // The first argument decides alone here: with false there is no size, even for a usable
    // aspect.
    EXPECT_EQ(reticleContentSize(false, 1.5, OutputRotation::upright), std::nullopt);
    EXPECT_EQ(reticleContentSize(true, 16.0 / 9.0, OutputRotation::upsideDown), (link::Size{16.0 / 9.0, 1}));
    // A quarter turn swaps the sides. Aspect 0.5625 is 0.5625 wide by 1 high as shown, so before
    // the turn the content is 1 by 0.5625, which is 16:9. Both quarter turns must agree, as the
    // direction does not change the shape.
    EXPECT_EQ(reticleContentSize(true, 0.5625, OutputRotation::rotatedRight), (link::Size{1, 0.5625}));
    EXPECT_EQ(reticleContentSize(true, 0.5625, OutputRotation::rotatedLeft), (link::Size{1, 0.5625}));
}

TEST(ContentView, FirstShowChecksTheExtensionAndStartsDiscovery) {
    WindowFixture w;
    // The fixture has already shown the window, so the request made by the first show is recorded
    // by now. The size is asserted because the next line dereferences last().
    ASSERT_EQ(w.extensions->submissions().size(), 1u);
    EXPECT_EQ(w.extensions->last()->kind(), sysext::RequestKind::properties);
    EXPECT_TRUE(w.link().isDiscovering());
    EXPECT_EQ(w.find<QLabel>("extensionStatus")->text(), "Checking the Orvane virtual camera…");
    EXPECT_EQ(w.find<QPushButton>("linkToggle")->text(), "Stop");
    // Showing the column again asks for the status again, but discovery is not restarted.
    w.extensions->finish(w.extensions->last(), sysext::RequestResult::completed);
    w.settle();
    // Dropping the calls recorded so far makes the empty list below speak for the hide and show
    // alone.
    w.service().clearCalls();
    w.window().hide();
    w.window().show();
    w.settle();
    // One request per show: the one from the fixture and the one from showing the window again.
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
    // The same label is read through all three states, so the view has to update it in place
    // rather than replace it.
    auto* placeholder = w.find<QLabel>("previewPlaceholder");
    EXPECT_EQ(placeholder->text(), "No iPhone linked");
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_FALSE(w.find<QWidget>("peerBadge")->isVisible());
    w.shot("window-no-phone");

    // The name contains markup on purpose. It comes from the other device, and it must appear
    // letter for letter instead of turning bold.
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
    // 5000 characters become 200 plus the ellipsis, 201 in all.
    EXPECT_EQ(shown, QString(200, 'n') + QStringLiteral("…"));
    // The column keeps its width; the long name is cut off at the section's edge.
    EXPECT_EQ(w.find<QWidget>("linkSection")->width(), 396);
    EXPECT_EQ(w.find<QWidget>("mainColumn")->width(), ContentView::columnWidth);
    w.shot("window-long-peer-name");
}

TEST(ContentView, ExtensionButtonsAreDisabledWhileBusy) {
    WindowFixture w;
    auto* install = w.find<QPushButton>("extensionInstall");
    auto* uninstall = w.find<QPushButton>("extensionUninstall");
    // The status request from the first show is still unanswered here, so a pending status check
    // alone must not disable the buttons.
    EXPECT_TRUE(install->isEnabled());
    install->click();
    w.settle();
    EXPECT_TRUE(w.app->content()->manager().isBusy());
    // A single operation locks both buttons, so an uninstall cannot be started while the install
    // is pending.
    EXPECT_FALSE(install->isEnabled());
    EXPECT_FALSE(uninstall->isEnabled());
    // Everything else stays usable.
    EXPECT_TRUE(w.find<QPushButton>("linkToggle")->isEnabled());
    EXPECT_TRUE(w.find<QWidget>("rotateStep")->isEnabled());
    EXPECT_EQ(w.find<QLabel>("extensionStatus")->text(),
              "Requesting activation… approve in System Settings if prompted.");
    w.shot("window-extension-busy");
    // By now last() is the request submitted by the click, not the earlier status check.
    w.extensions->finish(w.extensions->last(), sysext::RequestResult::completed);
    w.settle();
    EXPECT_TRUE(install->isEnabled());
    EXPECT_EQ(w.find<QLabel>("extensionStatus")->text(),
              "Active ✅ — \"Orvane\" should now appear in FaceTime / Zoom / QuickTime.");
    w.shot("window-extension-active");
    uninstall->click();
    w.settle();
    EXPECT_EQ(w.extensions->last()->kind(), sysext::RequestKind::deactivation);
    EXPECT_FALSE(uninstall->isEnabled());
}

// Keeps the order of the entries, so comparing the result also checks sorting.
std::vector<QString> comboItems(QComboBox* combo) {
    std::vector<QString> items;
    for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i));
    return items;
}

// One roster row as plain text. The defaulted comparison lets a test compare whole lists of rows
// in one expectation.
struct RosterLine {
    QString name, fingerprint, status;
    bool operator==(const RosterLine&) const = default;
};

// Reads the rows in the order of their parent's children, which the tests take as the roster's
// order. The fingerprint label may be absent and then yields an empty string; the name and status
// labels must exist, as they are dereferenced unchecked.
std::vector<RosterLine> rosterLines(WindowFixture& w) {
    std::vector<RosterLine> lines;
    for (QWidget* row : w.find<QWidget>("rosterRows")->findChildren<QWidget*>("rosterRow")) {
        RosterLine line;
        line.name = row->findChild<QLabel*>("rosterName")->text();
        if (auto* f = row->findChild<QLabel*>("rosterFingerprint")) line.fingerprint = f->text();
        line.status = row->findChild<QLabel*>("rosterStatus")->text();
        lines.push_back(line);
    }
    return lines;
}

TEST(ContentView, LinkWithPickerAndRosterRows) {
    WindowFixture w;
    auto* picker = w.find<QComboBox>("linkWith");
    EXPECT_EQ(comboItems(picker), (std::vector<QString>{"Any device"}));
    EXPECT_TRUE(rosterLines(w).empty());
    EXPECT_FALSE(w.find<QWidget>("rosterRows")->isVisible());

    w.service().emitEvent(LinkEvent::peersDiscovered({{"b-phone"}, {"Z-phone"}}));
    w.settle();
    // The event lists b-phone first, yet Z-phone comes out on top. That fits an order by character
    // code, where 'Z' (90) precedes 'b' (98); ignoring case would give the opposite.
    EXPECT_EQ(comboItems(picker), (std::vector<QString>{"Any device", "Z-phone", "b-phone"}));
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(rosterLines(w), (std::vector<RosterLine>{{"Z-phone", "", "Available"}, {"b-phone", "", "Available"}}));

    // Choosing a phone goes to the controller, which stores it; the picker follows.
    picker->activated(2);
    w.settle();
    EXPECT_EQ(w.link().roster().selection, PeerSelection::named("b-phone"));
    // Emitting activated() does not move the combo's own index, so the new text can only come from
    // the view following the controller's selection.
    EXPECT_EQ(picker->currentText(), "b-phone");
    // The roster has no "Any device" entry, so picker entry 2 is roster row 1.
    EXPECT_EQ(rosterLines(w)[1].status, "Selected");

    // A phone that linked shows its fingerprint.
    w.service().emitEvent(LinkEvent::peerConnected(w.peer, "b-phone", "connected via lo"));
    w.service().emitEvent(LinkEvent::peerIdentified(w.peer, {Bytes(32, 7), "b-phone"}));
    w.service().emitEvent(LinkEvent::sessionEstablished(w.peer, "b-phone"));
    w.settle();
    const auto lines = rosterLines(w);
    // Still two rows: the linked phone takes over its discovered row instead of adding another.
    // The check also guards the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].fingerprint, QString::fromStdString(link::LinkFingerprint::shortOf(Bytes(32, 7))));
    EXPECT_TRUE(lines[0].fingerprint.isEmpty());
    w.shot("window-roster");
}

TEST(ContentView, ApprovalRowWhileAPhoneWaits) {
    WindowFixture w;
    auto* column = w.find<QWidget>("mainColumn");
    auto* row = w.find<QWidget>("approvalRow");
    EXPECT_FALSE(row->isVisible());
    // Taken while the row is hidden, as the base for the growth and for the return to the old
    // height.
    const int before = column->height();

    const link::LinkPeerIdentity identity{Bytes(32, 9), "<b>x</b>"};
    w.service().emitEvent(LinkEvent::approvalRequired(w.peer, identity));
    w.settle();
    EXPECT_TRUE(row->isVisible());
    auto* prompt = w.find<QLabel>("approvalPrompt");
    EXPECT_EQ(prompt->textFormat(), Qt::PlainText);
    EXPECT_EQ(prompt->text(), QStringLiteral("Approve \"<b>x</b>\" [") +
                                  QString::fromStdString(identity.fingerprint()) + QStringLiteral("]?"));
    // The column grows by the row and one section spacing (the row's own height may
    // take a pixel or two of slack).
    EXPECT_NEAR(column->height(), before + row->height() + ContentView::sectionSpacing, 2);
    w.shot("window-approval-pending");

    w.service().clearCalls();
    w.find<QPushButton>("approvePeer")->click();
    w.settle();
    // The list was cleared just before the click, so it proves that the button causes this one
    // call and nothing else.
    EXPECT_EQ(w.service().callTexts(true), (std::vector<std::string>{"approvePendingPeer peer#1", "(done)"}));
    EXPECT_FALSE(row->isVisible());
    EXPECT_EQ(column->height(), before);

    // Another peer id with the same identity: the deny call has to name the peer waiting now, not
    // the one approved before.
    w.service().emitEvent(LinkEvent::approvalRequired(link::LinkPeerID(2), identity));
    w.settle();
    w.service().clearCalls();
    w.find<QPushButton>("denyPeer")->click();
    w.settle();
    EXPECT_EQ(w.service().callTexts(true), (std::vector<std::string>{"denyPendingPeer peer#2", "(done)"}));
    EXPECT_FALSE(row->isVisible());
}

TEST(ContentView, PathPickerShowsItsNote) {
    WindowFixture w;
    auto* note = w.find<QLabel>("pathNote");
    EXPECT_EQ(note->text(), pathNote(link::LinkPath::auto_));
    EXPECT_TRUE(w.find<QToolButton>("connectOver.auto")->isChecked());
    w.find<QToolButton>("connectOver.usb")->click();
    w.settle();
    EXPECT_EQ(w.link().path(), link::LinkPath::usb);
    EXPECT_EQ(note->text(), "USB-C only — will not connect without the cable.");
    EXPECT_TRUE(w.find<QToolButton>("connectOver.usb")->isChecked());
    // The choice is also written to the defaults, as the text "usb" under this key.
    EXPECT_EQ(w.parts.defaults->string("link.path"), "usb");
}

TEST(ContentView, StreamFormatPickers) {
    WindowFixture w;
    auto* resolution = w.find<QComboBox>("streamResolution");
    auto* rate = w.find<QComboBox>("streamFrameRate");
    EXPECT_EQ(resolution->count(), int(link::allStreamResolutions.size()));
    resolution->activated(1);
    rate->activated(1);
    w.settle();
    // The picker passes on an index, so its entries must stand in the same order as
    // allStreamResolutions.
    EXPECT_EQ(w.link().resolution(), link::allStreamResolutions[1]);
    EXPECT_EQ(w.link().frameRate(), link::StreamFrameRate::fps60);
    // The signal alone leaves the combo unchanged; this text shows that the picker was set again
    // from the accepted rate.
    EXPECT_EQ(rate->currentText(), QString::fromStdString(link::title(link::StreamFrameRate::fps60)));
}

TEST(ContentView, RotateButtonCyclesItsTitle) {
    WindowFixture w;
    auto* button = w.find<QPushButton>("rotateStep");
    auto* note = w.find<QLabel>("rotationNote");
    EXPECT_EQ(button->toolTip(), "Turn 90° clockwise");
    EXPECT_EQ(button->accessibleName(), "Rotate output");
    // Starts with the state after the first click and ends at 0°, so the fourth click checks the
    // wrap back to upright.
    const std::vector<std::pair<QString, OutputRotation>> cycle = {{"90°", OutputRotation::rotatedRight},
                                                                   {"180°", OutputRotation::upsideDown},
                                                                   {"270°", OutputRotation::rotatedLeft},
                                                                   {"0°", OutputRotation::upright}};
    EXPECT_EQ(button->text(), "0°");
    for (const auto& [title, rotation] : cycle) {
        button->click();
        w.settle();
        EXPECT_EQ(button->text(), title);
        // The accessible name stays "Rotate output", so the angle has to reach assistive
        // technology as the value, in step with the title.
        EXPECT_EQ(accessibleValue(button), title);
        EXPECT_EQ(w.link().outputRotation(), rotation);
        EXPECT_EQ(note->text(), rotationNote(rotation));
    }
}

TEST(ContentView, LogShowsTheNewestLineFirstInMonospace) {
    WindowFixture w;
    for (int i = 1; i <= 14; ++i) w.link().appendLine("line " + std::to_string(i));
    // The length is given because a string built from the bare literal would end at the NUL. The
    // 10 bytes are "nul", the NUL and "inside".
    w.link().appendLine(std::string("nul\0inside", 10));
    w.settle();
    auto lines = w.find<QWidget>("linkLog")->findChildren<QLabel*>("logLine");
    ASSERT_EQ(lines.size(), 12);
    EXPECT_EQ(lines[0]->text(), QString::fromUtf8("nul\0inside", 10));
    EXPECT_EQ(lines[1]->text(), "line 14");
    EXPECT_EQ(lines[11]->text(), "line 4");
    EXPECT_EQ(lines[0]->font().pixelSize(), 11);
    // QFontInfo describes the font really in use, so this fails if the requested monospace font
    // was replaced by a proportional one.
    EXPECT_TRUE(QFontInfo(lines[0]->font()).fixedPitch());
    EXPECT_EQ(lines[0]->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace orvane::app::ui
