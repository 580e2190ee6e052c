#pragma once
// The side panel that remote-controls the phone camera and mirrors its state: capture
// (photo, record, elapsed time), the exposure mode, locks and tracking, the exposure
// sliders the mode allows and the aperture, lens chips and zoom, white balance. It
// shows "Camera controls unavailable — …" until the phone is control-capable and has
// reported a state. Every action goes through the controller, which drops commands
// while the phone is not control-capable.
//
// The panel keeps one DraftSlider per identifier across state reports (a slider's
// hold must survive them) and deletes a slider only when its section goes away (a mode
// change, a zoom mask of 0, the phone no longer controllable).
//
// Sources: camera_control_view.cpp (layout, capture row, sends),
// camera_control_exposure.cpp (mode, locks, tracking, exposure sliders, aperture),
// camera_control_zoom_wb.cpp (lens chips, zoom, white balance). UI thread only.

#include "app/core/link_controller.hpp"
#include "app/ui/camera_control_sliders.hpp"
#include "app/ui/draft_slider.hpp"
#include "app/ui/scheduler.hpp"
#include "link/control_command.hpp"
#include "link/control_state.hpp"

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPushButton;
class QVariantAnimation;
class QVBoxLayout;

namespace orvane::app::ui {

// The record button's face: a ring with a record dot (32 × 32, radius 17) or, while
// recording, a stop square (18 × 18, radius 4), animated between them in 0.2 s.
class RecordFace final : public QWidget {
    Q_OBJECT

public:
    explicit RecordFace(QWidget* parent = nullptr);
    void setRecording(bool recording);
    void setAnimationDuration(int milliseconds);
    bool isRecording() const { return recording_; }
    double faceSize() const;
    double faceRadius() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool recording_ = false;
    double progress_ = 0;  // 0 the dot, 1 the square
    QVariantAnimation* animation_;
};

class CameraControlView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 320;
    static constexpr int panelSpacing = 14;
    static constexpr double disabledChipOpacity = 0.35;

    CameraControlView(LinkController& link, Scheduler& scheduler = QtScheduler::shared(), QWidget* parent = nullptr);
    ~CameraControlView() override;

    // The record face's animation (0 in tests).
    void setAnimationDuration(int milliseconds);

    // The slider with this identifier, if its row exists.
    DraftSlider* slider(const QString& identifier) const;
    RecordFace* recordFace() const { return recordFace_; }

    // The four send patterns of the sliders (through the controller's throttles).
    void sweepSend(const std::function<link::ControlCommand(float)>& mapping, float value);
    void settleSend(const std::function<link::ControlCommand(float)>& mapping, float value);
    void zoomSweepSend(float factor);
    void zoomSettleSend(float factor);

private:
    enum class SendKind { command, zoom };
    using SpecMaker = SliderSpec (*)(const link::ControlState&);

    void rebuild();
    void showSections(bool shown);
    void dropSliders();
    // Updates the slider row that make() describes for the current state, or makes it at the end
    // of the parent's layout.
    DraftSlider* ensureSlider(SpecMaker make, SendKind kind, QWidget* parent);
    void removeSlider(const QString& identifier);

    // camera_control_view.cpp
    QWidget* buildCaptureRow();
    void refreshCapture(const link::ControlState& state);
    void tickElapsed();
    void refreshElapsed();

    // camera_control_exposure.cpp
    QWidget* buildExposureSection();
    void refreshExposureSection(const link::ControlState& state);
    void refreshExposureSliders(const link::ControlState& state);
    void refreshAperture(const link::ControlState& state);
    QWidget* autoReadout(const QString& title, const QString& value, QWidget* parent);

    // camera_control_zoom_wb.cpp
    QWidget* buildWhiteBalanceSection();
    void refreshZoom(const link::ControlState& state);
    void refreshWhiteBalance(const link::ControlState& state);

    LinkController& link_;
    Scheduler& scheduler_;
    // The state of the current rebuild; every action that depends on it reads this.
    std::optional<link::ControlState> state_;
    std::map<QString, DraftSlider*> sliders_;

    QLabel* unavailable_ = nullptr;
    QWidget* sections_ = nullptr;
    // Capture.
    QPushButton* recordButton_ = nullptr;
    RecordFace* recordFace_ = nullptr;
    QLabel* elapsed_ = nullptr;
    Scheduler::Handle elapsedTick_;
    // Exposure.
    QButtonGroup* exposureMode_ = nullptr;
    QPushButton* afLock_ = nullptr;
    QPushButton* aeLock_ = nullptr;
    QWidget* trackingRow_ = nullptr;
    QLabel* trackingPhase_ = nullptr;
    QPushButton* trackingChip_ = nullptr;
    QWidget* exposureSliders_ = nullptr;
    std::vector<ExposureRow> exposureRows_;
    QWidget* autoReadout_ = nullptr;
    QLabel* autoReadoutValue_ = nullptr;
    QWidget* apertureGroup_ = nullptr;
    QWidget* apertureAutoRow_ = nullptr;
    QPushButton* apertureAuto_ = nullptr;
    // Zoom.
    QWidget* zoomSection_ = nullptr;
    QWidget* lensRow_ = nullptr;
    std::uint8_t lensMask_ = 0;
    std::vector<QPushButton*> lensChips_;
    // White balance.
    QWidget* whiteBalance_ = nullptr;
    QPushButton* wbAuto_ = nullptr;
};

}  // namespace orvane::app::ui
