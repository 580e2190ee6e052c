#pragma once
// The phone's subject-tracking rectangle over the preview, while the phone reports the
// subject acquired (solid, in the accent colour) or lost (dashed, white at 0.7
// opacity). The rectangle comes from normalized picture coordinates through the tap
// mapping, so it follows the output rotation and the aspect fit of the preview box.

#include "link/control_state.hpp"
#include "link/display_rotation.hpp"
#include "link/geometry.hpp"

#include <QColor>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <optional>

namespace orvane::app::ui {

struct ReticleShape {
    QRectF rect;  // in the view's coordinates
    bool acquired = false;
    // The subject's centre in normalized picture coordinates.
    link::Point center;
    bool operator==(const ReticleShape&) const = default;
};

// Nothing without a state or a content size, for an empty view, for phases off and
// searching, for bounds without width or height, or when the mapping yields nothing.
std::optional<ReticleShape> reticleRect(const std::optional<link::ControlState>& state,
                                        const std::optional<link::Size>& contentSize, QSizeF viewSize,
                                        link::DisplayRotation rotation);
// "Tracking subject" or "Subject lost".
QString reticleLabel(const ReticleShape& shape);
// The centre, "%.3f,%.3f".
QString reticleValue(const ReticleShape& shape);

class StreamReticle : public QWidget {
    Q_OBJECT

public:
    static constexpr double cornerRadius = 4;
    static constexpr double lineWidth = 1.5;
    static constexpr double lostOpacity = 0.7;

    explicit StreamReticle(QWidget* parent = nullptr);

    void setState(std::optional<link::ControlState> state);
    void setContentSize(std::optional<link::Size> contentSize);
    void setRotation(link::DisplayRotation rotation);
    void setAccent(QColor accent);

    // What is drawn now, if anything.
    std::optional<ReticleShape> shape() const;
    QColor strokeColor(const ReticleShape& shape) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void changed();

    std::optional<link::ControlState> state_;
    std::optional<link::Size> contentSize_;
    link::DisplayRotation rotation_ = link::DisplayRotation::none;
    QColor accent_;
};

}  // namespace orvane::app::ui
