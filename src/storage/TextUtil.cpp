#include "storage/TextUtil.h"

#include "log/Qiv2Error.h"

#include <QStringDecoder>

QString TrimControl(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 32)
        --end;
    if (begin == 0 && end == text.size())
        return text;
    return text.mid(begin, end - begin);
}

QString DecodeUtf8Strict(const QByteArray& bytes) {
    // A leading byte-order mark is kept as a character: callers that read files skip it themselves.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw TQiv2Error(QStringLiteral("Invalid UTF-8 byte sequence"));
    return text;
}
