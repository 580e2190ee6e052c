// The exposure controls of the control panel: the mode picker, the focus and exposure
// locks with the reset to automatic, the tracking row, the exposure sliders the mode
// allows with their read-outs, and the aperture group.

#include "app/ui/camera_control_view.hpp"

#include "app/ui/style.hpp"
#include "link/control_display.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvane::app::ui {

using link::ControlCommand;
using link::ControlState;

namespace {

// The accent colour is written into the style sheet when the button is made, so it stays as it was
// then.
QPushButton* lockToggle(const QString& title, const QString& identifier, QWidget* parent) {
    auto* toggle = new QPushButton(title, parent);
    toggle->setObjectName(identifier);
    toggle->setCheckable(true);
    const QColor accent = accentColor();
    toggle->setStyleSheet(QStringLiteral("QPushButton:checked { background-color: %1; color: white; }")
                              .arg(accent.name()));
    return toggle;
}

// Shows the phone's value, whatever the click did to the button.
void showReported(QAbstractButton* toggle, bool reported) {
    // setChecked would emit toggled, which the blocker silences. The lock handlers listen to
    // clicked, which setChecked does not emit.
    const QSignalBlocker blocker(toggle);
    toggle->setChecked(reported);
}

}  // namespace

// Creates the mode picker, lock row and tracking row once and connects them;
// refreshExposureSection fills in what they show. The section is a child of sections_, so Qt's
// parent ownership deletes it, and the member pointers set here are valid only as long as it
// lives.
QWidget* CameraControlView::buildExposureSection() {
    auto* section = new QWidget(sections_);
    section->setObjectName(QStringLiteral("exposureSection"));
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    // Mode picker: one segment per exposure mode, tagged with its raw value.
    auto* picker = new QWidget(section);
    picker->setObjectName(QStringLiteral("exposureMode"));
    picker->setAccessibleName(QStringLiteral("Mode"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    exposureMode_ = new QButtonGroup(picker);
    exposureMode_->setExclusive(true);
    for (auto mode : link::allExposureModes) {
        auto* segment = new QToolButton(picker);
        const auto label = link::label(mode);
        segment->setText(QString::fromUtf8(label.data(), qsizetype(label.size())));
        segment->setObjectName(QStringLiteral("exposureMode.") + segment->text());
        segment->setCheckable(true);
        segment->setMinimumWidth(40);
        // The raw mode value doubles as the button id. That lets the click handler turn the id
        // straight into the command's byte, and lets refreshExposureSection look up the segment by
        // the state's byte.
        exposureMode_->addButton(segment, link::rawValue(mode));
        segments->addWidget(segment);
    }
    segments->addStretch(1);
    // Qt has already checked the clicked segment when this runs. The refresh moves the selection
    // back to the mode in state_, so the picker shows the reported mode rather than the requested
    // one. Without a state there is nothing to go back to and the click's selection stays.
    connect(exposureMode_, &QButtonGroup::idClicked, this, [this](int id) {
        link_.send(ControlCommand::setExposureMode(std::uint8_t(id)));
        if (state_) refreshExposureSection(*state_);
    });
    layout->addWidget(picker);

    // Locks and the reset to automatic.
    auto* locks = new QWidget(section);
    locks->setObjectName(QStringLiteral("lockRow"));
    auto* lockRow = new QHBoxLayout(locks);
    lockRow->setContentsMargins(0, 0, 0, 0);
    lockRow->setSpacing(10);
    afLock_ = lockToggle(QStringLiteral("AF-L"), QStringLiteral("afLock"), locks);
    aeLock_ = lockToggle(QStringLiteral("AE-L"), QStringLiteral("aeLock"), locks);
    // The argument is the button's new checked state, so it is the lock the user asks for. The
    // button then returns to the reported lock: clicking an unlocked AF-L sends true, yet it stays
    // unchecked while state_ says unlocked.
    connect(afLock_, &QPushButton::clicked, this, [this](bool on) {
        link_.send(ControlCommand::setAFLock(on));
        if (state_) showReported(afLock_, state_->isAFLocked);
    });
    connect(aeLock_, &QPushButton::clicked, this, [this](bool on) {
        link_.send(ControlCommand::setAELock(on));
        if (state_) showReported(aeLock_, state_->isAELocked);
    });
    auto* reset = new QPushButton(QStringLiteral("AUTO"), locks);
    reset->setObjectName(QStringLiteral("autoReset"));
    reset->setToolTip(QStringLiteral("Return exposure, focus and white balance to automatic"));
    connect(reset, &QPushButton::clicked, this, [this] { link_.resetControls(); });
    lockRow->addWidget(afLock_);
    lockRow->addWidget(aeLock_);
    lockRow->addWidget(reset);
    lockRow->addStretch(1);
    layout->addWidget(locks);

    // Tracking.
    trackingRow_ = new QWidget(section);
    trackingRow_->setObjectName(QStringLiteral("trackingRow"));
    auto* tracking = new QHBoxLayout(trackingRow_);
    tracking->setContentsMargins(0, 0, 0, 0);
    tracking->setSpacing(10);
    trackingPhase_ = plainLabel({}, Typography::monospaced(10, QFont::DemiBold), trackingRow_);
    trackingPhase_->setObjectName(QStringLiteral("trackingPhase"));
    trackingChip_ = new QPushButton(trackingRow_);
    trackingChip_->setObjectName(QStringLiteral("trackingChip"));
    trackingChip_->setFont(Typography::caption());
    // Chooses between start and stop from the state at the time of the click, by the same
    // isTracking test that sets the chip's caption. Before the first state the chip does nothing.
    connect(trackingChip_, &QPushButton::clicked, this, [this] {
        if (!state_) return;
        if (isTracking(*state_)) {
            link_.cancelTracking();
        } else {
            link_.startTracking();
        }
    });
    tracking->addWidget(trackingPhase_);
    tracking->addWidget(trackingChip_);
    tracking->addStretch(1);
    layout->addWidget(trackingRow_);
    return section;
}

// Redraws the fixed controls from one state without sending anything. It also runs from the mode
// picker's click handler, so it has to work when called again with an unchanged state.
void CameraControlView::refreshExposureSection(const ControlState& state) {
    if (QAbstractButton* segment = exposureMode_->button(state.exposureMode)) {
        // Silences the group's own signals. The group is exclusive, so checking this segment
        // unchecks the previous one.
        const QSignalBlocker blocker(exposureMode_);
        segment->setChecked(true);
    } else {
        // A byte no mode has selects no segment.
        const QSignalBlocker blocker(exposureMode_);
        // An exclusive group ignores an attempt to uncheck its checked button. Without lifting
        // exclusivity here the old mode would stay selected; it is restored at once so later
        // clicks select a single segment again.
        exposureMode_->setExclusive(false);
        for (QAbstractButton* b : exposureMode_->buttons()) b->setChecked(false);
        exposureMode_->setExclusive(true);
    }
    showReported(afLock_, state.isAFLocked);
    showReported(aeLock_, state.isAELocked);

    trackingRow_->setVisible(state.trackingAvailable);
    trackingPhase_->setText(trackingStatusText(state.trackingPhase));
    setTextColor(trackingPhase_, isTracking(state) ? accentColor() : secondaryColor());
    trackingChip_->setText(isTracking(state) ? QStringLiteral("Stop tracking") : QStringLiteral("Track"));
}

// Builds the row that stands in for a slider when the phone chooses the value. Besides returning
// the row it points autoReadoutValue_ at the value label, which refreshExposureSliders then
// updates in place.
QWidget* CameraControlView::autoReadout(const QString& title, const QString& value, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("autoReadout"));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* name = plainLabel(title, Typography::caption(), widget);
    name->setFixedWidth(92);
    setTextColor(name, tertiaryColor());
    autoReadoutValue_ = plainLabel(value, Typography::monospaced(10), widget);
    autoReadoutValue_->setObjectName(QStringLiteral("autoReadoutValue"));
    autoReadoutValue_->setFixedWidth(56);
    autoReadoutValue_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(name);
    layout->addStretch(1);
    layout->addWidget(autoReadoutValue_);
    return widget;
}

// Brings the slider area in line with the mode's rows. exposureRows_ holds the rows laid out last
// time: while they are unchanged only contents are updated, otherwise unwanted rows go and the
// rest is laid out anew. Going from mode 1 to mode 3, for example, keeps the shutter slider,
// deletes the Auto ISO read-out and asks for an ISO slider.
void CameraControlView::refreshExposureSliders(const ControlState& state) {
    const auto rows = exposureRows(state.exposureMode);
    auto wants = [&rows](ExposureRow r) { return std::find(rows.begin(), rows.end(), r) != rows.end(); };
    if (rows != exposureRows_) {
        if (!wants(ExposureRow::shutterSlider)) removeSlider(QStringLiteral("shutterSlider"));
        if (!wants(ExposureRow::isoSlider)) removeSlider(QStringLiteral("isoSlider"));
        if (!wants(ExposureRow::evSlider)) removeSlider(QStringLiteral("evSlider"));
        // Deleted even when the new mode has a read-out too, because its title is set only at
        // creation: from mode 1 to mode 2, "Auto ISO" must give way to "Auto shutter". The value
        // label is a child and dies with the row, so both pointers are cleared.
        delete autoReadout_;
        autoReadout_ = nullptr;
        autoReadoutValue_ = nullptr;
    }
    std::vector<QWidget*> ordered;
    for (ExposureRow r : rows) {
        switch (r) {
            case ExposureRow::shutterSlider:
                ordered.push_back(ensureSlider(shutterSlider, SendKind::command, exposureSliders_));
                break;
            case ExposureRow::isoSlider:
                ordered.push_back(ensureSlider(isoSlider, SendKind::command, exposureSliders_));
                break;
            case ExposureRow::evSlider:
                ordered.push_back(ensureSlider(evSlider, SendKind::command, exposureSliders_));
                break;
            case ExposureRow::autoISO:
            case ExposureRow::autoShutter: {
                const bool iso = r == ExposureRow::autoISO;
                const QString value = QString::fromStdString(
                    iso ? link::ControlDisplay::isoText(state.currentISO)
                        : link::ControlDisplay::shutterText(state.currentShutterSeconds));
                if (!autoReadout_) {
                    autoReadout_ = autoReadout(iso ? QStringLiteral("Auto ISO") : QStringLiteral("Auto shutter"), value,
                                               exposureSliders_);
                }
                // Needed for a read-out kept from an earlier refresh; a new one already has this
                // text.
                autoReadoutValue_->setText(value);
                ordered.push_back(autoReadout_);
                break;
            }
        }
    }
    if (rows != exposureRows_) {
        // Deleting the layout items leaves their widgets alive, so kept sliders can be added again
        // in the mode's order.
        auto* layout = static_cast<QVBoxLayout*>(exposureSliders_->layout());
        while (QLayoutItem* item = layout->takeAt(0)) delete item;
        for (QWidget* w : ordered) layout->addWidget(w);
        // Stored last, since both comparisons above need the previous rows.
        exposureRows_ = rows;
    }
}

// Shows the aperture slider and its Auto row only for a camera with a variable aperture. Otherwise
// the slider is removed, so it is found absent and put in place again if such a camera returns,
// while the Auto row is kept hidden with its group.
void CameraControlView::refreshAperture(const ControlState& state) {
    apertureGroup_->setVisible(state.hasVariableAperture());
    if (!state.hasVariableAperture()) {
        removeSlider(QStringLiteral("apertureSlider"));
        return;
    }
    // Asked before ensureSlider runs, so it tells whether the slider was missing until now.
    const bool made = slider(QStringLiteral("apertureSlider")) == nullptr;
    ensureSlider(apertureSlider, SendKind::command, apertureGroup_);
    if (!apertureAutoRow_) {
        apertureAutoRow_ = new QWidget(apertureGroup_);
        auto* layout = new QHBoxLayout(apertureAutoRow_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        // Starts the button where the slider's track starts, after the name column.
        layout->addSpacing(52);
        apertureAuto_ = new QPushButton(QStringLiteral("Auto"), apertureAutoRow_);
        apertureAuto_->setObjectName(QStringLiteral("apertureAuto"));
        apertureAuto_->setFont(Typography::caption());
        connect(apertureAuto_, &QPushButton::clicked, this,
                [this] { link_.send(ControlCommand::setAperture(link::ApertureWire::Mode::automatic, 0)); });
        layout->addWidget(apertureAuto_);
        layout->addStretch(1);
    }
    if (made) {
        // The slider first, then the Auto row.
        auto* layout = apertureGroup_->layout();
        // Removing and adding the row puts it last. On the first pass it is not in the layout yet
        // and the removal does nothing.
        layout->removeWidget(apertureAutoRow_);
        layout->addWidget(apertureAutoRow_);
    }
    apertureAutoRow_->setVisible(showsApertureAuto(state.exposureMode));
    // The accent colour marks automatic as active; a held aperture turns the button to the
    // secondary colour.
    setTint(apertureAuto_, state.apertureIsHeld ? secondaryColor() : accentColor());
}

}  // namespace orvane::app::ui
