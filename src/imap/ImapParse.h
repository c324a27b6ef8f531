#pragma once

#include "model/MailAccountClass.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// One server line, taken apart. Pure functions, no I/O.
struct ImapResponseLine {
    enum Kind { Untagged, Tagged, Continuation, Other };
    Kind kind = Other;
    QByteArray tag;  // Tagged: the tag
    QByteArray name; // Untagged: upper-cased response name ("OK", "QUOTA", "BYE" ...), after a message number
    QByteArray status; // Tagged: upper-cased status word ("OK", "NO", "BAD")
    QByteArray text;   // what follows the name or status word
};

ImapResponseLine ParseImapResponseLine(const QByteArray& line);

// A server's text as the program keeps it, for every later use (log, screen, notification, history,
// reports): UTF-8, control characters (C0, DEL, C1) dropped, a tab turned into a space, so that no
// escape sequence the server chose reaches a terminal.
QString ServerText(const QByteArray& bytes);

// The names of an untagged CAPABILITY response ("A B C", the words after its name), upper-cased.
QStringList CapabilityList(const QByteArray& words);
// The names of a "[CAPABILITY A B] text" response code; empty for any other text.
QStringList CapabilitiesFromResponseCode(const QByteArray& text);

// The human text of an [ALERT] or [OVERQUOTA] response code in a status line (untagged or tagged OK, NO,
// BAD, BYE, PREAUTH); empty for any other line. The server asks that it reach the user.
QString ServerAlertText(const QByteArray& line);

// True when the text can go on the wire as an IMAP atom.
bool IsImapAtom(const QByteArray& text);
// An IMAP quoted string: "..." with backslash and double quote escaped.
QByteArray ImapQuoted(const QByteArray& text);

// What reading the GETQUOTAROOT answer does with one line: every line up to the tagged completion is read.
struct QuotaReadStep {
    enum Action { Continue, QuotaRoots, QuotaLine, Completed, Bye };
    Action action = Continue;
    QByteArray line; // QuotaRoots, QuotaLine: the line without its leading "* " and line end
    QString code;    // Completed: the word after the tag (or the first word of an odd line)
};
QuotaReadStep QuotaRootReadStep(const QByteArray& line, const QByteArray& tag);

// The resources of a "QUOTA root (name usage limit ...)" response (without its "* "): names upper-cased,
// figures of up to 63 bits. False when the line is not one.
bool ParseQuotaLine(const QByteArray& line, QList<TQuotaResource>* resources);
// The roots a "QUOTAROOT mailbox root ..." response names; false when the line is not one.
bool ParseQuotaRootLine(const QByteArray& line, QStringList* roots);
