#pragma once

#include <QString>

class QWidget;

// The editor's own boxes, modal over parent.
void ShowMessage(QWidget* parent, const QString& text);
// A masked entry; false when cancelled (Value then empty).
bool PromptMasked(QWidget* parent, const QString& Caption, const QString& Prompt, QString& Value);
