#pragma once

#include <QColor>
#include <QIcon>
#include <functional>

// Text contrast as the web's accessibility guidelines measure it (level AA: 4.5 for normal text).
constexpr double kTextContrast = 4.5;

// The relative luminance of an opaque colour, 0 (black) to 1 (white).
double RelativeLuminance(const QColor& colour);
// (lighter + 0.05) / (darker + 0.05), from 1 to 21.
double ContrastRatio(const QColor& a, const QColor& b);
// over drawn with its alpha on top of an opaque under.
QColor Composite(const QColor& over, const QColor& under);
// The colour itself when it stands out enough from the background, otherwise the shade of its hue nearest to
// it that does (darker on a light background, lighter on a dark one). Invalid when only a shade so dark or so
// light that its hue is gone would do.
QColor ReadableShade(const QColor& wanted, const QColor& background, double ratio = kTextContrast);
// Black or white, whichever stands out more from the background.
QColor BlackOrWhiteOn(const QColor& background);

// An icon drawn from lines at whatever size and pixel density it is asked for, in one colour (half opaque
// when disabled): sharp at any scale. draw paints into a square of side 1.
QIcon PaintedIcon(const QColor& colour, std::function<void(QPainter&, const QColor&)> draw);
