/*
 * Turns slider moves into sweep and settle callbacks and reconciles them with the values coming
 * back through setCurrent. Signals from the control pass through valueOfTick into valueChanged and
 * editingChanged, which update the draft or settle it. State changes end in refresh, which derives
 * the knob and both texts from displayedValue. The flag editing_ decides whether a new value is a
 * sweep or a settle, and whether refresh may move the knob.
 */
#include "app/ui/draft_slider.hpp"

#include "app/ui/style.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace orvane::app::ui {

namespace {
float rangeWidth(link::ClosedRange range) { return range.upperBound - range.lowerBound; }
}  // namespace

// The negated test also catches NaN, so an empty, inverted or undefined range gives 0 ticks. A
// range of 1 to 8 with step 0.5 gives 14.
int DraftSlider::tickCount(link::ClosedRange range, std::optional<float> step) {
    const double w = rangeWidth(range);
    if (!(w > 0)) return 0;
    if (step && *step > 0) return std::max(1, int(std::lround(w / double(*step))));
    return continuousTicks;
}

float DraftSlider::valueOfTick(int tick, link::ClosedRange range, std::optional<float> step) {
    const int ticks = tickCount(range, step);
    if (ticks == 0) return range.lowerBound;
    const double unit = (step && *step > 0) ? double(*step) : double(rangeWidth(range)) / ticks;
    const double v = double(range.lowerBound) + double(std::clamp(tick, 0, ticks)) * unit;
    // Rounding the tick count can carry the last tick past the end: 0 to 10 with step 4 has 3
    // ticks, and tick 3 would be 12 but yields 10.
    return std::clamp(float(v), range.lowerBound, range.upperBound);
}

int DraftSlider::tickOfValue(float value, link::ClosedRange range, std::optional<float> step) {
    const int ticks = tickCount(range, step);
    if (ticks == 0 || !std::isfinite(value)) return 0;
    const double unit = (step && *step > 0) ? double(*step) : double(rangeWidth(range)) / ticks;
    const long tick = std::lround((double(value) - double(range.lowerBound)) / unit);
    return int(std::clamp<long>(tick, 0, ticks));
}

DraftSlider::DraftSlider(Config config, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      current_(config.current),
      range_(config.range),
      step_(config.step),
      onSweep_(std::move(config.onSweep)),
      onSettle_(std::move(config.onSettle)),
      leadingText_(std::move(config.leading)),
      trailingText_(std::move(config.trailing)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(config.spacing);
    leading_ = plainLabel({}, Typography::caption(), this);
    slider_ = new QSlider(Qt::Horizontal, this);
    trailing_ = plainLabel({}, Typography::caption(), this);
    row->addWidget(leading_, 0, Qt::AlignVCenter);
    row->addWidget(slider_, 1, Qt::AlignVCenter);
    row->addWidget(trailing_, 0, Qt::AlignVCenter);

    slider_->setAccessibleName(config.accessibilityName);
    if (config.accessibilityIdentifier) slider_->setObjectName(*config.accessibilityIdentifier);
    QPalette tint = slider_->palette();
    tint.setColor(QPalette::Highlight, accentColor());
    slider_->setPalette(tint);

    connect(slider_, &QSlider::sliderPressed, this, [this] { editingChanged(true); });
    connect(slider_, &QSlider::sliderReleased, this, [this] { editingChanged(false); });
    connect(slider_, &QSlider::valueChanged, this,
            [this](int tick) { valueChanged(valueOfTick(tick, range_, step_)); });

    configureControl();
    refresh();
}

DraftSlider::~DraftSlider() = default;

float DraftSlider::threshold() const { return 0.005f * rangeWidth(range_); }

float DraftSlider::displayedValue() const {
    float v = editing_ ? draft_ : hold_.heldValue.value_or(current_);
    if (v < range_.lowerBound) v = range_.lowerBound;
    if (v > range_.upperBound) v = range_.upperBound;
    return v;
}

void DraftSlider::setCurrent(float current) {
    // An unchanged report leaves the hold and its timeout alone.
    if (current == current_) return;
    current_ = current;
    catchUpCheck();
    refresh();
}

void DraftSlider::setRange(link::ClosedRange range) {
    if (range == range_) return;
    range_ = range;
    configureControl();
    refresh();
}

void DraftSlider::valueChanged(float value) {
    draft_ = value;
    if (editing_) {
        if (onSweep_) onSweep_(draft_);
        refresh();
    } else {
        settle(draft_);
    }
}

void DraftSlider::editingChanged(bool began) {
    if (began) {
        // Read before the hold is cleared and editing_ is set, so a press without movement settles
        // on the value that was showing.
        draft_ = displayedValue();
        hold_.heldValue.reset();
        editing_ = true;
    } else {
        // editing_ is still true here, so the refresh inside settle leaves the knob alone; the one
        // below places it.
        settle(draft_);
        editing_ = false;
    }
    refresh();
}

void DraftSlider::settle(float value) {
    // Runs before the comparison, so a callback that updates current_ at once leaves nothing to
    // hold. For a range of 1 to 5 the threshold is 0.02: with current_ at 2, settling on 3 is
    // held, on 2.01 it is not.
    if (onSettle_) onSettle_(value);
    std::optional<float> held;
    if (!(std::fabs(current_ - value) <= threshold())) held = value;
    setHold({held, hold_.generation + 1});
    refresh();
}

void DraftSlider::setHold(SettleHold hold) {
    const bool generationChanged = hold.generation != hold_.generation;
    hold_ = hold;
    if (generationChanged) armHoldTimeout();
}

void DraftSlider::armHoldTimeout() {
    holdTimeout_.reset();
    if (!hold_.heldValue) return;
    const std::int64_t generation = hold_.generation;
    holdTimeout_ = scheduler_.schedule(holdDuration, [this, generation] {
        // Keeps a timeout from an earlier settle from ending a later hold. A hold cleared early
        // keeps its generation, and the reset then finds nothing to clear.
        if (hold_.generation == generation) {
            hold_.heldValue.reset();
            refresh();
        }
    });
}

void DraftSlider::catchUpCheck() {
    if (hold_.heldValue && std::fabs(current_ - *hold_.heldValue) <= threshold()) hold_.heldValue.reset();
}

void DraftSlider::configureControl() {
    // Shrinking the range can make QSlider change its value and emit valueChanged, which would
    // settle a value the user never chose.
    const QSignalBlocker blocker(slider_);
    const int ticks = tickCount(range_, step_);
    slider_->setRange(0, ticks);
    slider_->setSingleStep(1);
    slider_->setPageStep(std::max(1, ticks / 10));
}

void DraftSlider::refresh() {
    const float shown = displayedValue();
    if (!editing_) {
        const QSignalBlocker blocker(slider_);
        // Unblocked, this would re-enter valueChanged and settle again. During a drag the knob
        // stays under the user's hand and only the texts follow.
        slider_->setValue(tickOfValue(shown, range_, step_));
    }
    if (leadingText_) leading_->setText(leadingText_(shown));
    if (trailingText_) trailing_->setText(trailingText_(shown));
}

void DraftSlider::refreshTexts() { refresh(); }

}  // namespace orvane::app::ui
