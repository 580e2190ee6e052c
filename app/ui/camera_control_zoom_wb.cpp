// The lens chips and zoom slider, and the white-balance section, of the control panel.

#include "app/ui/camera_control_view.hpp"

#include "app/ui/style.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane::app::ui {

using link::ControlCommand;
using link::ControlState;

namespace {
// Passes the length explicitly because a string_view need not end in a null character.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
}  // namespace

void CameraControlView::refreshZoom(const ControlState& state) {
    zoomSection_->setVisible(state.zoomAvailableMask != 0);
    // With no zoom on offer the slider is deleted, but the hidden lens row and lensMask_ stay, so
    // the same mask coming back reuses the chips.
    if (state.zoomAvailableMask == 0) {
        removeSlider(QStringLiteral("zoomSlider"));
        return;
    }
    // The chips depend on the available mask alone, so they are rebuilt only when it changes.
    // Other reports just restyle them in the loop below, and a button being pressed survives the
    // report.
    if (!lensRow_ || lensMask_ != state.zoomAvailableMask) {
        delete lensRow_;
        // The chips were children of the deleted row, so these pointers are dead and must go
        // before the new ones are added.
        lensChips_.clear();
        lensRow_ = new QWidget(zoomSection_);
        lensRow_->setObjectName(QStringLiteral("lensRow"));
        auto* layout = new QHBoxLayout(lensRow_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* title = plainLabel(QStringLiteral("Lens"), Typography::withWeight(Typography::caption(), QFont::DemiBold),
                                 lensRow_);
        title->setFixedWidth(52);
        setTextColor(title, secondaryColor());
        layout->addWidget(title);
        for (const auto& chip : link::ZoomWire::chips(state.zoomAvailableMask)) {
            auto* button = new QPushButton(text(chip.label), lensRow_);
            button->setObjectName(QStringLiteral("lensChip.") + text(chip.label));
            button->setProperty("zoomFactor", double(chip.factor));
            button->setProperty("zoomBit", int(chip.bit));
            // The restyling loop casts graphicsEffect() without a check, so a chip must have this
            // effect from the start.
            button->setGraphicsEffect(new QGraphicsOpacityEffect(button));
            const float factor = chip.factor;
            // Chips jump at once: not throttled, and zoomSweep is left alone.
            connect(button, &QPushButton::clicked, this,
                    [this, factor] { link_.send(ControlCommand::setZoom(factor, true)); });
            layout->addWidget(button);
            lensChips_.push_back(button);
        }
        layout->addStretch(1);
        // Inserted at the top because the zoom slider may already be in this layout when the mask
        // changes; appending would put the chips below it.
        static_cast<QVBoxLayout*>(zoomSection_->layout())->insertWidget(0, lensRow_);
        lensMask_ = state.zoomAvailableMask;
    }
    for (QPushButton* chip : lensChips_) {
        const float factor = float(chip->property("zoomFactor").toDouble());
        const int bit = chip->property("zoomBit").toInt();
        // The bit is tested as a mask: with selectable 5 (binary 101), a chip whose bit is 2 gives
        // 0 and is disabled and dimmed, while one whose bit is 4 stays enabled.
        const bool selectable = (state.zoomSelectableMask & bit) != 0;
        chip->setEnabled(selectable);
        static_cast<QGraphicsOpacityEffect*>(chip->graphicsEffect())
            ->setOpacity(selectable ? 1.0 : disabledChipOpacity);
        // The tint follows the current zoom factor and not the enabled flag, so a dimmed chip can
        // still carry the accent colour.
        setTint(chip, link::ZoomWire::isActive(factor, state.currentZoomFactor) ? accentColor() : secondaryColor());
    }
    ensureSlider(zoomSlider, SendKind::zoom, zoomSection_);
}

// Leaves the sliders out, since they need a reported state. refreshWhiteBalance() appends them to
// this layout, which puts them under the presets.
QWidget* CameraControlView::buildWhiteBalanceSection() {
    whiteBalance_ = new QWidget(sections_);
    whiteBalance_->setObjectName(QStringLiteral("whiteBalance"));
    auto* layout = new QVBoxLayout(whiteBalance_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->setAlignment(Qt::AlignLeft);

    auto* autoRow = new QHBoxLayout;
    autoRow->setSpacing(8);
    auto* title =
        plainLabel(QStringLiteral("WB"), Typography::withWeight(Typography::caption(), QFont::DemiBold), whiteBalance_);
    title->setFixedWidth(24);
    setTextColor(title, secondaryColor());
    wbAuto_ = new QPushButton(QStringLiteral("Auto"), whiteBalance_);
    wbAuto_->setObjectName(QStringLiteral("wbAuto"));
    connect(wbAuto_, &QPushButton::clicked, this, [this] { link_.send(ControlCommand::setWhiteBalanceAuto()); });
    autoRow->addWidget(title);
    autoRow->addWidget(wbAuto_);
    autoRow->addStretch(1);
    layout->addLayout(autoRow);

    auto* presets = new QHBoxLayout;
    presets->setSpacing(6);
    for (auto preset : link::allWhiteBalancePresets) {
        auto* button = new QPushButton(text(link::label(preset)), whiteBalance_);
        button->setObjectName(QStringLiteral("wbPreset.") + button->text());
        button->setFont(Typography::caption());
        // A preset hands Kelvin and tint to the controller in one call, so the pair is applied
        // together and not as two slider commands.
        connect(button, &QPushButton::clicked, this,
                [this, preset] { link_.setWhiteBalanceLocked(link::kelvin(preset), link::tint(preset)); });
        presets->addWidget(button);
    }
    presets->addStretch(1);
    layout->addLayout(presets);
    return whiteBalance_;
}

void CameraControlView::refreshWhiteBalance(const ControlState& state) {
    setTint(wbAuto_, state.wbMode == 0 ? accentColor() : secondaryColor());
    // On the first call Kelvin is created before Tint and so sits above it. Both rows stay in
    // automatic mode too; only the Auto button's tint depends on wbMode.
    ensureSlider(kelvinSlider, SendKind::command, whiteBalance_);
    ensureSlider(tintSlider, SendKind::command, whiteBalance_);
}

}  // namespace orvane::app::ui
