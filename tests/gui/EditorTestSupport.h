#pragma once

#include "GuiTestSupport.h"
#include "ui/editor/frmEdit.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <optional>

// Answers the modal dialogs that open while it lives and records what they showed, in order:
// "box: TEXT" for a message box (confirmed), "question: TEXT" for a Yes/No box, "input: CAPTION | PROMPT"
// for an input dialog (" | clear" added when its entry is not masked), "file: CAPTION | PROPOSED FILE |
// FILTER" for a save dialog, "file: CAPTION | START FOLDER | FILTER" for an open one. Input and file dialogs
// take the next of the given entries; nullopt, or no entry left, cancels them. A Yes/No box takes the next
// entry too: "Yes" answers Yes, anything else No.
class ModalAnswerer : public QObject {
public:
    QStringList seen;

    explicit ModalAnswerer(QList<std::optional<QString>> entries = {}) : FEntries(std::move(entries)) {
        FTimer.setInterval(10);
        connect(&FTimer, &QTimer::timeout, this, &ModalAnswerer::answer);
        FTimer.start();
    }

private:
    std::optional<QString> nextEntry() { return FEntries.isEmpty() ? std::nullopt : FEntries.takeFirst(); }

    void answer() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto* file = qobject_cast<QFileDialog*>(modal)) {
            answerFileDialog(file);
            return;
        }
        if (FAnswered.contains(modal))
            return;
        FAnswered.append(modal);
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->button(QMessageBox::Yes)) {
            seen << "question: " + box->text();
            box->button(nextEntry() == QStringLiteral("Yes") ? QMessageBox::Yes : QMessageBox::No)->click();
        } else if (box) {
            seen << "box: " + box->text();
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            QString line = "input: " + input->windowTitle() + " | " + input->labelText();
            if (input->textEchoMode() != QLineEdit::Password)
                line += " | clear";
            seen << line;
            const std::optional<QString> entry = nextEntry();
            if (entry) {
                input->setTextValue(*entry);
                input->accept();
            } else {
                input->reject();
            }
        } else {
            seen << "other: " + QString::fromLatin1(modal->metaObject()->className());
            modal->close();
        }
    }

    // A file dialog is typed into as a user would, and accepted only once it has taken the entry: until it
    // is shown and active, and while it loads its folder, it may still set its own choice. An accept it
    // refuses (it told why in a box) leaves it open for the next entry.
    void answerFileDialog(QFileDialog* file) {
        if (file == FAccepting) {
            if (!FAcceptDone)
                return;
            FAccepting = nullptr;
        }
        if (file != FTyping) {
            seen << "file: " + file->windowTitle() + " | " +
                        (file->acceptMode() == QFileDialog::AcceptSave ? file->selectedFiles().value(0)
                                                                       : file->directory().absolutePath()) +
                        " | " + file->selectedNameFilter();
            const std::optional<QString> entry = nextEntry();
            if (!entry) {
                file->reject();
                return;
            }
            FTyping = file;
            FTyped = *entry;
        }
        auto* edit = file->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!edit)
            qFatal("the file dialog has no file name field");
        const QString chosen = file->selectedFiles().value(0);
        const bool taken =
            edit->text() == FTyped && (chosen == FTyped || chosen == FTyped + '.' + file->defaultSuffix());
        if (!taken) {
            edit->setText(FTyped);
            return; // looked at again at the next tick
        }
        FTyping = nullptr;
        FAccepting = file;
        FAcceptDone = false;
        // Queued: it may ask (a file to overwrite) in a box this timer must be free to answer.
        QMetaObject::invokeMethod(
            this,
            [this, target = QPointer<QFileDialog>(file)] {
                if (target)
                    QMetaObject::invokeMethod(target, "accept");
                FAcceptDone = true;
            },
            Qt::QueuedConnection);
    }

    QList<std::optional<QString>> FEntries;
    QList<QPointer<QWidget>> FAnswered;
    QPointer<QFileDialog> FTyping;
    QString FTyped;
    QPointer<QFileDialog> FAccepting;
    bool FAcceptDone = false;
    QTimer FTimer;
};

// The main window and the editor as the program creates them.
struct EditorFixture {
    MainWindowFixture main;
    std::unique_ptr<TForm2> editor;
    // Opens the sign-in page in place of the main window's (fake) opener when set.
    IShellOpener* shell = nullptr;

    bool open() {
        if (!main.open())
            return false;
        editor = std::make_unique<TForm2>(main.form.get(), shell ? shell : main.form->ShellOpener());
        Form2 = editor.get();
        return true;
    }
    // Editor first, as the program ends.
    void close() {
        Form2 = nullptr;
        editor.reset();
        main.close();
    }
    // The editor for an account (-1: a new one), in place of the main window.
    bool edit(int index) {
        editor->EditAccount(index);
        main.form->hide();
        return QTest::qWaitForWindowActive(editor.get());
    }
    // A control of the editor by its design name.
    template <typename T = QWidget> T* find(const char* name) const {
        return findControl<T>(editor.get(), name);
    }
    QPushButton* button(const char* name) const { return find<QPushButton>(name); }
    QLineEdit* lineEdit(const char* name) const { return find<QLineEdit>(name); }
    // The two labels whose design names say nothing.
    QLabel* passwordLabel() const { return find<QLabel>("Z"); }
    QLabel* signInCaption() const { return find<QLabel>("Label4"); }
    EditorProbe probe() const { return EditorProbe(*editor); }

    // A key pressed and released on a widget of the editor, as typed.
    static void key(QWidget* target, Qt::Key key) {
        QTest::sendKeyEvent(QTest::Press, target, key, QString(), {});
        QTest::sendKeyEvent(QTest::Release, target, key, QString(), {});
    }
    QStringList fields() const {
        return {lineEdit("edtHost")->text(),
                QString::number(find<QSpinBox>("spnPort")->value()),
                lineEdit("edtUser")->text(),
                lineEdit("edtPassword")->text(),
                QString::number(find<QSpinBox>("spnTimeout")->value()),
                lineEdit("edtWebmail")->text(),
                find<QCheckBox>("swtSSL")->isChecked() ? "SSL" : "no SSL"};
    }
};
