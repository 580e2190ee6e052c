// OrvaneCam: the desktop app. Reads nothing from the command line or the environment
// of its own (Qt still honours its platform variables); returns 0 when the window closes.

#include "app/core/app_services.hpp"
#include "app/ui/orvane_cam_app.hpp"

#include <QApplication>

int main(int, char**) {
    int argc = 1;
    char name[] = "OrvaneCam";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    orvane::app::ui::OrvaneCamApp app(orvane::app::productionServices());
    app.show();
    application.exec();
    return 0;
}
