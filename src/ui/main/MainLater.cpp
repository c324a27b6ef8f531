// Steps whose own parts come later: tutorial. Each keeps its
// call sites; until its part arrives it does nothing.
#include "ui/main/Main.h"

void TForm1::ShowTutorial(bool /*manual*/) {}
