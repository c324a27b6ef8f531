#pragma once

#include "ui/common/StatusWidgets.h"
#include "ui/editor/AccountForm.h"
#include "ui/editor/ConnectionTest.h"
#include "ui/editor/PasswordReveal.h"
#include "ui/editor/SignIn.h"
#include "ui/editor/frmEdit.h"
#include "ui/main/MailboxesPage.h"
#include "ui/main/Main.h"
#include "ui/main/RefreshController.h"
#include "ui/main/SettingsWriter.h"
#include "ui/main/SideDrawer.h"
#include "ui/main/TrayController.h"

#include <QtGlobal>

// A window's control by its object name (its design name); a name that is not there ends the run.
template <typename T> T* findControl(const QObject* window, const char* name) {
    T* control = window->findChild<T*>(QLatin1String(name));
    if (!control)
        qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return control;
}

// The main window's state that no control shows, and the steps that timers or the program take, for
// tests and benchmarks. The window names this class its friend.
class MainWindowProbe {
public:
    explicit MainWindowProbe(TForm1& form) : m_form(form) {}

    QList<int> selectedRows() const { return m_form.tabMailboxes->FSelectedMailboxRows; }
    int anchorRow() const { return m_form.tabMailboxes->FSelectionAnchorRow; }
    bool drawerOpen() const { return m_form.FDrawer->IsOpen(); }

    bool updating() const { return m_form.FRefresh->FUpdating; }
    // The flag as a running refresh sets it, without a refresh.
    void setUpdating(bool updating) { m_form.FRefresh->FUpdating = updating; }
    bool cancelRequested() const { return m_form.FRefresh->CancelRequested(); }
    QThread* workerThread() const { return m_form.FRefresh->FWorkerThread; }
    void setShutdownWaitSlices(int slices) { m_form.FRefresh->ShutdownWaitSlices = slices; }

    bool trayIconVisible() const { return m_form.FTray->FTrayIconVisible; }
    bool forceExit() const { return m_form.FTray->FForceExit; }
    int trayRestoreFailures() const { return m_form.FTray->FTrayRestoreFailures; }
    bool resumeStabilizing() const { return m_form.FRefresh->Paused(); }
    QTimer* trayWatchdogTimer() const { return m_form.FTray->FTrayWatchdogTimer; }
    QTimer* resumeStabilizationTimer() const { return m_form.FTray->FResumeStabilizationTimer; }
    void setResumeStabilizationMs(int ms) { m_form.FTray->ResumeStabilizationMs = ms; }

    void fillMailboxGrid() { m_form.tabMailboxes->FillMailboxGrid(); }
    void saveAccountsAndSettings() { m_form.FSettingsWriter->SaveAccountsAndSettings(); }
    void startRefreshQuota(int index) { m_form.FRefresh->StartRefreshQuota(index); }
    void refreshTimerFired() { m_form.FRefresh->tmrRefreshTimer(); }
    void trayWatchdogTick() { m_form.FTray->TrayWatchdogTick(); }
    void resumeStabilizedTick() { m_form.FTray->ResumeStabilizedTick(); }

private:
    TForm1& m_form;
};

// The same for the account editor.
class EditorProbe {
public:
    explicit EditorProbe(TForm2& editor) : m_editor(editor) {}

    int index() const { return m_editor.FIndex; }
    QString refreshToken() const { return m_editor.FAccount->RefreshToken(); }
    int oauth2Provider() const { return m_editor.FAccount->OAuth2Provider(); }
    bool oauthPending() const { return m_editor.FSignIn->FOAuthPending; }

    bool testing() const { return m_editor.FTest->FTesting; }
    // The flag as a running connection test sets it, without a test.
    void setTesting(bool testing) { m_editor.FTest->FTesting = testing; }
    QThread* testThread() const { return m_editor.FTest->FTestThread; }
    TMailAccount testMailbox() const { return m_editor.FTest->aTestMailbox; }

    // The handlers, also where their buttons are disabled.
    void okClick() { m_editor.btnOKClick(); }
    void cancelClick() { m_editor.btnCancelClick(); }
    void testClick() { m_editor.btnTestClick(); }
    void drawPasswordEye(bool visible) { m_editor.FReveal->DrawPasswordEye(visible); }

    // The Google wait for the browser, and the wait for a sign-in worker when the editor goes.
    void setOAuthWaits(int browserTimeoutMs, int destroyWaitMs) {
        m_editor.FSignIn->OAuthBrowserTimeoutMs = browserTimeoutMs;
        m_editor.FSignIn->OAuthDestroyWaitMs = destroyWaitMs;
    }

private:
    TForm2& m_editor;
};
