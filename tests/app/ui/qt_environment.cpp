// One QApplication for the whole test program, on the offscreen platform, with a
// private runtime directory and the window grabs' folder (build/shots) ready.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <cstdlib>
#include <memory>

namespace {

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!getenv("XDG_RUNTIME_DIR")) {
            char dir[] = "/tmp/orvane-ui-test-XXXXXX";
            if (mkdtemp(dir)) setenv("XDG_RUNTIME_DIR", dir, 1);
        }
        static int argc = 1;
        static char name[] = "test_app_ui";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QDir().mkpath(QStringLiteral(ORVANE_BINARY_DIR "/shots"));
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
