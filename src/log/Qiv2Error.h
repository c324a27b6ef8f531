#pragma once

#include <QString>
#include <stdexcept>

// The one exception type of the program; carries an English text for logs and message boxes.
class TQiv2Error : public std::runtime_error {
public:
    explicit TQiv2Error(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// The text of any exception, for "...: " + message log lines.
inline QString ExceptionMessage(const std::exception& e) {
    if (auto* q = dynamic_cast<const TQiv2Error*>(&e))
        return q->message();
    return QString::fromStdString(e.what());
}
