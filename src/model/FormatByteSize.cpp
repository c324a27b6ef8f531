/*
 * Turns a byte count into readable text, scaled to the largest fitting binary unit. It also
 * converts KiB quota figures to bytes, clamping the result instead of letting it overflow.
 */
#include "model/FormatByteSize.h"

#include <QLocale>
#include <limits>

QString FormatByteSize(qint64 bytes) {
    if (bytes < 0)
        return QStringLiteral("N/A");
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");

    struct Unit {
        qint64 size;
        const char* name;
    };
    static constexpr Unit units[] = {
        {Q_INT64_C(1099511627776), " TB"}, {Q_INT64_C(1073741824), " GB"}, {1048576, " MB"}, {1024, " KB"}};
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    const Unit* u = units;
    // The units are ordered largest first, and the loop stops at the first one not above bytes.
    // For example, 1536 stops at KB and gives 1536/1024 = 1.50 KB.
    while (bytes < u->size)
        ++u; // the last unit (KB) always matches here
    return locale.toString(static_cast<double>(bytes) / static_cast<double>(u->size), 'f', 2) +
           QLatin1String(u->name);
}

qint64 KiBToBytes(qint64 kib) {
    // Above max/1024 the multiplication would overflow, so those values clamp to the largest
    // qint64.
    constexpr qint64 most = std::numeric_limits<qint64>::max() / 1024;
    return kib > most ? std::numeric_limits<qint64>::max() : kib * 1024;
}
