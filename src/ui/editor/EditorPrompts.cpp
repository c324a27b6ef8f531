/*
 * Two modal helpers for the editor. One is an information box titled Qiv2 with a single OK button.
 * The other is a password-masked text prompt that always starts empty and returns whether the user
 * confirmed it.
 */
#include "ui/editor/EditorPrompts.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

void ShowMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Qiv2"), text, QMessageBox::Ok, parent);
    box.exec();
}

bool PromptMasked(QWidget* parent, const QString& Caption, const QString& Prompt, QString& Value) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(Caption);
    dialog.setLabelText(Prompt);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setTextValue(QString());
    const bool confirmed = dialog.exec() == QDialog::Accepted;
    Value = confirmed ? dialog.textValue() : QString();
    return confirmed;
}
