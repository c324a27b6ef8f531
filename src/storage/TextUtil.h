#pragma once

#include <QByteArray>
#include <QString>

// Removes spaces and control characters (code units up to 32) at both ends.
QString TrimControl(const QString& text);

// UTF-8 to text; throws TQiv2Error on bytes that are not valid UTF-8.
QString DecodeUtf8Strict(const QByteArray& bytes);
