/*
 * Checks a slider row that shows the user's draft during a drag, then holds the released value
 * until the model catches up or one second has passed, and otherwise shows the model's current
 * value. Row joins a slider to a recorder for its callbacks and to a FakeScheduler, so time moves
 * only through advance(). Many tests call editingChanged and valueChanged directly, in the order
 * press, values, release; others work the QSlider itself, up to a real mouse drag. Values during a
 * drag arrive as sweeps, the final one as a settle.
 */
#include "app/ui/draft_slider.hpp"

#include "tests/app/ui/fake_scheduler.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <memory>
#include <vector>

namespace orvane::app::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeScheduler;

struct Recorder {
    std::vector<float> sweeps;
    std::vector<float> settles;
};

// The slider is declared last so that it is destroyed first, while the scheduler it uses and the
// recorder its callbacks write to still exist. The callbacks capture this, so a Row must stay
// where it was built.
struct Row {
    FakeScheduler scheduler;
    Recorder calls;
    std::unique_ptr<DraftSlider> slider;

    explicit Row(float current, link::ClosedRange range = {0, 100}, std::optional<float> step = std::nullopt,
                 std::optional<QString> identifier = QStringLiteral("evSlider")) {
        DraftSlider::Config config;
        config.current = current;
        config.range = range;
        config.step = step;
        config.accessibilityName = QStringLiteral("EV");
        config.accessibilityIdentifier = identifier;
        config.onSweep = [this](float v) { calls.sweeps.push_back(v); };
        config.onSettle = [this](float v) { calls.settles.push_back(v); };
        // The letters L and T differ so that a test notices if the two labels are swapped.
        config.leading = [](float v) { return QString::asprintf("L%.1f", v); };
        config.trailing = [](float v) { return QString::asprintf("T%.1f", v); };
        slider = std::make_unique<DraftSlider>(std::move(config), scheduler);
        slider->resize(300, 30);
    }

    // A drag through the given values, as the control reports it.
    void drag(std::initializer_list<float> values) {
        slider->editingChanged(true);
        for (float v : values) slider->valueChanged(v);
        slider->editingChanged(false);
    }
    float shown() const { return slider->displayedValue(); }
};

TEST(DraftSlider, DragSweepsEveryValueAndSettlesOnceWithTheLast) {
    Row row(20);
    row.drag({30, 40, 50});
    EXPECT_EQ(row.calls.sweeps, (std::vector<float>{30, 40, 50}));
    EXPECT_EQ(row.calls.settles, (std::vector<float>{50}));
    EXPECT_FALSE(row.slider->isEditing());
    EXPECT_EQ(row.shown(), 50);
    // The model still reports 20, which is 30 away from the release, so 50 is held.
    EXPECT_EQ(row.slider->hold(), (SettleHold{50.0f, 1}));
}

TEST(DraftSlider, PressAndReleaseWithoutMovementSettlesTheDisplayedValue) {
    Row row(20);
    row.drag({});
    EXPECT_TRUE(row.calls.sweeps.empty());
    EXPECT_EQ(row.calls.settles, (std::vector<float>{20}));
    // The released value equals the current one, so there is nothing to hold, yet the generation
    // advances all the same.
    EXPECT_EQ(row.slider->hold(), (SettleHold{std::nullopt, 1}));
}

TEST(DraftSlider, AChangeOutsideADragSettlesAtOnceAndHolds) {
    Row row(20);
    row.slider->valueChanged(60);
    EXPECT_TRUE(row.calls.sweeps.empty());
    EXPECT_EQ(row.calls.settles, (std::vector<float>{60}));
    EXPECT_EQ(row.shown(), 60);
    row.scheduler.advance(1000ms);
    // No report confirmed 60, so the row falls back to the model's 20 when the hold runs out.
    EXPECT_EQ(row.shown(), 20);
}

// Range 0…100 (threshold 0.5); a release at 50 while the phone reports 20.
struct HoldCase {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, float>> reports;  // after the release
    // Time that passes after the last report. The delays in reports add up with it, as each one
    // advances the same clock.
    std::chrono::milliseconds waited;
    float expectedShown;
};

TEST(DraftSlider, HoldEndsOnCatchUpOrAfterOneSecond) {
    // With the threshold at 0.5, a report of 49.5 is exactly 0.5 from the held 50 and ends the
    // hold, so the limit is inclusive. In the last case 30 is too far off to end it, but it is
    // remembered and appears after the timeout instead of the older 20.
    const std::vector<HoldCase> cases = {
        {"held right after the release", {}, 0ms, 50},
        {"0.4 away catches up", {{100ms, 49.6f}}, 0ms, 49.6f},
        {"0.6 away does not", {{100ms, 49.4f}}, 0ms, 50},
        {"exactly the threshold catches up", {{100ms, 49.5f}}, 0ms, 49.5f},
        {"999 ms later still held", {}, 999ms, 50},
        {"1 s later current again", {}, 1000ms, 20},
        {"a late far report after the timeout", {{0ms, 30}}, 1000ms, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Row row(20);
        row.drag({50});
        for (const auto& [after, value] : c.reports) {
            row.scheduler.advance(after);
            row.slider->setCurrent(value);
        }
        row.scheduler.advance(c.waited);
        EXPECT_FLOAT_EQ(row.shown(), c.expectedShown);
    }
}

TEST(DraftSlider, AReleaseWithinTheThresholdHoldsNothing) {
    Row row(20);
    row.drag({20.4f});
    EXPECT_EQ(row.calls.settles, (std::vector<float>{20.4f}));
    // 20.4 is only 0.4 from the current 20, inside the threshold. The settle is still sent, but
    // the row returns to 20 at once.
    EXPECT_FALSE(row.slider->hold().heldValue);
    EXPECT_EQ(row.shown(), 20);
}

TEST(DraftSlider, ALaterReleaseRestartsTheTimeout) {
    Row row(20);
    row.drag({50});
    row.scheduler.advance(600ms);
    row.drag({70});
    row.scheduler.advance(500ms);  // 1.1 s after the first release
    EXPECT_EQ(row.shown(), 70);
    // Brings the second hold to 999 ms (500 + 499); the next millisecond ends it.
    row.scheduler.advance(499ms);
    EXPECT_EQ(row.shown(), 70);
    row.scheduler.advance(1ms);
    EXPECT_EQ(row.shown(), 20);
    // Neither the first release's timeout nor the second's may be left in the scheduler.
    EXPECT_EQ(row.scheduler.pending(), 0u);
}

TEST(DraftSlider, ADragDuringAHoldStartsFromTheHeldValueAndDropsIt) {
    Row row(20);
    row.drag({50});
    row.slider->editingChanged(true);
    // The drag continues from what the user sees, the held 50, not from the model's 20.
    EXPECT_EQ(row.slider->draft(), 50);
    EXPECT_FALSE(row.slider->hold().heldValue);
    // Starting a drag drops the held value but leaves the generation alone.
    EXPECT_EQ(row.slider->hold().generation, 1);
    row.slider->valueChanged(55);
    // The texts beside the slider follow the draft.
    EXPECT_EQ(row.slider->leadingLabel()->text(), "L55.0");
    EXPECT_EQ(row.slider->trailingLabel()->text(), "T55.0");
    // The old hold's timeout must not end anything now.
    row.scheduler.advance(1000ms);
    EXPECT_EQ(row.shown(), 55);
    row.slider->editingChanged(false);
    EXPECT_EQ(row.shown(), 55);
}

TEST(DraftSlider, ValuesOutsideTheRangeShowAtTheNearestBound) {
    Row row(150);
    EXPECT_EQ(row.shown(), 100);
    row.slider->setCurrent(-5);
    EXPECT_EQ(row.shown(), 0);
    // The last report, -5, lies below the new range too, so the shown value moves to the new lower
    // bound.
    row.slider->setRange({10, 20});
    EXPECT_EQ(row.shown(), 10);
}

TEST(DraftSlider, AZeroWidthRangeReleasesOnlyOnAnExactReport) {
    Row row(5, {5, 5});
    EXPECT_EQ(row.slider->threshold(), 0);
    row.drag({5});
    EXPECT_FALSE(row.slider->hold().heldValue);
    // 4 is shown as 5 because of the range, but the hold compares with the raw report. The
    // distance is 1, above the threshold of 0, so the next release is held. For the same reason
    // 4.9999 does not end it.
    row.slider->setCurrent(4);
    row.drag({5});
    ASSERT_TRUE(row.slider->hold().heldValue);
    row.slider->setCurrent(4.9999f);
    EXPECT_TRUE(row.slider->hold().heldValue);
    row.slider->setCurrent(5);
    EXPECT_FALSE(row.slider->hold().heldValue);
}

TEST(DraftSlider, TicksFollowTheStep) {
    // The range divided by the step: 6 / 0.1 = 60 and 5500 / 50 = 110. An empty range has no
    // ticks, whatever the step.
    EXPECT_EQ(DraftSlider::tickCount({-3, 3}, 0.1f), 60);
    EXPECT_EQ(DraftSlider::tickCount({2500, 8000}, 50.0f), 110);
    EXPECT_EQ(DraftSlider::tickCount({0, 1}, std::nullopt), DraftSlider::continuousTicks);
    EXPECT_EQ(DraftSlider::tickCount({1, 1}, 0.1f), 0);
    // Tick 27 is -3 + 27 × 0.1 = -0.3. In the other direction, (5650 - 2500) / 50 = 63.
    EXPECT_FLOAT_EQ(DraftSlider::valueOfTick(27, {-3, 3}, 0.1f), -0.3f);
    EXPECT_EQ(DraftSlider::tickOfValue(5650, {2500, 8000}, 50.0f), 63);
    EXPECT_FLOAT_EQ(DraftSlider::valueOfTick(63, {2500, 8000}, 50.0f), 5650);
    // A stepped control only ever writes multiples of the step.
    Row row(0, {-3, 3}, 0.1f);
    row.slider->control()->setSliderDown(true);
    row.slider->control()->setSliderPosition(44);
    row.slider->control()->setSliderDown(false);
    ASSERT_EQ(row.calls.settles.size(), 1u);
    // Position 44 is -3 + 44 × 0.1 = 1.4.
    EXPECT_FLOAT_EQ(row.calls.settles[0], 1.4f);
}

TEST(DraftSlider, TheControlCarriesNameAndIdentifier) {
    Row named(0);
    EXPECT_EQ(named.slider->control()->objectName(), "evSlider");
    EXPECT_EQ(named.slider->control()->accessibleName(), "EV");
    // Asks Qt's accessibility layer as a screen reader would, rather than trusting the widget
    // property alone.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(named.slider->control());
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->text(QAccessible::Name), "EV");
    Row anonymous(0, {0, 100}, std::nullopt, std::nullopt);
    EXPECT_TRUE(anonymous.slider->control()->objectName().isEmpty());
}

TEST(DraftSlider, SliderInputReachesTheRow) {
    Row row(20);
    QSlider* control = row.slider->control();
    // A programmatic drag: pressed, moved, released.
    control->setSliderDown(true);
    // Without a step the control has 100 ticks per unit over 0…100, so 3000 stands for 30.
    control->setSliderPosition(3000);
    control->setSliderPosition(4000);
    control->setSliderDown(false);
    EXPECT_EQ(row.calls.sweeps, (std::vector<float>{30, 40}));
    EXPECT_EQ(row.calls.settles, (std::vector<float>{40}));
    // Keyboard: a change without a press settles at once.
    row.calls = {};
    control->setFocus();
    QTest::keyClick(control, Qt::Key_Right);
    EXPECT_TRUE(row.calls.sweeps.empty());
    ASSERT_EQ(row.calls.settles.size(), 1u);
    // One key press moves one tick, 0.01, up from the held 40.
    EXPECT_NEAR(row.calls.settles[0], 40.01f, 1e-3);
    // A report from the model moves the knob but is never taken for the user's change.
    row.calls = {};
    // Lets the hold on 40.01 run out first. Otherwise the report of 80 would be too far away to
    // end it, and the knob would stay put.
    row.scheduler.advance(1000ms);
    row.slider->setCurrent(80);
    EXPECT_EQ(control->value(), 8000);
    EXPECT_TRUE(row.calls.settles.empty());
}

TEST(DraftSlider, ARealMouseDragOfTheHandle) {
    Row row(20);
    row.slider->show();
    // The mouse events need a window that is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(row.slider.get()));
    QSlider* control = row.slider->control();
    // Rebuilds the slider's style option to ask the style where it draws the handle. That place
    // depends on the range and the position, so both must be copied from the control.
    QStyleOptionSlider option;
    option.initFrom(control);
    option.orientation = control->orientation();
    option.minimum = control->minimum();
    option.maximum = control->maximum();
    option.sliderPosition = control->sliderPosition();
    option.sliderValue = control->value();
    option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    const QRect handle = control->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, control);
    QPoint at = handle.center();
    // The press must hit the handle, since a press on the groove would not start dragging it.
    QTest::mousePress(control, Qt::LeftButton, {}, at);
    for (int i = 0; i < 5; ++i) {
        at += QPoint(10, 0);
        QTest::mouseMove(control, at);
    }
    QTest::mouseRelease(control, Qt::LeftButton, {}, at);
    // How many values 50 pixels of movement produce depends on the style, so the test checks
    // relations between the values instead of exact numbers.
    EXPECT_GE(row.calls.sweeps.size(), 1u);
    ASSERT_EQ(row.calls.settles.size(), 1u);
    EXPECT_GT(row.calls.settles[0], 20);
    // The release repeats the last swept value and adds no new one.
    EXPECT_EQ(row.calls.settles[0], row.calls.sweeps.back());
    EXPECT_EQ(row.shown(), row.calls.settles[0]);
}

}  // namespace
}  // namespace orvane::app::ui
