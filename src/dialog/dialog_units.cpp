/*
 * Converts dialog units to pixels by multiplying with the font's width or height and dividing by 4
 * or 8.
 */
#include "dialog/dialog_units.h"

#include <QString>

namespace {

// units * base / divisor, rounded half away from zero.
int scaleRounded(int units, int base, int divisor)
{
    // Widened so the product cannot overflow an int. Division truncates toward zero, so a negative
    // product is negated first: 2 units at base 5 over 4 give (10 + 2) / 4 = 3, and -2 give -3.
    const long long product = static_cast<long long>(units) * base;
    const long long half = divisor / 2;
    return static_cast<int>(product >= 0 ? (product + half) / divisor : -((-product + half) / divisor));
}

} // namespace

DialogUnits::DialogUnits(const QFontMetrics& metrics)
    : DialogUnits(
          (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) + 26) / 52,
          metrics.height())
{}

DialogUnits::DialogUnits(int averageCharWidth, int charHeight)
    : m_charWidth(averageCharWidth > 0 ? averageCharWidth : 1), m_charHeight(charHeight > 0 ? charHeight : 1)
{}

int DialogUnits::toPixelsX(int units) const
{
    return scaleRounded(units, m_charWidth, 4);
}

int DialogUnits::toPixelsY(int units) const
{
    return scaleRounded(units, m_charHeight, 8);
}

QSize DialogUnits::toPixels(QSize units) const
{
    return {toPixelsX(units.width()), toPixelsY(units.height())};
}

QRect DialogUnits::toPixels(QRect units) const
{
    const int left = toPixelsX(units.x());
    const int top = toPixelsY(units.y());
    // With a character width of 5, x 1 and width 1 give edges 1 and 3, so 2 pixels; the width
    // converted alone would give 1.
    const int right = toPixelsX(units.x() + units.width());
    const int bottom = toPixelsY(units.y() + units.height());
    return {left, top, right - left, bottom - top};
}
