// Dialog units: the window's measures are given in units of its font, so
// they scale with the font and the screen's DPI. One horizontal unit is a
// quarter of the font's average character width, one vertical unit an
// eighth of its character height.
#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QSize>

class DialogUnits {
public:
    // Average character width: the width of the 52 ASCII letters / 52,
    // rounded to the nearest pixel; character height: the font's height.
    explicit DialogUnits(const QFontMetrics& metrics);
    DialogUnits(int averageCharWidth, int charHeight);

    int averageCharWidth() const { return m_charWidth; }
    int charHeight() const { return m_charHeight; }

    // Rounded to the nearest pixel, halves away from zero.
    int toPixelsX(int units) const;
    int toPixelsY(int units) const;
    QSize toPixels(QSize units) const;
    QRect toPixels(QRect units) const; // each edge converted, so neighbours still meet

private:
    int m_charWidth;
    int m_charHeight;
};
