// Steps whose own parts come later: the update check. It keeps its call site;
// until its part arrives it does nothing.
#include "ui/main/Main.h"

void TForm1::StartAutomaticUpdateCheck(const QString& /*version*/) {}
