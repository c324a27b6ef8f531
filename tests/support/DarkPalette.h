#pragma once

#include <QPalette>

// A dark palette as a desktop in a dark theme hands it to a Qt program with the Fusion style (the colours of
// the well-known Fusion dark scheme): light text on dark grey, a saturated blue selection.
inline QPalette DarkFusionPalette() {
    QPalette p;
    const QColor window(53, 53, 53);
    const QColor base(42, 42, 42);
    const QColor text(235, 235, 235);
    const QColor disabledText(127, 127, 127);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = g == QPalette::Disabled;
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::WindowText, disabled ? disabledText : text);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, QColor(66, 66, 66));
        p.setColor(g, QPalette::ToolTipBase, window);
        p.setColor(g, QPalette::ToolTipText, text);
        p.setColor(g, QPalette::PlaceholderText, disabledText);
        p.setColor(g, QPalette::Text, disabled ? disabledText : text);
        p.setColor(g, QPalette::Button, window);
        p.setColor(g, QPalette::ButtonText, disabled ? disabledText : text);
        p.setColor(g, QPalette::BrightText, Qt::red);
        p.setColor(g, QPalette::Light, QColor(90, 90, 90));
        p.setColor(g, QPalette::Midlight, QColor(75, 75, 75));
        p.setColor(g, QPalette::Mid, QColor(45, 45, 45));
        p.setColor(g, QPalette::Dark, QColor(35, 35, 35));
        p.setColor(g, QPalette::Shadow, QColor(20, 20, 20));
        p.setColor(g, QPalette::Highlight, disabled ? QColor(80, 80, 80) : QColor(42, 130, 218));
        p.setColor(g, QPalette::HighlightedText, disabled ? disabledText : QColor(Qt::white));
        p.setColor(g, QPalette::Link, QColor(42, 130, 218));
    }
    return p;
}
