#pragma once

#include <QString>

// The short help the Info tab shows while "show log" is clear: CR LF lines, with the keyboard shortcuts.
QString GetHelpText();
