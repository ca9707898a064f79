// Program start: title, main window, About window, message loop.
#include <cstdio>
#include <cstdlib>

#include "app/about.h"
#include "app/dbutil_main.h"
#include "app/fonts.h"
#include "app/login_prompt.h"
#include "platform/ui/application.h"

namespace {

bool HasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0') return true;  // the user chose one
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "tablesmith: no display. Tablesmith is a windowed program and needs an X or "
                 "Wayland display (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                 "Start it from a desktop session, or under a virtual X server:\n"
                 "  xvfb-run -a tablesmith\n");
    return 1;
  }
  ui::Application app(argc, argv);
  app.SetTitle("Tablesmith - Database Utility");
  app.setFont(app::LoadWindowFont());
  app::InstallLoginPrompt();

  TDBUtilForm form;
  TFrmAbout about(&form);
  form.SetAboutWindow(&about);
  form.CenterOnScreen();
  form.show();
  // Ask for the focus: without a window manager nobody else gives it, and
  // the window prepares itself when it first receives it.
  form.activateWindow();
  return app.exec();
}
