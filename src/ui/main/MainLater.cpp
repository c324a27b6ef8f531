// Steps whose own parts come later: tray, autostart, Info tab, tutorial, update check, import and
// export. Each keeps its call sites; until its part arrives it does nothing beyond what is noted.
#include "ui/main/Main.h"

void TForm1::CreateTrayIcon() {
    FTrayIconVisible = false;
    FForceExit = false;
    FResumeStabilizing = false;
    FTrayRestoreFailures = 0;
}

void TForm1::DestroyTrayIcon() {}

// Without a tray icon hiding cannot succeed, so the window stays as it is.
void TForm1::HideToTray() {}

void TForm1::ExitApp() {
    FForceExit = true;
    close();
}

void TForm1::SyncAutostart() {}

void TForm1::InitInfoTab() {}

void TForm1::ShowTutorial(bool /*manual*/) {}

void TForm1::StartAutomaticUpdateCheck(const QString& /*version*/) {}

void TForm1::btnDrwImportClick() {}

void TForm1::btnDrwExportClick() {}
