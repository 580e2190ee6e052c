/*
 * Builds the remote-control panel once, then keeps it in step with the phone by rereading the link
 * controller when control capability or control state changes. The constructor lays out fixed rows
 * and empty holders; rebuild() copies the controller's state into state_, shows or hides the
 * sections and has the refresh methods fill them, with slider rows made by ensureSlider(). Input
 * goes the other way: a click or slider move becomes a ControlCommand sent over the link, and the
 * record button changes its look once a new state comes back.
 */
#include "app/ui/camera_control_view.hpp"

#include "app/ui/style.hpp"
#include "link/control_display.hpp"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace orvane::app::ui {

using link::ControlCommand;
using link::ControlState;

// ---- Record face ----

RecordFace::RecordFace(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setFixedSize(44, 44);
    // The face covers the record button as its child; with this attribute mouse events go straight
    // to the button beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    animation_->setDuration(200);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
}

void RecordFace::setAnimationDuration(int milliseconds) { animation_->setDuration(milliseconds); }

// Animates from wherever the face is now, so a reversal midway does not jump. If recording stops
// at progress_ 0.4, the face runs from 0.4 down to 0. A repeated report of the same flag leaves a
// running animation alone.
void RecordFace::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    const double target = recording ? 1.0 : 0.0;
    animation_->stop();
    // With no duration the target is taken over at once, so faceSize() and faceRadius() are final
    // when this returns.
    if (animation_->duration() <= 0) {
        progress_ = target;
        update();
        return;
    }
    animation_->setStartValue(progress_);
    animation_->setEndValue(target);
    animation_->start();
}

// Linear blend: progress_ 0 gives a side of 32, 0.5 gives 25 and 1 gives 18.
double RecordFace::faceSize() const { return 32 + (18 - 32) * progress_; }
double RecordFace::faceRadius() const { return 17 + (4 - 17) * progress_; }

void RecordFace::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    painter.setPen(QPen(secondaryColor(), 3));
    painter.setBrush(Qt::NoBrush);
    // The 3-wide pen straddles the outline, so a radius of 20.5 puts the ring's outer edge at 22,
    // half the widget's width.
    painter.drawEllipse(centre, 22 - 1.5, 22 - 1.5);
    const double s = faceSize();
    // Capping the radius at half the side makes the dot a true circle: at progress 0 it is min(17,
    // 16) = 16. Past progress 1/6 the blended radius is the smaller one and the corners begin to
    // square off.
    const double r = std::min(faceRadius(), s / 2);
    QPainterPath face;
    face.addRoundedRect(QRectF(centre.x() - s / 2, centre.y() - s / 2, s, s), r, r);
    painter.fillPath(face, recordingColor());
}

// ---- Panel ----

CameraControlView::CameraControlView(LinkController& link, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), link_(link), scheduler_(scheduler) {
    setObjectName(QStringLiteral("cameraControl"));
    setFixedWidth(panelWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(panelSpacing);
    layout->addWidget(plainLabel(QStringLiteral("Camera Control"), Typography::headline(), this));
    unavailable_ = plainLabel(QStringLiteral("Camera controls unavailable — link an iPhone running a Orvane build that "
                                             "supports remote control."),
                              Typography::callout(), this);
    unavailable_->setObjectName(QStringLiteral("controlsUnavailable"));
    unavailable_->setWordWrap(true);
    setTextColor(unavailable_, secondaryColor());
    layout->addWidget(unavailable_);

    sections_ = new QWidget(this);
    auto* rows = new QVBoxLayout(sections_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(panelSpacing);
    rows->addWidget(buildCaptureRow());
    rows->addWidget(divider(Qt::Horizontal, sections_));
    rows->addWidget(buildExposureSection());
    // This holder and the two after it start empty and are filled by the refresh methods. Adding
    // them here fixes their order on screen, whichever is filled first.
    exposureSliders_ = new QWidget(sections_);
    auto* sliderRows = new QVBoxLayout(exposureSliders_);
    sliderRows->setContentsMargins(0, 0, 0, 0);
    sliderRows->setSpacing(panelSpacing);
    rows->addWidget(exposureSliders_);
    apertureGroup_ = new QWidget(sections_);
    apertureGroup_->setObjectName(QStringLiteral("apertureGroup"));
    auto* aperture = new QVBoxLayout(apertureGroup_);
    aperture->setContentsMargins(0, 0, 0, 0);
    aperture->setSpacing(6);
    rows->addWidget(apertureGroup_);
    zoomSection_ = new QWidget(sections_);
    zoomSection_->setObjectName(QStringLiteral("zoomSection"));
    auto* zoom = new QVBoxLayout(zoomSection_);
    zoom->setContentsMargins(0, 0, 0, 0);
    zoom->setSpacing(panelSpacing);
    rows->addWidget(zoomSection_);
    rows->addWidget(divider(Qt::Horizontal, sections_));
    rows->addWidget(buildWhiteBalanceSection());
    layout->addWidget(sections_);
    layout->addStretch(1);

    connect(&link_, &LinkController::isControlCapableChanged, this, &CameraControlView::rebuild);
    connect(&link_, &LinkController::controlStateChanged, this, &CameraControlView::rebuild);
    connect(&link_, &LinkController::recordStartedAtChanged, this, &CameraControlView::refreshElapsed);
    // Comes last because it touches widgets from the builders above. The signals report later
    // changes only, so a state the controller already has is picked up here.
    rebuild();
}

CameraControlView::~CameraControlView() = default;

void CameraControlView::setAnimationDuration(int milliseconds) { recordFace_->setAnimationDuration(milliseconds); }

DraftSlider* CameraControlView::slider(const QString& identifier) const {
    const auto it = sliders_.find(identifier);
    return it == sliders_.end() ? nullptr : it->second;
}

void CameraControlView::rebuild() {
    const bool available = link_.isControlCapable() && link_.controlState().has_value();
    // Assigned before showSections(), whose first tick reads it for the elapsed colour, and before
    // the refreshes, where ensureSlider() dereferences it.
    state_ = available ? link_.controlState() : std::nullopt;
    unavailable_->setVisible(!available);
    showSections(available);
    if (!available) return;
    const ControlState& state = *state_;
    refreshCapture(state);
    refreshExposureSection(state);
    refreshExposureSliders(state);
    refreshAperture(state);
    refreshZoom(state);
    refreshWhiteBalance(state);
}

void CameraControlView::showSections(bool shown) {
    // isHidden() reports the sections' own flag, whereas isVisible() is also false while the
    // window is off screen. With the latter, state reports arriving then would each look like a
    // first show and restart the tick.
    const bool wasShown = !sections_->isHidden();
    sections_->setVisible(shown);
    if (shown && !wasShown) {
        // The elapsed time's timeline starts with the row.
        elapsedTick_.reset();
        tickElapsed();
    }
    if (!shown) {
        elapsedTick_.reset();
        dropSliders();
    }
}

// Also runs when the state has gone, so that no slider stays behind whose callbacks would read an
// empty state_. lensChips_ points to children of lensRow_ and must be cleared with it; a null
// lensRow_ makes refreshZoom() build the chips anew.
void CameraControlView::dropSliders() {
    while (!sliders_.empty()) removeSlider(sliders_.begin()->first);
    exposureRows_.clear();
    delete autoReadout_;
    autoReadout_ = nullptr;
    autoReadoutValue_ = nullptr;
    lensMask_ = 0;
    lensChips_.clear();
    delete lensRow_;
    lensRow_ = nullptr;
}

// Needs a value in state_ and a layout on parent. New rows are appended, so the order of the first
// calls is the order on screen.
DraftSlider* CameraControlView::ensureSlider(SpecMaker make, SendKind kind, QWidget* parent) {
    const SliderSpec spec = make(*state_);
    if (DraftSlider* existing = slider(spec.identifier)) {
        existing->setRange(spec.range);
        existing->setCurrent(spec.current);
        // The texts are refreshed as well because valueText() comes from a spec built from the
        // state, which can change while the slider's value does not.
        existing->refreshTexts();
        return existing;
    }
    DraftSlider::Config config;
    config.current = spec.current;
    config.range = spec.range;
    config.step = spec.step;
    config.accessibilityName = spec.name;
    config.accessibilityIdentifier = spec.identifier;
    if (kind == SendKind::zoom) {
        config.onSweep = [this](float v) { zoomSweepSend(v); };
        config.onSettle = [this](float v) { zoomSettleSend(v); };
    } else {
        // The mapping of the current rebuild: Kelvin and Tint carry the other half from
        // the state the panel was last built with.
        auto mapping = [this, make](float v) { return make(*state_).command(v); };
        config.onSweep = [this, mapping](float v) { sweepSend(mapping, v); };
        config.onSettle = [this, mapping](float v) { settleSend(mapping, v); };
    }
    config.leading = [name = spec.name](float) { return name; };
    config.trailing = [this, make](float v) { return make(*state_).valueText(v); };
    config.spacing = 10;
    auto* row = new DraftSlider(std::move(config), scheduler_, parent);
    row->setObjectName(spec.identifier + QStringLiteral("Row"));
    row->leadingLabel()->setFont(Typography::withWeight(Typography::caption(), QFont::DemiBold));
    row->leadingLabel()->setFixedWidth(52);
    setTextColor(row->leadingLabel(), secondaryColor());
    row->trailingLabel()->setFont(Typography::monospaced(10));
    row->trailingLabel()->setFixedWidth(56);
    row->trailingLabel()->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    parent->layout()->addWidget(row);
    sliders_[spec.identifier] = row;
    return row;
}

void CameraControlView::removeSlider(const QString& identifier) {
    const auto it = sliders_.find(identifier);
    if (it == sliders_.end()) return;
    // Deleting the widget also takes it out of its layout; erasing the entry keeps slider() from
    // handing out a dead pointer.
    delete it->second;
    sliders_.erase(it);
}

void CameraControlView::sweepSend(const std::function<ControlCommand(float)>& mapping, float value) {
    const ControlCommand command = mapping(value);
    const auto now = link_.now();
    // offer() decides whether something goes out now; when it returns nothing, this sweep value is
    // not sent here.
    if (const auto passed = link_.sliderSweep().offer(command, now)) link_.send(*passed);
}

// Sends the final value without asking offer(), because a last sweep value held back there would
// leave the phone short of where the slider stopped.
void CameraControlView::settleSend(const std::function<ControlCommand(float)>& mapping, float value) {
    const ControlCommand command = mapping(value);
    link_.sliderSweep().stamp(command, link_.now());
    link_.send(command);
}

void CameraControlView::zoomSweepSend(float factor) {
    // Zoom has its own throttle, separate from the one the other sliders share. It takes the bare
    // factor, and the command is built only for what passes.
    const auto now = link_.now();
    if (const auto passed = link_.zoomSweep().offer(factor, now)) link_.send(ControlCommand::setZoom(*passed, false));
}

void CameraControlView::zoomSettleSend(float factor) {
    link_.zoomSweep().stamp(factor, link_.now());
    link_.send(ControlCommand::setZoom(factor, false));
}

// ---- Capture row ----

QWidget* CameraControlView::buildCaptureRow() {
    auto* widget = new QWidget(sections_);
    widget->setObjectName(QStringLiteral("captureRow"));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);

    auto* photo = new QPushButton(widget);
    photo->setObjectName(QStringLiteral("takePhoto"));
    photo->setToolTip(QStringLiteral("Take photo"));
    photo->setAccessibleName(QStringLiteral("Take photo"));
    photo->setIcon(QIcon(cameraSymbol(18, palette().color(QPalette::ButtonText))));
    photo->setIconSize(QSize(18, 18));
    photo->setFixedSize(38, 34);
    connect(photo, &QPushButton::clicked, this, [this] { link_.send(ControlCommand::capturePhoto()); });

    recordButton_ = new QPushButton(widget);
    recordButton_->setObjectName(QStringLiteral("recordButton"));
    recordButton_->setFlat(true);
    recordButton_->setFixedSize(44, 44);
    recordButton_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    recordFace_ = new RecordFace(recordButton_);
    connect(recordButton_, &QPushButton::clicked, this, [this] {
        // Asks for the opposite of the last reported state: if that was recording, false is sent.
        // The face is not touched here, so it shows what the phone reports and not what was
        // requested.
        if (state_) link_.send(ControlCommand::setRecording(!state_->isRecording));
    });

    elapsed_ = plainLabel(QStringLiteral("00:00"), Typography::monospaced(15, QFont::DemiBold), widget);
    elapsed_->setObjectName(QStringLiteral("elapsedTime"));

    layout->addWidget(photo, 0, Qt::AlignVCenter);
    layout->addWidget(recordButton_, 0, Qt::AlignVCenter);
    layout->addWidget(elapsed_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return widget;
}

void CameraControlView::refreshCapture(const ControlState& state) {
    const QString text = state.isRecording ? QStringLiteral("Stop recording") : QStringLiteral("Start recording");
    recordButton_->setToolTip(text);
    recordButton_->setAccessibleName(text);
    recordFace_->setRecording(state.isRecording);
    refreshElapsed();
}

// Each run schedules the next one. The text is worked out from the start time and the wall clock,
// not counted up, so a late tick cannot make the display drift.
void CameraControlView::tickElapsed() {
    refreshElapsed();
    elapsedTick_ = scheduler_.schedule(std::chrono::milliseconds(1000), [this] { tickElapsed(); });
}

void CameraControlView::refreshElapsed() {
    elapsed_->setText(
        QString::fromStdString(link::ControlDisplay::elapsedText(link_.recordStartedAt(), link_.wallNow())));
    // This can also run from recordStartedAtChanged while state_ is empty, which counts as not
    // recording.
    const bool recording = state_ && state_->isRecording;
    setTextColor(elapsed_, recording ? recordingColor() : secondaryColor());
}

}  // namespace orvane::app::ui
