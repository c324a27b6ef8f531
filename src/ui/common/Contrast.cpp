/*
 * Measures how far colours stand apart by the relative-luminance formula and picks text colours
 * that reach a wanted contrast; it also turns a drawing function into an icon. ContrastRatio is
 * built on RelativeLuminance, which makes each sRGB channel linear first. ReadableShade walks the
 * HSL lightness of the wanted colour, testing ContrastRatio at each step until the ratio is
 * reached or a limit is passed. PaintedIcon gives QIcon a TPaintedIconEngine, which scales the
 * unit-square drawing into the largest centred square of whatever rectangle or pixmap size is
 * asked for.
 */
#include "ui/common/Contrast.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <cmath>

namespace {

double channel(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// A vector drawing in a unit square, painted at the size asked for.
class TPaintedIconEngine : public QIconEngine {
public:
    TPaintedIconEngine(const QColor& colour, std::function<void(QPainter&, const QColor&)> draw)
        : FColour(colour), FDraw(std::move(draw)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor colour = FColour;
        if (mode == QIcon::Disabled)
            colour.setAlphaF(colour.alphaF() * 0.5);
        const int side = std::min(rect.width(), rect.height());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Centres the square in the rectangle. A 32x16 rectangle gives a side of 16 and shifts x
        // by 8, so the drawing fills the middle 16x16.
        painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
        painter->scale(side, side);
        FDraw(*painter, colour);
        painter->restore();
    }
    // Asked for in device pixels: drawn at that many, never scaled from a smaller picture.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return pixmap;
    }
    // The copy gets the same colour and drawing function, so a copied QIcon paints the same
    // picture.
    QIconEngine* clone() const override { return new TPaintedIconEngine(FColour, FDraw); }

private:
    QColor FColour;
    std::function<void(QPainter&, const QColor&)> FDraw;
};

} // namespace

double RelativeLuminance(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = RelativeLuminance(a);
    const double lb = RelativeLuminance(b);
    // Order of the arguments does not matter. Black (0) against white (1) gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Composite(const QColor& over, const QColor& under) {
    const double a = over.alphaF();
    auto mix = [a](double top, double bottom) { return top * a + bottom * (1 - a); };
    // The result is opaque: the alpha of under is ignored.
    return QColor::fromRgbF(float(mix(over.redF(), under.redF())), float(mix(over.greenF(), under.greenF())),
                            float(mix(over.blueF(), under.blueF())));
}

QColor ReadableShade(const QColor& wanted, const QColor& background, double ratio) {
    if (ContrastRatio(wanted, background) >= ratio)
        return wanted;
    // Lightness moves away from the background's, in small steps, until the contrast is there.
    const QColor hsl = wanted.toHsl();
    // Backgrounds with a luminance above 0.18 count as light, so the lightness is walked down; on
    // others it is walked up.
    const bool darker = RelativeLuminance(background) > 0.18;
    constexpr double kStep = 0.005;
    // Below or above these the colour reads as black or white, its meaning lost.
    constexpr double kDarkest = 0.2;
    constexpr double kLightest = 0.85;
    // Starts at the wanted colour's own lightness, so the first shade that passes is the nearest.
    // From 0.6 on a light background it tries about 80 steps down to 0.2. A lightness already past
    // the limit skips the loop.
    for (double l = hsl.lightnessF(); darker ? l >= kDarkest : l <= kLightest; l += darker ? -kStep : kStep) {
        const QColor shade = QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), float(l)).toRgb();
        if (ContrastRatio(shade, background) >= ratio)
            return shade;
    }
    // An invalid colour: callers must check isValid before using it.
    return QColor();
}

QColor BlackOrWhiteOn(const QColor& background) {
    // On a tie, black is chosen.
    return ContrastRatio(Qt::black, background) >= ContrastRatio(Qt::white, background) ? QColor(Qt::black)
                                                                                        : QColor(Qt::white);
}

QIcon PaintedIcon(const QColor& colour, std::function<void(QPainter&, const QColor&)> draw) {
    return QIcon(new TPaintedIconEngine(colour, std::move(draw)));
}
