#pragma once
// The content of the app's one window: on the left the main column (title, extension
// install and status, the live preview, the link settings, this computer's fingerprint
// and the link log), on the right the camera control panel. It shows the published
// state of the controller, the extension manager and the preview and forwards each
// user action to one of their operations; the only thing it owns is its extension
// manager. Each time the column is shown it asks for the extension's status and, unless
// discovery already runs, starts discovery.
//
// UI thread only.

#include "app/core/extension_manager.hpp"
#include "app/core/link_controller.hpp"
#include "app/core/output_rotation.hpp"
#include "app/core/stream_preview.hpp"
#include "app/ui/scheduler.hpp"
#include "link/geometry.hpp"
#include "link/link_path.hpp"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvane::app::ui {

class CameraControlView;
class PreviewPanel;

// The main column's height for the preview's aspect: 780 for 16:9, 854 for 4:3, 953
// for portrait and square pictures.
int columnHeight(double frameAspect);
// The note under the path picker.
QString pathNote(link::LinkPath path);
// "0°", "90°", "180°", "270°".
QString rotationText(OutputRotation rotation);
// The note under the rotate button: quarter turns swap width and height.
QString rotationNote(OutputRotation rotation);
// The proportions of the phone's own picture for the reticle: absent without frames;
// a × 1 upright and upside down, 1 × a turned a quarter (a: width over height of the
// turned frames shown).
std::optional<link::Size> reticleContentSize(bool hasFrames, double frameAspect, OutputRotation rotation);

class ContentView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnWidth = 460;
    static constexpr int sectionSpacing = 10;

    // manager: null makes the manager of the user's session.
    ContentView(LinkController& link, StreamPreview& preview, std::unique_ptr<ExtensionManager> manager,
                Scheduler& scheduler = QtScheduler::shared(), QWidget* parent = nullptr);
    ~ContentView() override;

    ExtensionManager& manager() const { return *manager_; }
    QWidget* column() const { return column_; }
    CameraControlView* controlPanel() const { return controlPanel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildExtensionSection();
    QWidget* buildLinkSection();
    QWidget* buildLinkWithBlock();
    QWidget* buildApprovalRow();
    QWidget* buildConnectOverBlock();
    QWidget* buildStreamFormatBlock();
    QWidget* buildRotateBlock();
    QWidget* buildThisMacRow();
    QWidget* buildLog();

    void refreshExtension();
    void refreshDiscovery();
    void refreshPeer();
    void refreshRoster();
    void refreshApproval();
    void refreshPath();
    void refreshStreamFormat();
    void refreshRotation();
    void refreshLog();
    void refreshHeight();

    LinkController& link_;
    StreamPreview& preview_;
    ExtensionManager* manager_;

    QWidget* column_ = nullptr;
    QWidget* extensionRow_ = nullptr;
    QLabel* extensionStatus_ = nullptr;
    PreviewPanel* previewPanel_ = nullptr;
    QWidget* peerBadge_ = nullptr;
    QLabel* peerName_ = nullptr;
    QPushButton* linkToggle_ = nullptr;
    QComboBox* linkWith_ = nullptr;
    std::vector<PeerSelection> linkWithChoices_;
    QWidget* rosterRows_ = nullptr;
    QWidget* approvalRow_ = nullptr;
    QLabel* approvalPrompt_ = nullptr;
    QButtonGroup* connectOver_ = nullptr;
    QLabel* pathNote_ = nullptr;
    QComboBox* resolution_ = nullptr;
    QComboBox* frameRate_ = nullptr;
    QPushButton* rotateStep_ = nullptr;
    QLabel* rotationNote_ = nullptr;
    QVBoxLayout* logLines_ = nullptr;
    CameraControlView* controlPanel_ = nullptr;
};

}  // namespace orvane::app::ui
