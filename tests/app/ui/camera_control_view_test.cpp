/*
 * Drives the camera panel's real widgets over a fake link: state comes in as reports from the
 * phone, and commands are read back from the frames sent. Buttons and pickers show what the phone
 * last reported, not what was clicked, so a test clicks, checks the command and then reports a new
 * state. Two sources of time are moved by hand: parts.clock decides whether a drag may send again,
 * and the scheduler runs timed work such as the end of a released slider's hold.
 */
#include "app/ui/camera_control_view.hpp"

#include "app/ui/content_view.hpp"
#include "app/ui/style.hpp"
#include "link/control_display.hpp"
#include "tests/app/ui/window_fixture.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

namespace orvane::app::ui {
namespace {

using link::ControlCommand;
using link::ControlState;
using namespace std::chrono_literals;

// A command as the phone reads it (floats travel in fixed point).
ControlCommand onTheWire(const ControlCommand& command) { return *ControlCommand::decode(command.encoded()); }

// Adds reading of sent commands, lookup by object name and slider drags to the window fixture.
// Widgets are found by name across the whole window, so the names used here must match those set
// by the panel.
class Panel : public ::testing::Test, public testing::WindowFixture {
protected:
    CameraControlView& panel() { return *app->content()->controlPanel(); }

    // Every camera command sent since the last call.
    std::vector<ControlCommand> sent() {
        // Sends may still be queued on the UI thread, so the queue is run before the frames are
        // read.
        settle();
        std::vector<ControlCommand> commands;
        for (std::size_t i = sentSeen; i < service().sentFrames.size(); ++i) {
            const auto& frame = service().sentFrames[i];
            if (frame.kind != link::LinkFrame::Kind::controlCommand) continue;
            // Commands come back from their wire form, so a float may differ slightly from the one
            // the panel was given. Values such as 2 or 5650 survive unchanged; others need
            // onTheWire() on the expected side.
            if (auto c = ControlCommand::decode(frame.payload)) commands.push_back(*c);
        }
        sentSeen = service().sentFrames.size();
        return commands;
    }

    void linkWith(const ControlState& state) {
        // The link comes first, since a report alone doesn't bring up the controls. The last call
        // drops whatever was sent on the way, so that a test starts with an empty list.
        linkPhone();
        reportState(state);
        sent();
    }

    // True for a hidden widget too, so a false result means that the widget is gone, while shows()
    // is also false for one that is merely hidden.
    bool has(const QString& name) { return app->window().findChild<QWidget*>(name) != nullptr; }
    bool shows(const QString& name) {
        auto* widget = app->window().findChild<QWidget*>(name);
        return widget && widget->isVisible();
    }

    // A drag of the named slider through ticks, as the control reports it.
    void drag(const QString& name, std::initializer_list<int> ticks) {
        auto* slider = find<QSlider>(name);
        // Qt reports a move as part of a drag only while the slider is down, so the positions are
        // set between press and release.
        slider->setSliderDown(true);
        for (int t : ticks) slider->setSliderPosition(t);
        // The release sends as well, so a drag through a single tick gives two commands when the
        // first one isn't held back.
        slider->setSliderDown(false);
    }

    std::size_t sentSeen = 0;
};

TEST_F(Panel, UnavailableUntilCapableWithAState) {
    auto* text = find<QLabel>("controlsUnavailable");
    EXPECT_TRUE(text->isVisible());
    EXPECT_EQ(text->text(),
              "Camera controls unavailable — link an iPhone running a Orvane build that supports remote control.");
    EXPECT_TRUE(text->wordWrap());
    EXPECT_EQ(panel().width(), CameraControlView::panelWidth);
    // A state without control capability still shows the text.
    service().emitEvent(link::LinkEvent::peerConnected(peer, "Pixel", "connected via lo"));
    // The connection is built up step by step instead of with linkPhone(), so that the state can
    // arrive before the frame that announces control capability. That state isn't lost: the frame
    // alone brings up the controls.
    service().emitEvent(link::LinkEvent::sessionEstablished(peer, "Pixel"));
    reportState(ControlState{});
    EXPECT_TRUE(text->isVisible());
    EXPECT_FALSE(shows("captureRow"));
    service().emitEvent(link::LinkEvent::received(peer, link::controlCapableFrame()));
    settle();
    EXPECT_FALSE(text->isVisible());
    EXPECT_TRUE(shows("captureRow"));
    EXPECT_EQ(panel().width(), CameraControlView::panelWidth);
    // The phone going away takes the sections and their sliders with it.
    service().emitEvent(link::LinkEvent::peerDisconnected(peer, "closed"));
    settle();
    EXPECT_TRUE(text->isVisible());
    EXPECT_FALSE(has("evSlider"));
    // Control-capable without a state yet: still the text.
    linkPhone();
    // The state from before the disconnect isn't reused: the new link is capable, but the text
    // stays until a fresh report arrives.
    EXPECT_TRUE(link().isControlCapable());
    EXPECT_TRUE(text->isVisible());
    EXPECT_FALSE(shows("captureRow"));
}

TEST_F(Panel, ExposureRowsByMode) {
    struct Case {
        std::uint8_t mode;
        bool shutter, iso, ev, apertureAuto;
        const char* readout;  // "" for none
        const char* checked;  // the selected segment, "" for none
    };
    ControlState state;
    // These two feed the readout, which shows the value that the phone picks itself: ISO in mode
    // 1, as 320 without its fraction, and shutter in mode 2, where 0.004 s reads 1/250.
    state.currentISO = 320.4f;
    state.currentShutterSeconds = 0.004f;
    // A range with some width, so that the aperture slider is there in all of the modes below.
    state.apertureMin = 1.8f;
    state.apertureMax = 4;
    linkWith(state);
    for (const auto& c : {Case{0, false, false, true, true, "", "P"}, Case{1, true, false, false, false, "320", "S"},
                          Case{2, false, true, false, false, "1/250", "I"}, Case{3, true, true, false, false, "", "M"},
                          Case{7, false, false, true, true, "", ""}, Case{9, false, false, true, true, "", ""}}) {
        SCOPED_TRACE(int(c.mode));
        // One panel goes through all the modes in turn, so rows left over from the mode before
        // would be caught as well as missing ones.
        state.exposureMode = c.mode;
        reportState(state);
        EXPECT_EQ(shows("shutterSlider"), c.shutter);
        EXPECT_EQ(shows("isoSlider"), c.iso);
        EXPECT_EQ(shows("evSlider"), c.ev);
        EXPECT_EQ(shows("apertureSlider"), true);
        EXPECT_EQ(shows("apertureAuto"), c.apertureAuto);
        EXPECT_EQ(shows("autoReadoutValue"), std::string(c.readout) != "");
        if (*c.readout) {
            EXPECT_EQ(find<QLabel>("autoReadoutValue")->text(), c.readout);
        }
        for (const char* segment : {"P", "S", "I", "M"}) {
            // In modes 7 and 9 no segment matches, so all four must be unchecked rather than keep
            // the last choice.
            EXPECT_EQ(find<QToolButton>(QStringLiteral("exposureMode.") + segment)->isChecked(),
                      std::string(segment) == c.checked)
                << segment;
        }
        shot("control-panel-mode-" + std::to_string(c.mode));
    }
    // The two-slider order of manual mode: shutter above ISO.
    state.exposureMode = 3;
    reportState(state);
    // The positions are mapped into the panel so that they can be compared even if the sliders
    // have different parents. The smaller y is the higher one.
    EXPECT_LT(find<QWidget>("shutterSlider")->mapTo(&panel(), QPoint()).y(),
              find<QWidget>("isoSlider")->mapTo(&panel(), QPoint()).y());
    // Choosing "M" sends the mode; the picker keeps showing the phone's mode.
    state.exposureMode = 7;
    reportState(state);
    // No segment is checked in mode 7, so a click that checked "M" by itself would show up below.
    find<QToolButton>("exposureMode.M")->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setExposureMode(3)}));
    EXPECT_FALSE(find<QToolButton>("exposureMode.M")->isChecked());
}

TEST_F(Panel, EvTextsAndSliderIdentityAcrossReports) {
    ControlState state;
    linkWith(state);
    auto* row = panel().slider("evSlider");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->trailingLabel()->text(), "+0.0");
    EXPECT_EQ(row->leadingLabel()->text(), "EV");
    EXPECT_EQ(row->control()->accessibleName(), "EV");
    state.evBias = -1.34f;
    reportState(state);
    // The same pointer means that the row is updated in place. A row rebuilt on each report would
    // lose a drag or a hold in progress.
    EXPECT_EQ(panel().slider("evSlider"), row);
    EXPECT_EQ(row->trailingLabel()->text(), "-1.3");
    // A release holds its value across the next reports; a mode change drops the row.
    row->valueChanged(2);
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setEVBias(2)}));
    state.wbKelvin = 4000;
    reportState(state);
    EXPECT_EQ(panel().slider("evSlider"), row);
    // The report just before still has an EV of -1.34, but the released 2 stays until the hold
    // ends.
    EXPECT_EQ(row->hold().heldValue, 2.0f);
    // After a second the hold is over, and the row falls back to the last reported value.
    scheduler.advance(1000ms);
    EXPECT_FLOAT_EQ(row->displayedValue(), -1.34f);
    state.exposureMode = 3;
    reportState(state);
    // Mode 3 has no EV row, so the row is gone and the pointer kept above must not be used any
    // more.
    EXPECT_EQ(panel().slider("evSlider"), nullptr);
}

TEST_F(Panel, DraggingEvIsThrottledAndTheReleaseAlwaysSends) {
    ControlState state;
    linkWith(state);
    auto* slider = find<QSlider>("evSlider");
    slider->setSliderDown(true);
    // Ticks count up from the low end in steps of 0.1: -3 + 31 × 0.1 = +0.1. It is the first move,
    // so it goes out at once.
    slider->setSliderPosition(31);  // +0.1
    slider->setSliderPosition(32);  // 10 ms later: held back
    parts.clock->advance(10ms);
    slider->setSliderPosition(33);
    parts.clock->advance(30ms);
    slider->setSliderPosition(34);  // 40 ms after the first: sent
    parts.clock->advance(5ms);
    slider->setSliderDown(false);  // the release sends, 5 ms later
    const auto commands = sent();
    // Ticks 32 and 33 come 0 and 10 ms after the first send and are dropped, not sent later. What
    // goes out is +0.1, then +0.4 for tick 34, then +0.4 again for the release, although only 5 ms
    // have passed.
    ASSERT_EQ(commands.size(), 3u);
    // Steps of 0.1 have no exact float form, so the expected command takes the same trip over the
    // wire as the one read back.
    EXPECT_EQ(commands[0], onTheWire(ControlCommand::setEVBias(DraftSlider::valueOfTick(31, {-3, 3}, 0.1f))));
    EXPECT_EQ(commands[1], onTheWire(ControlCommand::setEVBias(DraftSlider::valueOfTick(34, {-3, 3}, 0.1f))));
    EXPECT_EQ(commands[2], commands[1]);
}

TEST_F(Panel, KelvinAndTintShareOneThrottle) {
    ControlState state;
    state.wbKelvin = 5000;
    state.wbTint = 3;
    linkWith(state);
    // Kelvin to 5650 (tick 63) carries the reported tint.
    drag("wbKelvin", {63});
    // Tick 63 is 2500 + 63 × 50 = 5650. It is sent twice, once for the move and once for the
    // release.
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setWhiteBalanceLocked(5650, 3),
                                   ControlCommand::setWhiteBalanceLocked(5650, 3)}));
    EXPECT_EQ(panel().slider("wbKelvin")->trailingLabel()->text(), "5650K");
    // Enough time for the throttle to let the next move through.
    parts.clock->advance(100ms);
    // A Kelvin sweep, then a Tint sweep within 33 ms: only the first goes out.
    auto* kelvin = find<QSlider>("wbKelvin");
    auto* tint = find<QSlider>("wbTint");
    kelvin->setSliderDown(true);
    kelvin->setSliderPosition(70);
    tint->setSliderDown(true);
    parts.clock->advance(20ms);
    // Tint hasn't sent anything yet, but Kelvin's send 20 ms ago still blocks it, because the two
    // sliders share the throttle.
    tint->setSliderPosition(160);
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setWhiteBalanceLocked(6000, 3)}));
    // The throttle holds back commands, not the display: the label already follows the drag.
    EXPECT_EQ(panel().slider("wbTint")->trailingLabel()->text(), "+10");
    kelvin->setSliderDown(false);
    tint->setSliderDown(false);
    // The other half comes from the phone's report, not from the other slider: the tint release
    // carries 5000, although Kelvin was let go at 6000 just before.
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setWhiteBalanceLocked(6000, 3),
                                   ControlCommand::setWhiteBalanceLocked(5000, 10)}));
    state.wbTint = -3;
    reportState(state);
    scheduler.advance(1000ms);  // the released 10 is held until then
    EXPECT_EQ(panel().slider("wbTint")->trailingLabel()->text(), "-3");
}

TEST_F(Panel, WhiteBalanceButtons) {
    ControlState state;
    // Mode 0 gives the "Auto" button the accent colour; mode 1, reported at the end, takes it
    // away.
    state.wbMode = 0;
    linkWith(state);
    EXPECT_EQ(tintOf(find<QPushButton>("wbAuto")), accentColor());
    find<QPushButton>("wbPreset.Shade")->click();
    find<QPushButton>("wbPreset.Tungsten")->click();
    find<QPushButton>("wbAuto")->click();
    // All three clicks come without the clock moving, so these buttons aren't throttled as the
    // sliders are.
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setWhiteBalanceLocked(7500, 10),
                                   ControlCommand::setWhiteBalanceLocked(3200, 0),
                                   ControlCommand::setWhiteBalanceAuto()}));
    state.wbMode = 1;
    reportState(state);
    EXPECT_EQ(tintOf(find<QPushButton>("wbAuto")), secondaryColor());
}

TEST_F(Panel, LensChipsFromTheMasks) {
    ControlState state;
    // 0x16 has bits 1, 2 and 4 set, which gives the chips for 1, 2 and 8. The selectable mask 0x06
    // lacks bit 4, so the chip for 8 is shown but can't be pressed.
    state.zoomAvailableMask = 0x16;
    state.zoomSelectableMask = 0x06;
    // A little off 2, but still near enough for the chip to count as the current lens.
    state.currentZoomFactor = 2.04f;
    state.zoomMin = 1;
    state.zoomMax = 8;
    linkWith(state);
    const QString reported = QString::fromStdString(link::ZoomWire::badgeLabel(2.04f));
    auto* lens = find<QWidget>("lensRow");
    std::vector<QString> labels;
    for (auto* chip : lens->findChildren<QPushButton*>()) labels.push_back(chip->objectName());
    EXPECT_EQ(labels, (std::vector<QString>{"lensChip.1×", "lensChip.2", "lensChip.8"}));
    auto* eight = find<QPushButton>("lensChip.8");
    EXPECT_FALSE(eight->isEnabled());
    EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(eight->graphicsEffect())->opacity(), 0.35);
    auto* two = find<QPushButton>("lensChip.2");
    EXPECT_TRUE(two->isEnabled());
    EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(two->graphicsEffect())->opacity(), 1.0);
    EXPECT_EQ(tintOf(two), accentColor());
    EXPECT_EQ(tintOf(find<QPushButton>("lensChip.1×")), secondaryColor());
    EXPECT_EQ(panel().slider("zoomSlider")->trailingLabel()->text(), reported);

    // A slider send, then the chip at once: chips are not throttled.
    drag("zoomSlider", {5000});
    two->click();
    const auto commands = sent();
    // The drag sends for its move and its release, and the chip adds the third with no time
    // passed. Its command has the detent flag set, which the slider's doesn't.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(std::get<ControlCommand::SetZoom>(commands[0].value).detent, false);
    EXPECT_EQ(commands[2], ControlCommand::setZoom(2, true));
    // While dragged the zoom's text keeps showing the reported factor.
    auto* zoom = find<QSlider>("zoomSlider");
    zoom->setSliderDown(true);
    zoom->setSliderPosition(9000);
    // EV and tint show the dragged value; zoom shows what the phone reports until the phone
    // reports something else.
    EXPECT_EQ(panel().slider("zoomSlider")->trailingLabel()->text(), reported);
    zoom->setSliderDown(false);

    // Just 0.01 more than before, and the chip no longer counts as current, so the limit lies
    // between 2.04 and 2.05.
    state.currentZoomFactor = 2.05f;
    reportState(state);
    EXPECT_EQ(tintOf(find<QPushButton>("lensChip.2")), secondaryColor());
    // With no lens available the zoom slider is removed as well, although the reported range of 1
    // to 8 hasn't changed.
    state.zoomAvailableMask = 0;
    reportState(state);
    EXPECT_FALSE(shows("lensRow"));
    EXPECT_FALSE(has("zoomSlider"));
}

TEST_F(Panel, RecordingAndTheElapsedTime) {
    ControlState state;
    linkWith(state);
    auto* record = find<QPushButton>("recordButton");
    auto* elapsed = find<QLabel>("elapsedTime");
    EXPECT_EQ(record->toolTip(), "Start recording");
    EXPECT_EQ(elapsed->text(), "00:00");
    // A radius of 17 is more than half of 32, so the idle face is a full circle. While recording
    // it shrinks to an 18 wide square with slightly rounded corners.
    EXPECT_EQ(panel().recordFace()->faceSize(), 32);
    EXPECT_EQ(panel().recordFace()->faceRadius(), 17);
    record->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setRecording(true)}));

    state.isRecording = true;
    // 65 seconds read as 01:05. From here on the panel counts by itself, without further reports.
    state.recordingElapsed = 65;
    reportState(state);
    EXPECT_EQ(record->toolTip(), "Stop recording");
    EXPECT_EQ(record->accessibleName(), "Stop recording");
    EXPECT_EQ(panel().recordFace()->faceSize(), 18);
    EXPECT_EQ(panel().recordFace()->faceRadius(), 4);
    EXPECT_EQ(elapsed->text(), "01:05");
    EXPECT_EQ(elapsed->palette().color(QPalette::WindowText), recordingColor());
    // The timeline advances once a second with nothing else changing.
    parts.wallTime += 1s;
    scheduler.advance(1000ms);
    EXPECT_EQ(elapsed->text(), "01:06");
    const QImage image = shot("window-recording");
    // The record face's centre is the recording colour.
    const QPoint centre = record->mapTo(&window(), record->rect().center());
    EXPECT_EQ(image.pixelColor(centre), recordingColor());
    // The click asks for the opposite of the reported state, so the same button now sends false.
    record->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setRecording(false)}));
}

TEST_F(Panel, LocksResetAndPhoto) {
    ControlState state;
    linkWith(state);
    auto* af = find<QPushButton>("afLock");
    af->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setAFLock(true)}));
    EXPECT_FALSE(af->isChecked());  // until the phone reports it
    state.isAFLocked = true;
    reportState(state);
    EXPECT_TRUE(af->isChecked());
    find<QPushButton>("aeLock")->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setAELock(true)}));
    auto* reset = find<QPushButton>("autoReset");
    EXPECT_EQ(reset->toolTip(), "Return exposure, focus and white balance to automatic");
    reset->click();
    // The list depends on the reported state, in which AF is locked by now. Comparing it whole
    // checks that the panel sends each command of it, in order and with nothing added.
    EXPECT_EQ(sent(), link::RemoteAutoReset::commands(state));
    auto* photo = find<QPushButton>("takePhoto");
    EXPECT_EQ(photo->toolTip(), "Take photo");
    EXPECT_EQ(photo->size(), QSize(38, 34));
    photo->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::capturePhoto()}));
}

TEST_F(Panel, TrackingRow) {
    ControlState state;
    // Availability decides over the phase: the row stays hidden although the phase says acquired.
    state.trackingAvailable = false;
    state.trackingPhase = link::TrackingPhaseWire::acquired;
    linkWith(state);
    EXPECT_FALSE(shows("trackingRow"));
    state.trackingAvailable = true;
    reportState(state);
    auto* phase = find<QLabel>("trackingPhase");
    auto* chip = find<QPushButton>("trackingChip");
    EXPECT_EQ(phase->text(), "TRK");
    // The text is "TRK" for acquired and off alike, so the colour is what tells them apart.
    EXPECT_EQ(phase->palette().color(QPalette::WindowText), accentColor());
    EXPECT_EQ(chip->text(), "Stop tracking");
    // The chip acts on the reported phase: it cancels while a subject is acquired and starts when
    // tracking is off.
    chip->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::cancelTracking()}));
    state.trackingPhase = link::TrackingPhaseWire::off;
    reportState(state);
    EXPECT_EQ(phase->palette().color(QPalette::WindowText), secondaryColor());
    EXPECT_EQ(chip->text(), "Track");
    chip->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::startTracking(0.5f, 0.5f)}));
    state.trackingPhase = link::TrackingPhaseWire::searching;
    reportState(state);
    EXPECT_EQ(phase->text(), "TRK searching");
}

TEST_F(Panel, ApertureGroup) {
    ControlState state;
    // Equal ends leave nothing to adjust, so the whole group is hidden and not just the slider.
    state.apertureMin = 2;
    state.apertureMax = 2;
    linkWith(state);
    EXPECT_FALSE(shows("apertureSlider"));
    EXPECT_FALSE(shows("apertureGroup"));
    state.apertureMax = 4;
    state.apertureLive = 0;
    state.apertureIsHeld = true;
    state.apertureHeldValue = 2.8f;
    reportState(state);
    EXPECT_TRUE(shows("apertureSlider"));
    // Text and position have different sources: without a live aperture the text is a dash, while
    // the slider stands at the held 2.8.
    EXPECT_EQ(panel().slider("apertureSlider")->trailingLabel()->text(), "—");
    EXPECT_FLOAT_EQ(panel().slider("apertureSlider")->current(), 2.8f);
    auto* automatic = find<QPushButton>("apertureAuto");
    // The accent colour marks the automatic aperture, so the button goes without it while a value
    // is held.
    EXPECT_EQ(tintOf(automatic), secondaryColor());
    automatic->click();
    EXPECT_EQ(sent(), (std::vector{ControlCommand::setAperture(link::ApertureWire::Mode::automatic, 0)}));
    // The slider sends values; its text shows the phone's live aperture.
    state.apertureIsHeld = false;
    state.apertureLive = 2.2f;
    reportState(state);
    EXPECT_EQ(tintOf(automatic), accentColor());
    drag("apertureSlider", {10});
    const auto commands = sent();
    // Stops the test here if nothing was sent, since back() needs a vector that isn't empty.
    ASSERT_FALSE(commands.empty());
    // Tick 10 is 2 + 10 × 0.1 = 3, which a float holds exactly, so it can be compared without
    // onTheWire().
    EXPECT_EQ(commands.back(), ControlCommand::setAperture(link::ApertureWire::Mode::value, 3));
    EXPECT_EQ(panel().slider("apertureSlider")->trailingLabel()->text(), "f/2.2");
    // Only the button goes in these modes, and the state stays otherwise the same, so the mode
    // alone is what hides it.
    for (std::uint8_t mode : {1, 2, 3}) {
        state.exposureMode = mode;
        reportState(state);
        EXPECT_FALSE(shows("apertureAuto")) << int(mode);
    }
}

}  // namespace
}  // namespace orvane::app::ui
