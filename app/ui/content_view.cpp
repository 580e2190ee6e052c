/*
 * Lays out the main view: a column with extension controls, preview, link settings and log, and
 * beside it the camera control panel. The builders create the widgets and wire user input to the
 * link controller or the extension manager; the refresh methods read those objects back and are
 * connected to their change signals. The constructor builds, then connects, then runs the
 * refreshes once for the initial values. Showing the view checks the extension status and starts
 * discovery, while refreshHeight() resizes the column when the preview's shape or the approval
 * prompt changes.
 */
#include "app/ui/content_view.hpp"

#include "app/ui/accessible_value.hpp"
#include "app/ui/camera_control_view.hpp"
#include "app/ui/stream_preview_view.hpp"
#include "app/ui/stream_reticle.hpp"
#include "app/ui/style.hpp"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvane::app::ui {

// The column is designed 780 high with a 16:9 preview, and another shape changes that by the
// difference in preview height. A preview 100 taller than the 16:9 one gives 880, so the room for
// the rest stays the same.
int columnHeight(double frameAspect) {
    return 780 + previewPanelSize(frameAspect).height() - previewPanelSize(16.0 / 9.0).height();
}

QString pathNote(link::LinkPath path) {
    switch (path) {
        case link::LinkPath::usb: return QStringLiteral("USB-C only — will not connect without the cable.");
        case link::LinkPath::wifi: return QStringLiteral("Wi-Fi only — unaffected by plugging or unplugging.");
        // Leaves the switch for the return below, which also gives a text for a value outside the
        // enumerators.
        case link::LinkPath::auto_: break;
    }
    return QStringLiteral("Prefers USB when plugged in, falls back to Wi-Fi.");
}

QString rotationText(OutputRotation rotation) { return QString::fromStdString(link::label(displayRotation(rotation))); }

QString rotationNote(OutputRotation rotation) {
    // Decided by whether the displayed rotation swaps the dimensions, the same test
    // reticleContentSize() uses, so the warning and the reticle's swapped sides switch together.
    if (link::swapsDimensions(displayRotation(rotation))) {
        return QStringLiteral(
            "A quarter turn also swaps the frame's width and height, so an app already using Orvane may need the "
            "camera re-selected.");
    }
    return QStringLiteral("Turns the picture on this Mac, the last step before the virtual camera.");
}

// Gives proportions, not pixels: a frame aspect of 2 becomes 2 by 1, or 1 by 2 when the displayed
// rotation swaps the dimensions. Without frames there is no size to give, and the empty result is
// passed on to the reticle.
std::optional<link::Size> reticleContentSize(bool hasFrames, double frameAspect, OutputRotation rotation) {
    if (!hasFrames) return std::nullopt;
    if (link::swapsDimensions(displayRotation(rotation))) return link::Size{1, frameAspect};
    return link::Size{frameAspect, 1};
}

// The preview box: the picture on black with rounded corners, the placeholder while
// no frames are shown, and the tracking reticle above both.
class PreviewPanel final : public QWidget {
public:
    PreviewPanel(StreamPreview& preview, QWidget* parent) : QWidget(parent), preview_(preview) {
        setObjectName(QStringLiteral("previewPanel"));
        // The three layers are plain children without a layout, so their geometry comes from
        // resizeEvent().
        view_ = new StreamPreviewView(&preview, this);
        placeholder_ = plainLabel({}, Typography::caption(), this);
        placeholder_->setObjectName(QStringLiteral("previewPlaceholder"));
        placeholder_->setAlignment(Qt::AlignCenter);
        // Secondary text as it reads on the black box.
        setTextColor(placeholder_, QColor(255, 255, 255, 140));
        reticle_ = new StreamReticle(this);
        reticle_->setAccent(accentColor());
    }

    // Takes everything the preview depends on in one call, so a caller need not know which value
    // changed. The name hides QWidget::update(), so a plain repaint of this panel must be
    // requested through the base class.
    void update(const std::optional<std::string>& peer, const std::optional<link::ControlState>& state,
                OutputRotation rotation) {
        const QSize size = previewPanelSize(preview_.frameAspect());
        setFixedSize(size);
        placeholder_->setText(peer ? QStringLiteral("Waiting for video…") : QStringLiteral("No iPhone linked"));
        placeholder_->setVisible(!preview_.hasFrames());
        reticle_->setState(state);
        reticle_->setRotation(displayRotation(rotation));
        reticle_->setContentSize(reticleContentSize(preview_.hasFrames(), preview_.frameAspect(), rotation));
    }

    StreamReticle* reticle() const { return reticle_; }

protected:
    void resizeEvent(QResizeEvent*) override {
        // The layers all cover the whole panel, and raising them in list order stacks them:
        // picture lowest, placeholder over it, reticle on top. Reordering the list changes what
        // covers what.
        for (QWidget* layer : {static_cast<QWidget*>(view_), static_cast<QWidget*>(placeholder_),
                               static_cast<QWidget*>(reticle_)}) {
            layer->setGeometry(rect());
            layer->raise();
        }
    }

private:
    StreamPreview& preview_;
    StreamPreviewView* view_;
    QLabel* placeholder_;
    StreamReticle* reticle_;
};

namespace {

// The log's backdrop: black at 6 % in a rounded rectangle (radius 6).
class LogBackdrop final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, QColor(0, 0, 0, 15));
    }
};

QLabel* note(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, Typography::caption2(), parent);
    // Wrapping makes a note's height depend on its width, which is one reason refreshHeight() asks
    // the layout for its height at a given width.
    label->setWordWrap(true);
    setTextColor(label, secondaryColor());
    return label;
}

// The layout is installed on widget, which then owns it. Zero margins replace the style's defaults
// so that nested blocks share the same edges.
QVBoxLayout* block(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The returned layout has no owner yet: the caller must pass it to setLayout() or addLayout(),
// which takes it over.
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

ContentView::ContentView(LinkController& link, StreamPreview& preview, std::unique_ptr<ExtensionManager> manager,
                         Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), link_(link), preview_(preview) {
    // A null manager is replaced by a default one. Ownership then moves from the unique_ptr to the
    // Qt parent; without release() the object would be deleted twice.
    if (!manager) manager = std::make_unique<ExtensionManager>();
    manager_ = manager.release();
    manager_->setParent(this);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->setAlignment(Qt::AlignTop);

    column_ = new QWidget(this);
    column_->setObjectName(QStringLiteral("mainColumn"));
    auto* columnLayout = new QVBoxLayout(column_);
    columnLayout->setContentsMargins(32, 32, 32, 32);
    columnLayout->setSpacing(20);
    columnLayout->setAlignment(Qt::AlignCenter);

    auto* title = plainLabel(QStringLiteral("Orvane Virtual Camera"),
                             Typography::withWeight(Typography::title2(), QFont::DemiBold), column_);
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = plainLabel(
        QStringLiteral("Streams the Orvane iPhone camera to the \"Orvane\" virtual camera — pick it in FaceTime / Zoom "
                       "/ OBS."),
        Typography::callout(), column_);
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setFixedWidth(380);
    setTextColor(subtitle, secondaryColor());
    columnLayout->addWidget(title, 0, Qt::AlignHCenter);
    columnLayout->addWidget(subtitle, 0, Qt::AlignHCenter);
    columnLayout->addWidget(buildExtensionSection(), 0, Qt::AlignHCenter);
    extensionStatus_ = plainLabel({}, Typography::footnote(), column_);
    extensionStatus_->setObjectName(QStringLiteral("extensionStatus"));
    extensionStatus_->setWordWrap(true);
    extensionStatus_->setAlignment(Qt::AlignCenter);
    extensionStatus_->setFixedWidth(380);
    extensionStatus_->setMinimumHeight(44);
    setTextColor(extensionStatus_, secondaryColor());
    columnLayout->addWidget(extensionStatus_, 0, Qt::AlignHCenter);
    columnLayout->addWidget(divider(Qt::Horizontal, column_));
    previewPanel_ = new PreviewPanel(preview_, column_);
    columnLayout->addWidget(previewPanel_, 0, Qt::AlignHCenter);
    columnLayout->addWidget(buildLinkSection(), 0, Qt::AlignHCenter);

    outer->addWidget(column_, 0, Qt::AlignTop);
    outer->addWidget(divider(Qt::Vertical, this));
    auto* panelHolder = new QWidget(this);
    auto* panelLayout = new QVBoxLayout(panelHolder);
    panelLayout->setContentsMargins(24, 24, 24, 24);
    controlPanel_ = new CameraControlView(link_, scheduler, panelHolder);
    panelLayout->addWidget(controlPanel_);
    outer->addWidget(panelHolder);

    // Connected once the widgets exist, because the slots use them unchecked. The slots reread the
    // current values and take nothing from the signal, so several signals can share one and a
    // repeat gives the same result.
    connect(manager_, &ExtensionManager::statusChanged, this, &ContentView::refreshExtension);
    connect(manager_, &ExtensionManager::isBusyChanged, this, &ContentView::refreshExtension);
    connect(&link_, &LinkController::isDiscoveringChanged, this, &ContentView::refreshDiscovery);
    connect(&link_, &LinkController::peerChanged, this, &ContentView::refreshPeer);
    connect(&link_, &LinkController::rosterChanged, this, &ContentView::refreshRoster);
    connect(&link_, &LinkController::pendingApprovalChanged, this, &ContentView::refreshApproval);
    connect(&link_, &LinkController::pathChanged, this, &ContentView::refreshPath);
    connect(&link_, &LinkController::resolutionChanged, this, &ContentView::refreshStreamFormat);
    connect(&link_, &LinkController::frameRateChanged, this, &ContentView::refreshStreamFormat);
    connect(&link_, &LinkController::outputRotationChanged, this, &ContentView::refreshRotation);
    connect(&link_, &LinkController::linesChanged, this, &ContentView::refreshLog);
    // The control state feeds the preview's reticle, so it goes through refreshPeer() even though
    // the peer is the same.
    connect(&link_, &LinkController::controlStateChanged, this, &ContentView::refreshPeer);
    connect(&preview_, &StreamPreview::hasFramesChanged, this, &ContentView::refreshPeer);
    connect(&preview_, &StreamPreview::frameAspectChanged, this, [this] {
        // The preview takes its new size first, because refreshHeight() measures the column around
        // it.
        refreshPeer();
        refreshHeight();
    });

    // Signals report changes only, so the values the controller and manager already hold are read
    // once here.
    refreshExtension();
    refreshDiscovery();
    refreshPeer();
    refreshRoster();
    refreshApproval();
    refreshPath();
    refreshStreamFormat();
    refreshRotation();
    refreshLog();
}

ContentView::~ContentView() = default;

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Ignoring them keeps a restore from starting discovery again after the user stopped
    // it.
    if (event->spontaneous()) return;
    // Polished widgets may be taller than before the first show.
    refreshHeight();
    // The column's start task, after the show has returned; it dies with the view and
    // does nothing once the column was hidden again before it ran.
    QTimer::singleShot(0, this, [this] {
        if (!isVisible()) return;
        manager_->checkStatus();
        // The test avoids a second start() while discovery runs. A stopped discovery is started
        // again when the program hides and shows the view.
        if (!link_.isDiscovering()) link_.start();
    });
}

QWidget* ContentView::buildExtensionSection() {
    // Both buttons share one row widget so that refreshExtension() can disable them together while
    // the manager is busy.
    extensionRow_ = new QWidget(column_);
    auto* layout = row(12);
    extensionRow_->setLayout(layout);
    auto* install = new QPushButton(QStringLiteral("Install"), extensionRow_);
    install->setObjectName(QStringLiteral("extensionInstall"));
    install->setDefault(true);
    auto* uninstall = new QPushButton(QStringLiteral("Uninstall"), extensionRow_);
    uninstall->setObjectName(QStringLiteral("extensionUninstall"));
    layout->addWidget(install);
    layout->addWidget(uninstall);
    connect(install, &QPushButton::clicked, this, [this] { manager_->activate(); });
    connect(uninstall, &QPushButton::clicked, this, [this] { manager_->deactivate(); });
    return extensionRow_;
}

QWidget* ContentView::buildLinkSection() {
    auto* section = new QWidget(column_);
    section->setObjectName(QStringLiteral("linkSection"));
    section->setFixedWidth(396);
    auto* layout = block(section, sectionSpacing);

    auto* header = row(8);
    header->addWidget(plainLabel(QStringLiteral("iPhone Link"), Typography::headline(), section));
    peerBadge_ = new QWidget(section);
    peerBadge_->setObjectName(QStringLiteral("peerBadge"));
    auto* badge = row(4);
    peerBadge_->setLayout(badge);
    const QColor green = QColor::fromRgb(40, 160, 64);
    auto* check = new QLabel(peerBadge_);
    check->setPixmap(checkmarkCircleSymbol(11, green));
    peerName_ = plainLabel({}, Typography::caption(), peerBadge_);
    peerName_->setObjectName(QStringLiteral("peerName"));
    setTextColor(peerName_, green);
    badge->addWidget(check);
    badge->addWidget(peerName_);
    header->addWidget(peerBadge_);
    header->addStretch(1);
    linkToggle_ = new QPushButton(section);
    linkToggle_->setObjectName(QStringLiteral("linkToggle"));
    linkToggle_->setDefault(true);
    // Asks the controller at the moment of the click and does not go by the button's text. The
    // text is left to refreshDiscovery(), which runs when the controller reports the change.
    connect(linkToggle_, &QPushButton::clicked, this, [this] {
        if (link_.isDiscovering()) {
            link_.stop();
        } else {
            link_.start();
        }
    });
    header->addWidget(linkToggle_);
    layout->addLayout(header);

    layout->addWidget(buildLinkWithBlock());
    layout->addWidget(buildApprovalRow());
    layout->addWidget(buildConnectOverBlock());
    layout->addWidget(buildStreamFormatBlock());
    layout->addWidget(buildRotateBlock());
    layout->addWidget(buildThisMacRow());
    // The log is the only part with a stretch factor, so it takes up spare height when the column
    // is taller than its content needs.
    layout->addWidget(buildLog(), 1);
    return section;
}

QWidget* ContentView::buildLinkWithBlock() {
    auto* widget = new QWidget(column_);
    auto* layout = block(widget, 4);
    auto* picker = row(6);
    picker->addWidget(plainLabel(QStringLiteral("Link with"), Typography::body(), widget));
    linkWith_ = new QComboBox(widget);
    linkWith_->setObjectName(QStringLiteral("linkWith"));
    linkWith_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->addWidget(linkWith_);
    picker->addStretch(1);
    layout->addLayout(picker);
    // activated is emitted for the user's choices only, so filling the list in refreshRoster()
    // selects no device. Index i stands for linkWithChoices_[i], and an index without a
    // counterpart is ignored.
    connect(linkWith_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && std::size_t(index) < linkWithChoices_.size()) link_.select(linkWithChoices_[index]);
    });
    rosterRows_ = new QWidget(widget);
    rosterRows_->setObjectName(QStringLiteral("rosterRows"));
    block(rosterRows_, 4);
    layout->addWidget(rosterRows_);
    layout->addWidget(
        note(QStringLiteral("Picks which device this Mac calls. The phone still decides who may connect."), widget));
    return widget;
}

// Built once and shown by refreshApproval() while a request is pending. The buttons do not hide
// the row themselves; that happens when the controller reports that the pending request has
// changed.
QWidget* ContentView::buildApprovalRow() {
    approvalRow_ = new QWidget(column_);
    approvalRow_->setObjectName(QStringLiteral("approvalRow"));
    auto* layout = row(8);
    approvalRow_->setLayout(layout);
    approvalPrompt_ = plainLabel({}, Typography::caption(), approvalRow_);
    approvalPrompt_->setObjectName(QStringLiteral("approvalPrompt"));
    approvalPrompt_->setWordWrap(true);
    auto* approve = new QPushButton(QStringLiteral("Approve"), approvalRow_);
    approve->setObjectName(QStringLiteral("approvePeer"));
    approve->setDefault(true);
    auto* deny = new QPushButton(QStringLiteral("Deny"), approvalRow_);
    deny->setObjectName(QStringLiteral("denyPeer"));
    layout->addWidget(approvalPrompt_, 1);
    layout->addWidget(approve);
    layout->addWidget(deny);
    connect(approve, &QPushButton::clicked, this, [this] { link_.approvePending(); });
    connect(deny, &QPushButton::clicked, this, [this] { link_.denyPending(); });
    return approvalRow_;
}

QWidget* ContentView::buildConnectOverBlock() {
    auto* widget = new QWidget(column_);
    auto* layout = block(widget, 4);
    auto* segments = new QWidget(widget);
    segments->setObjectName(QStringLiteral("connectOver"));
    segments->setAccessibleName(QStringLiteral("Connect over"));
    auto* segmentRow = row(0);
    segments->setLayout(segmentRow);
    connectOver_ = new QButtonGroup(segments);
    connectOver_->setExclusive(true);
    for (std::size_t i = 0; i < link::allLinkPaths.size(); ++i) {
        const auto path = link::allLinkPaths[i];
        auto* button = new QToolButton(segments);
        button->setText(QString::fromUtf8(link::title(path).data(), qsizetype(link::title(path).size())));
        button->setCheckable(true);
        button->setObjectName(QStringLiteral("connectOver.") + QString::fromUtf8(link::rawValue(path).data()));
        // The button's id is its index in allLinkPaths, which lets the click handler and
        // refreshPath() convert between the two without a lookup table.
        connectOver_->addButton(button, int(i));
        segmentRow->addWidget(button);
    }
    connect(connectOver_, &QButtonGroup::idClicked, this, [this](int id) {
        link_.setPath(link::allLinkPaths[std::size_t(id)]);
        // Read back at once, so the checked segment and the note match the controller even if
        // setPath() leads to no change signal.
        refreshPath();
    });
    layout->addWidget(segments, 0, Qt::AlignLeft);
    pathNote_ = note({}, widget);
    pathNote_->setObjectName(QStringLiteral("pathNote"));
    layout->addWidget(pathNote_);
    return widget;
}

QWidget* ContentView::buildStreamFormatBlock() {
    auto* widget = new QWidget(column_);
    auto* layout = block(widget, 4);
    auto* pickers = row(8);
    resolution_ = new QComboBox(widget);
    resolution_->setObjectName(QStringLiteral("streamResolution"));
    resolution_->setAccessibleName(QStringLiteral("Resolution"));
    // Items go in by array order, so index n of the box stands for entry n of the array in the
    // handler below and in refreshStreamFormat().
    for (auto r : link::allStreamResolutions) {
        resolution_->addItem(QString::fromUtf8(link::title(r).data(), qsizetype(link::title(r).size())));
    }
    frameRate_ = new QComboBox(widget);
    frameRate_->setObjectName(QStringLiteral("streamFrameRate"));
    frameRate_->setAccessibleName(QStringLiteral("Frame rate"));
    for (auto f : link::allStreamFrameRates) frameRate_->addItem(QString::fromStdString(link::title(f)));
    pickers->addWidget(resolution_);
    pickers->addWidget(frameRate_);
    pickers->addStretch(1);
    layout->addLayout(pickers);
    connect(resolution_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && std::size_t(index) < link::allStreamResolutions.size()) {
            link_.setResolution(link::allStreamResolutions[std::size_t(index)]);
        }
        // Sets the box to the value the controller now holds, so it does not keep showing a choice
        // that was not taken over.
        refreshStreamFormat();
    });
    connect(frameRate_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && std::size_t(index) < link::allStreamFrameRates.size()) {
            link_.setFrameRate(link::allStreamFrameRates[std::size_t(index)]);
        }
        refreshStreamFormat();
    });
    layout->addWidget(note(QStringLiteral("Changing these restarts the stream. An app already using Orvane (Zoom, Meet) "
                                          "may need the camera re-selected."),
                           widget));
    return widget;
}

QWidget* ContentView::buildRotateBlock() {
    auto* widget = new QWidget(column_);
    auto* layout = block(widget, 4);
    auto* line = row(8);
    line->addWidget(plainLabel(QStringLiteral("Rotate output"), Typography::caption(), widget));
    rotateStep_ = new QPushButton(widget);
    setAccessibleValue(rotateStep_, {});
    rotateStep_->setObjectName(QStringLiteral("rotateStep"));
    rotateStep_->setToolTip(QStringLiteral("Turn 90° clockwise"));
    rotateStep_->setAccessibleName(QStringLiteral("Rotate output"));
    // The next step is worked out from the controller's rotation at the time of the click, not
    // from the button's text, which refreshRotation() updates afterwards.
    connect(rotateStep_, &QPushButton::clicked, this, [this] { link_.setOutputRotation(next(link_.outputRotation())); });
    line->addWidget(rotateStep_);
    line->addStretch(1);
    layout->addLayout(line);
    rotationNote_ = note({}, widget);
    rotationNote_->setObjectName(QStringLiteral("rotationNote"));
    layout->addWidget(rotationNote_);
    return widget;
}

QWidget* ContentView::buildThisMacRow() {
    auto* widget = new QWidget(column_);
    auto* layout = row(6);
    widget->setLayout(layout);
    auto* caption = plainLabel(QStringLiteral("This Mac:"), Typography::caption2(), widget);
    setTextColor(caption, secondaryColor());
    // Read once while the view is built; no refresh method updates it. Mouse selection lets the
    // user copy it.
    auto* fingerprint =
        plainLabel(QString::fromStdString(link_.fingerprint()), Typography::monospaced(10), widget);
    fingerprint->setObjectName(QStringLiteral("fingerprint"));
    fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(caption);
    layout->addWidget(fingerprint);
    layout->addStretch(1);
    return widget;
}

QWidget* ContentView::buildLog() {
    auto* backdrop = new LogBackdrop(column_);
    auto* margins = new QVBoxLayout(backdrop);
    margins->setContentsMargins(8, 8, 8, 8);
    auto* scroll = new QScrollArea(backdrop);
    scroll->setObjectName(QStringLiteral("linkLog"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setMinimumHeight(150);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    logLines_ = new QVBoxLayout(content);
    logLines_->setContentsMargins(0, 0, 0, 0);
    logLines_->setSpacing(2);
    logLines_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(content);
    // Needed a second time: QScrollArea::setWidget() switches auto-fill on for the widget it is
    // given, which would paint over the translucent backdrop.
    content->setAutoFillBackground(false);
    margins->addWidget(scroll);
    return backdrop;
}

void ContentView::refreshExtension() {
    extensionStatus_->setText(manager_->status());
    extensionRow_->setEnabled(!manager_->isBusy());
}

void ContentView::refreshDiscovery() {
    linkToggle_->setText(link_.isDiscovering() ? QStringLiteral("Stop") : QStringLiteral("Discover iPhone"));
}

// Common update for the preview: changes of peer, control state, frames, aspect and rotation end
// up here, and the panel gets the full set of values each time. Without a peer the badge is hidden
// and its name emptied.
void ContentView::refreshPeer() {
    const auto& peer = link_.peer();
    peerBadge_->setVisible(peer.has_value());
    peerName_->setText(peer ? peerText(*peer) : QString());
    previewPanel_->update(peer, link_.controlState(), link_.outputRotation());
}

void ContentView::refreshRoster() {
    const PeerRoster& roster = link_.roster();
    const auto rows = roster.rows();
    {
        // Clearing and refilling the box emits index changes for a half-built list. The blocker
        // mutes them and ends with this scope.
        const QSignalBlocker blocker(linkWith_);
        linkWith_->clear();
        linkWithChoices_.clear();
        linkWith_->addItem(QStringLiteral("Any device"));
        // Items and choices are appended in pairs to keep their indexes equal. With rows A and B
        // the choices are any device, A and B, so a roster selection of B sets index 2.
        linkWithChoices_.push_back(PeerSelection::anyDevice());
        for (const auto& r : rows) {
            linkWith_->addItem(peerText(r.name));
            linkWithChoices_.push_back(PeerSelection::named(r.name));
        }
        for (std::size_t i = 0; i < linkWithChoices_.size(); ++i) {
            if (linkWithChoices_[i] == roster.selection) linkWith_->setCurrentIndex(int(i));
        }
    }
    auto* layout = rosterRows_->layout();
    // takeAt() hands over the layout item but not its widget, so both are deleted here. Deleting
    // at once, and not later, keeps old rows from showing beside the new ones.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (item->widget()) delete item->widget();
        delete item;
    }
    for (const auto& r : rows) {
        auto* line = new QWidget(rosterRows_);
        line->setObjectName(QStringLiteral("rosterRow"));
        auto* lineLayout = row(6);
        line->setLayout(lineLayout);
        auto* name = plainLabel(peerText(r.name), Typography::caption2(), line);
        name->setObjectName(QStringLiteral("rosterName"));
        lineLayout->addWidget(name, 0, Qt::AlignBaseline);
        // A device without a fingerprint gets no label for it; the stretch still pushes the status
        // to the right edge.
        if (r.fingerprint) {
            auto* fingerprint = plainLabel(peerText(*r.fingerprint), Typography::monospaced(10), line);
            fingerprint->setObjectName(QStringLiteral("rosterFingerprint"));
            setTextColor(fingerprint, secondaryColor());
            lineLayout->addWidget(fingerprint, 0, Qt::AlignBaseline);
        }
        lineLayout->addStretch(1);
        auto* status = plainLabel(peerText(r.statusText()), Typography::caption2(), line);
        status->setObjectName(QStringLiteral("rosterStatus"));
        setTextColor(status, secondaryColor());
        lineLayout->addWidget(status, 0, Qt::AlignBaseline);
        layout->addWidget(line);
    }
    // A visible but empty holder would still cost the block's spacing, so it is hidden when the
    // roster has no rows.
    rosterRows_->setVisible(!rows.empty());
}

// Runs when a request appears and when it goes. The hidden prompt keeps its old text, and the
// height is worked out again either way because the row's visibility changes what the column
// needs.
void ContentView::refreshApproval() {
    const auto& pending = link_.pendingApproval();
    approvalRow_->setVisible(pending.has_value());
    if (pending) {
        approvalPrompt_->setText(QStringLiteral("Approve \"") + peerText(pending->name) + QStringLiteral("\" [") +
                                 QString::fromStdString(pending->fingerprint) + QStringLiteral("]?"));
    }
    refreshHeight();
}

void ContentView::refreshPath() {
    const auto path = link_.path();
    for (std::size_t i = 0; i < link::allLinkPaths.size(); ++i) {
        if (link::allLinkPaths[i] == path) {
            // The group is exclusive, so checking one button unchecks the previous one. Its
            // signals are muted because the change comes from the controller and not from a click.
            const QSignalBlocker blocker(connectOver_);
            connectOver_->button(int(i))->setChecked(true);
        }
    }
    pathNote_->setText(pathNote(path));
}

void ContentView::refreshStreamFormat() {
    // Both boxes stay muted until the method returns, since these index changes mirror the
    // controller. A value not found in its array leaves that box's index as it was.
    const QSignalBlocker a(resolution_), b(frameRate_);
    for (std::size_t i = 0; i < link::allStreamResolutions.size(); ++i) {
        if (link::allStreamResolutions[i] == link_.resolution()) resolution_->setCurrentIndex(int(i));
    }
    for (std::size_t i = 0; i < link::allStreamFrameRates.size(); ++i) {
        if (link::allStreamFrameRates[i] == link_.frameRate()) frameRate_->setCurrentIndex(int(i));
    }
}

void ContentView::refreshRotation() {
    const auto rotation = link_.outputRotation();
    rotateStep_->setText(rotationText(rotation));
    // The accessible name stays "Rotate output" and takes the place of the button's text for a
    // screen reader, so the rotation is given as the accessible value too.
    setAccessibleValue(rotateStep_, rotationText(rotation));
    rotationNote_->setText(rotationNote(rotation));
    // The preview passes the rotation on to its reticle, so it has to be updated along with the
    // text.
    refreshPeer();
}

// Matches the number of labels to the number of lines, then rewrites the texts. Labels are reused
// by position: with 5 labels and 3 lines the last two are deleted and the first three stay. An
// empty log removes them all.
void ContentView::refreshLog() {
    const auto& lines = link_.lines();
    while (logLines_->count() > int(lines.size())) {
        QLayoutItem* item = logLines_->takeAt(logLines_->count() - 1);
        delete item->widget();
        delete item;
    }
    while (logLines_->count() < int(lines.size())) {
        // parentWidget() is the scroll area's content widget, on which buildLog() installed this
        // layout.
        auto* label = plainLabel({}, Typography::monospaced(11), logLines_->parentWidget());
        label->setObjectName(QStringLiteral("logLine"));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        logLines_->addWidget(label);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The cast relies on this layout holding nothing but the labels added above; a spacer or
        // another kind of widget would break it.
        auto* label = static_cast<QLabel*>(logLines_->itemAt(int(i))->widget());
        label->setText(QString::fromUtf8(lines[i].data(), qsizetype(lines[i].size())));
    }
}

// Fixes the column at the larger of the designed height and what the content needs: 780 designed
// and 830 needed gives 830, while 700 needed still gives 780. Call it after the widgets that
// changed were updated, since it measures them as they are.
void ContentView::refreshHeight() {
    int height = columnHeight(preview_.frameAspect());
    // The designed height does not include the approval prompt, so its row and one section gap are
    // added while a request is pending.
    if (link_.pendingApproval()) height += approvalRow_->sizeHint().height() + sectionSpacing;
    // With this toolkit's fonts and controls the column's content needs more than the
    // designed height; the column grows to what it needs rather than cutting off the
    // log and the notes, so the designed steps between preview aspects still hold.
    // Pending layout requests first, so the sections' cached heights are current.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QLayout* layout = column_->layout();
    // Drops the sizes the column's layout has cached, so the measurement below reflects its
    // current children.
    layout->invalidate();
    // Wrapped labels need more height the narrower they are, so the height is asked for at the
    // column's fixed width. The plain size hint is used if nothing in the layout depends on width
    // that way.
    const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(columnWidth)
                                                   : layout->totalSizeHint().height();
    column_->setFixedSize(columnWidth, std::max(height, needed));
}

}  // namespace orvane::app::ui
