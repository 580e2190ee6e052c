#pragma once
// The slider row of every continuous camera control: a leading text, the slider, a
// trailing text. The value it shows comes from the phone (`current`), and a command
// needs a round trip before the phone's report changes, so the row keeps a local draft
// while the knob is dragged (every intermediate value goes to onSweep, the last one to
// onSettle) and afterwards keeps showing the settled value (the hold) until the
// phone's report comes within 0.5 % of the range of it, or one second has passed.
// A value change that is not a drag (a key press, a click on the groove, an
// accessibility increment) settles at once.
//
// The control is a QSlider on integer ticks laid over the float range: with a step,
// one tick per step; without one, 10 000 ticks. Writes from the model go under a
// QSignalBlocker so that they never look like the user's changes.
//
// UI thread only. The hold timeout runs on the injected Scheduler.

#include "app/ui/scheduler.hpp"
#include "link/control_wire.hpp"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QLabel;
class QSlider;

namespace orvane::app::ui {

// What the row shows after a settle: the settled value while it is held, and a
// generation counted up by every settle (which restarts the timeout).
struct SettleHold {
    std::optional<float> heldValue;
    std::int64_t generation = 0;
    bool operator==(const SettleHold&) const = default;
};

class DraftSlider : public QWidget {
    Q_OBJECT

public:
    using ValueCallback = std::function<void(float)>;
    using TextBuilder = std::function<QString(float)>;

    static constexpr int continuousTicks = 10000;
    static constexpr std::chrono::milliseconds holdDuration{1000};

    struct Config {
        float current = 0;
        link::ClosedRange range{0, 1};
        std::optional<float> step;
        QString accessibilityName;
        // The control's objectName; none when absent.
        std::optional<QString> accessibilityIdentifier;
        ValueCallback onSweep;
        ValueCallback onSettle;
        // Built from the displayed value whenever it changes.
        TextBuilder leading;
        TextBuilder trailing;
        int spacing = 10;
    };

    DraftSlider(Config config, Scheduler& scheduler, QWidget* parent = nullptr);
    ~DraftSlider() override;

    // The phone's latest value; a hold within the threshold of it ends at once.
    void setCurrent(float current);
    void setRange(link::ClosedRange range);
    // Rebuilds the leading and trailing texts (for builders that read other state).
    void refreshTexts();

    float current() const { return current_; }
    link::ClosedRange range() const { return range_; }
    std::optional<float> step() const { return step_; }
    bool isEditing() const { return editing_; }
    float draft() const { return draft_; }
    const SettleHold& hold() const { return hold_; }
    // The draft while dragging, else the held value, else current; clamped into range.
    float displayedValue() const;
    // 0.005 × the range's width, in single precision.
    float threshold() const;

    QSlider* control() const { return slider_; }
    QLabel* leadingLabel() const { return leading_; }
    QLabel* trailingLabel() const { return trailing_; }

    // What the control reports: a new value, and the start or end of a drag.
    void valueChanged(float value);
    void editingChanged(bool began);

    // The slider's ticks for a range and step, and the conversions between ticks and values.
    static int tickCount(link::ClosedRange range, std::optional<float> step);
    static float valueOfTick(int tick, link::ClosedRange range, std::optional<float> step);
    static int tickOfValue(float value, link::ClosedRange range, std::optional<float> step);

private:
    void settle(float value);
    void setHold(SettleHold hold);
    void armHoldTimeout();
    void catchUpCheck();
    void refresh();
    void configureControl();

    Scheduler& scheduler_;
    float current_;
    link::ClosedRange range_;
    std::optional<float> step_;
    ValueCallback onSweep_;
    ValueCallback onSettle_;
    TextBuilder leadingText_;
    TextBuilder trailingText_;

    bool editing_ = false;
    float draft_ = 1.0f;
    SettleHold hold_;
    Scheduler::Handle holdTimeout_;

    QLabel* leading_;
    QSlider* slider_;
    QLabel* trailing_;
};

}  // namespace orvane::app::ui
