/*
 * Pads every cell except the last of each row to its column's widest text plus two spaces. Rows
 * may differ in length, and no line gets trailing blanks.
 */
#include "cli/TextTable.h"

QString FormatTextTable(const QList<QStringList>& rows) {
    QList<qsizetype> widths;
    for (const QStringList& row : rows)
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (widths.size() <= c)
                widths << 0;
            widths[c] = std::max(widths[c], row.at(c).size());
        }
    QString out;
    for (const QStringList& row : rows) {
        for (qsizetype c = 0; c < row.size(); ++c)
            out += c + 1 < row.size() ? row.at(c).leftJustified(widths[c] + 2) : row.at(c);
        out += '\n';
    }
    return out;
}
