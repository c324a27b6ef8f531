// The main window's way to the tutorial.
#include "ui/main/Main.h"
#include "ui/main/SettingsWriter.h"
#include "ui/main/TrayController.h"
#include "ui/tutorial/formTutorial.h"

void TForm1::ShowTutorial(bool manual) {
    // Asked for from the tray with every window hidden: the tutorial comes up over the main window.
    if (manual && !TTrayController::AnyFormVisible())
        FTray->RestoreFromTray();
    FSettingsWriter->SyncSettings();
    RunTutorial(this, manual);
}
