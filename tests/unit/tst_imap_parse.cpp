/*
 * Exercises the IMAP parsing helpers, the account rules, tag numbering, cancellation and the check
 * and history report formatters, each with fixed inputs under Qt Test. Most slots come in pairs: a
 * _data slot builds a table of named rows, and the slot of the same name fetches one row at a
 * time, calls the function under test once and compares every column. The parsing rows feed raw
 * answer lines and check the filled TQuota, the read step, the roots or the cleaned text. The
 * cancellation slots change the process-wide token and restore and reset it before returning, so
 * later slots start uncancelled.
 */
#include "LogTail.h"
#include "TestHome.h"
#include "TestQuota.h"
#include "cli/CheckReport.h"
#include "cli/HistoryReport.h"
#include "imap/AccountConnection.h"
#include "imap/CancellationToken.h"
#include "imap/IMAPQuotaHelper.h"
#include "imap/ImapParse.h"
#include "model/QuotaResources.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <QtTest>

// A QObject whose private slots QTest runs in order of declaration; the TestHome member is built
// with the object and lasts until every slot has run.
class TestImapParse : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    // A whole answer's QUOTA lines: every root and resource, the storage figures, the headline and its
    // percentage.
    void parseQuotaResponse_data() {
        // used and max are the storage figures expected after parsing, percent the headline's
        // fullness, resources how many resources were parsed, and error the expected message,
        // where an empty one means success.
        QTest::addColumn<QByteArrayList>("lines");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("headline"); // "ROOT/NAME"; empty: none
        QTest::addColumn<int>("resources");
        QTest::addColumn<QString>("error");
        using L = QByteArrayList;
        // 10 of 512 is 1.95 %, and the row expects 1, so the percentage is rounded down, not to
        // nearest.
        QTest::newRow("simple") << L{"QUOTA \"User quota\" (STORAGE 10 512)"} << 10LL << 512LL << 1
                                << "User quota/STORAGE" << 1 << "";
        QTest::newRow("full") << L{"QUOTA \"\" (STORAGE 512 512)"} << 512LL << 512LL << 100 << "/STORAGE" << 1
                              << "";
        // 600 of 512 would be 117 %: the percentage is capped at 100 while Used and Max keep the
        // raw figures.
        QTest::newRow("over the limit clamps")
            << L{"QUOTA \"\" (STORAGE 600 512)"} << 600LL << 512LL << 100 << "/STORAGE" << 1 << "";
        // A limit of zero gives no percentage and so no headline, yet the resource is still
        // counted.
        QTest::newRow("no limit") << L{"QUOTA \"\" (STORAGE 7 0)"} << 7LL << 0LL << 0 << "" << 1 << "";
        QTest::newRow("(STORAGE 0 0)") << L{"QUOTA \"\" (STORAGE 0 0)"} << 0LL << 0LL << 0 << "" << 1 << "";
        // 25165824 × 100 is 2,516,582,400, above the 32-bit signed maximum, so the product needs
        // 64 bits; 25165824 / 31457280 is exactly 0.8.
        QTest::newRow("64-bit product: 24 GB of 30 GB")
            << L{"QUOTA \"\" (STORAGE 25165824 31457280)"} << 25165824LL << 31457280LL << 80 << "/STORAGE"
            << 1 << "";
        // A limit of 2147483648 does not fit a 32-bit int; half of it used gives 50.
        QTest::newRow("limit of exactly 2^31 KiB (2 TiB)")
            << L{"QUOTA \"\" (STORAGE 1073741824 2147483648)"} << 1073741824LL << 2147483648LL << 50
            << "/STORAGE" << 1 << "";
        // 9000000000 / 10737418240 is about 0.838, truncated to 83.
        QTest::newRow("10 TB plan") << L{"QUOTA \"\" (STORAGE 9000000000 10737418240)"} << 9000000000LL
                                    << 10737418240LL << 83 << "/STORAGE" << 1 << "";
        // Here used × 100 would overflow qint64, yet equal figures must still give 100.
        QTest::newRow("largest 63-bit figures")
            << L{"QUOTA \"\" (STORAGE 9223372036854775807 9223372036854775807)"} << 9223372036854775807LL
            << 9223372036854775807LL << 100 << "/STORAGE" << 1 << "";
        // Response and resource names are matched in any case, and an unquoted atom is accepted as
        // the root.
        QTest::newRow("lower-case names and atom root")
            << L{"quota INBOX (storage 1 2)"} << 1LL << 2LL << 50 << "INBOX/STORAGE" << 1 << "";
        // Cyrus 3.6 names its annotation quota X-ANNOTATION-STORAGE; the order of resources is free.
        QTest::newRow("annotation storage first is not storage")
            << L{"QUOTA INBOX (X-ANNOTATION-STORAGE 5 100 STORAGE 700 1000)"} << 700LL << 1000LL << 70
            << "INBOX/STORAGE" << 2 << "";
        // An annotation resource at 95 % is counted but never becomes the headline, and Used and
        // Max stay zero.
        QTest::newRow("annotations alone: no headline")
            << L{"QUOTA INBOX (ANNOTATION-STORAGE 95 100)"} << 0LL << 0LL << 0 << "" << 1 << "";
        // X-STORAGE at 99 % and MAILBOX at 90 % are kept as resources, yet the headline is STORAGE
        // at only 10 %.
        QTest::newRow("unknown and X- resources kept, never the headline")
            << L{"QUOTA \"\" (X-STORAGE 99 100 MAILBOX 9 10 STORAGE 10 100)"} << 10LL << 100LL << 10
            << "/STORAGE" << 3 << "";
        // 996 of 1000 is 99.6 %, truncated to 99; Used and Max stay zero because they are only
        // taken from a storage resource.
        QTest::newRow("messages only") << L{"QUOTA \"User quota\" (MESSAGE 996 1000)"} << 0LL << 0LL << 99
                                       << "User quota/MESSAGE" << 1 << "";
        // MESSAGE at 90 % beats STORAGE at 5 % for the headline and the percentage, while Used and
        // Max remain the storage figures 5 and 100.
        QTest::newRow("storage and messages, messages fuller")
            << L{"QUOTA \"\" (STORAGE 5 100 MESSAGE 9 10)"} << 5LL << 100LL << 90 << "/MESSAGE" << 2 << "";
        QTest::newRow("storage and messages, storage fuller")
            << L{"QUOTA \"\" (STORAGE 95 100 MESSAGE 3 1000)"} << 95LL << 100LL << 95 << "/STORAGE" << 2
            << "";
        // MESSAGE at 50 % comes first and ties STORAGE at 50 %; storage wins whatever the order.
        QTest::newRow("a tie goes to storage")
            << L{"QUOTA \"\" (MESSAGE 5 10 STORAGE 50 100)"} << 50LL << 100LL << 50 << "/STORAGE" << 2 << "";
        // The headline is the fullest resource across all roots: Domain quota at 98 % beats User
        // quota near 0 %, and Used and Max come from that root.
        QTest::newRow("second root fuller")
            << L{"QUOTA \"User quota\" (STORAGE 19 1048576)", "QUOTA \"Domain quota\" (STORAGE 98 100)"}
            << 98LL << 100LL << 98 << "Domain quota/STORAGE" << 2 << "";
        // The same two lines reversed give the same result, so the choice does not depend on line
        // order.
        QTest::newRow("second root fuller, other order")
            << L{"QUOTA \"Domain quota\" (STORAGE 98 100)", "QUOTA \"User quota\" (STORAGE 19 1048576)"}
            << 98LL << 100LL << 98 << "Domain quota/STORAGE" << 2 << "";
        // Root a has no limit and so no percentage; b at 10 % becomes the headline even though a's
        // used figure is larger.
        QTest::newRow("root without a limit does not hide another's")
            << L{"QUOTA a (STORAGE 9 0)", "QUOTA b (STORAGE 1 10)"} << 1LL << 10LL << 10 << "b/STORAGE" << 2
            << "";
        // Inside a quoted root, backslash-quote becomes a quote and a double backslash becomes one
        // backslash.
        QTest::newRow("quoted root with escapes")
            << L{"QUOTA \"say \\\"hi\\\" \\\\ there\" (STORAGE 1 4)"} << 1LL << 4LL << 25
            << "say \"hi\" \\ there/STORAGE" << 1 << "";
        // An empty resource list is a valid answer with zero resources and no error.
        QTest::newRow("empty list") << L{"QUOTA \"\" ()"} << 0LL << 0LL << 0 << "" << 0 << "";
        // No lines at all is the one failure with its own message.
        QTest::newRow("nothing") << L{} << 0LL << 0LL << 0 << "" << 0 << "Empty IMAP response";
        const QString invalid = QStringLiteral("Invalid quota response format");
        QTest::newRow("one value only")
            << L{"QUOTA \"\" (STORAGE 5)"} << 0LL << 0LL << 0 << "" << 0 << invalid;
        QTest::newRow("not a number")
            << L{"QUOTA \"\" (STORAGE abc 100)"} << 0LL << 0LL << 0 << "" << 0 << invalid;
        QTest::newRow("negative") << L{"QUOTA \"\" (STORAGE -5 100)"} << 0LL << 0LL << 0 << "" << 0
                                  << invalid;
        QTest::newRow("beyond 63 bits")
            << L{"QUOTA \"\" (STORAGE 1 9223372036854775808)"} << 0LL << 0LL << 0 << "" << 0 << invalid;
        QTest::newRow("unclosed") << L{"QUOTA \"\" (STORAGE 1 2"} << 0LL << 0LL << 0 << "" << 0 << invalid;
        // The second line has no parentheses; the whole answer fails and the first line's figures
        // are dropped, leaving zero resources.
        QTest::newRow("one bad line fails the answer")
            << L{"QUOTA a (STORAGE 1 100)", "QUOTA b STORAGE 99 100"} << 0LL << 0LL << 0 << "" << 0
            << invalid;
        // The loop runs from 0 through kMaxQuotaResources inclusive, so it builds one resource
        // more than the limit allows.
        QByteArray many = "QUOTA \"\" (";
        for (int i = 0; i <= kMaxQuotaResources; ++i)
            many += "X-R" + QByteArray::number(i) + " 1 2 ";
        QTest::newRow("too many resources")
            << L{many + ')'} << 0LL << 0LL << 0 << "" << 0 << "Too many quota resources in the answer";
    }
    void parseQuotaResponse() {
        QFETCH(QByteArrayList, lines);
        QFETCH(qint64, used);
        QFETCH(qint64, max);
        QFETCH(int, percent);
        QFETCH(QString, headline);
        QFETCH(int, resources);
        QFETCH(QString, error);
        TQuota q;
        // A preset of 55 shows that parsing overwrites Percent even on failure or an empty answer;
        // no row expects 55.
        q.Percent = 55;
        ParseQuotaResponse(lines, q);
        QCOMPARE(q.Used, used);
        QCOMPARE(q.Max, max);
        QCOMPARE(q.Percent, percent);
        // QuotaHeadline gives null when no resource qualifies; null maps to an empty string,
        // matching the table's convention for none.
        const TQuotaResource* h = QuotaHeadline(q);
        QCOMPARE(h ? h->Root + '/' + h->Name : QString(), headline);
        QCOMPARE(q.Resources.size(), resources);
        // EndWithError must be set exactly when an error text is expected.
        QCOMPARE(q.EndWithError, !error.isEmpty());
        QCOMPARE(q.Error, error);
    }

    // What one line of the GETQUOTAROOT answer does to the read: every line up to the tagged completion.
    void quotaRootReadStep_data() {
        // action is the step's QuotaReadStep action as an int, text the line handed back without
        // the leading "* " and the CR LF, and code the status word or the tag that ended the read.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("action");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("code");
        using S = QuotaReadStep;
        QTest::newRow("QUOTAROOT") << QByteArray("* QUOTAROOT INBOX \"User quota\"\r\n") << int(S::QuotaRoots)
                                   << QByteArray("QUOTAROOT INBOX \"User quota\"") << "";
        QTest::newRow("QUOTA") << QByteArray("* QUOTA \"User quota\" (STORAGE 200 800)\r\n")
                               << int(S::QuotaLine) << QByteArray("QUOTA \"User quota\" (STORAGE 200 800)")
                               << "";
        // This line has no CR LF, so the trimming must also cope with its absence.
        QTest::newRow("lower-case name") << QByteArray("* quota \"\" (MESSAGE 3 1000)") << int(S::QuotaLine)
                                         << QByteArray("quota \"\" (MESSAGE 3 1000)") << "";
        // Untagged lines other than QUOTAROOT, QUOTA and BYE are passed over with an empty text.
        QTest::newRow("message number skipped")
            << QByteArray("* 3 EXISTS") << int(S::Continue) << QByteArray() << "";
        QTest::newRow("capability update dropped")
            << QByteArray("* CAPABILITY IMAP4rev1") << int(S::Continue) << QByteArray() << "";
        QTest::newRow("BYE") << QByteArray("* BYE shutting down") << int(S::Bye) << QByteArray() << "";
        // The tag matches the C7 passed below, and the code is the status word in upper case.
        QTest::newRow("tagged OK") << QByteArray("C7 OK done") << int(S::Completed) << QByteArray() << "OK";
        QTest::newRow("tagged no, any case")
            << QByteArray("C7 no [NONEXISTENT] nope") << int(S::Completed) << QByteArray() << "NO";
        QTest::newRow("tagged BAD") << QByteArray("C7 BAD unknown command") << int(S::Completed)
                                    << QByteArray() << "BAD";
        // A continuation request also ends the read, and its code is "+".
        QTest::newRow("continuation ends the read")
            << QByteArray("+ go ahead") << int(S::Completed) << QByteArray() << "+";
        // A tagged line for another tag ends the read too, and its code carries that tag instead
        // of a status.
        QTest::newRow("other tag ends the read")
            << QByteArray("C6 OK late") << int(S::Completed) << QByteArray() << "C6";
    }
    void quotaRootReadStep() {
        QFETCH(QByteArray, line);
        QFETCH(int, action);
        QFETCH(QByteArray, text);
        QFETCH(QString, code);
        const QuotaReadStep step = QuotaRootReadStep(line, "C7");
        QCOMPARE(int(step.action), action);
        QCOMPARE(step.line, text);
        QCOMPARE(step.code, code);
    }

    // ParseQuotaRootLine skips the mailbox name and returns the unquoted roots that follow it.
    void quotaRoots() {
        QStringList roots;
        QVERIFY(ParseQuotaRootLine("QUOTAROOT INBOX \"User quota\" \"Domain quota\"", &roots));
        QCOMPARE(roots, QStringList({"User quota", "Domain quota"}));
        // The same list is reused: after the earlier two roots it comes back empty, so the call
        // replaces the list rather than appending to it.
        QVERIFY(ParseQuotaRootLine("QUOTAROOT INBOX", &roots)); // Cyrus, for a user without quota
        QVERIFY(roots.isEmpty());
        // Any line that is not QUOTAROOT is refused.
        QVERIFY(!ParseQuotaRootLine("QUOTA INBOX (STORAGE 1 2)", &roots));
    }

    void responseLinesAndCapabilities() {
        ImapResponseLine r =
            ParseImapResponseLine("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] ready\r\n");
        QCOMPARE(r.kind, ImapResponseLine::Untagged);
        QCOMPARE(r.name, QByteArray("OK"));
        // Capabilities are taken from a bracketed CAPABILITY response code in the text after the
        // status, and are upper-cased.
        QCOMPARE(CapabilitiesFromResponseCode(r.text), QStringList({"IMAP4REV1", "STARTTLS", "AUTH=PLAIN"}));
        r = ParseImapResponseLine("A1 ok [CAPABILITY IMAP4rev1 QUOTA] Logged in");
        QCOMPARE(r.kind, ImapResponseLine::Tagged);
        QCOMPARE(r.tag, QByteArray("A1"));
        QCOMPARE(r.status, QByteArray("OK"));
        QCOMPARE(CapabilitiesFromResponseCode(r.text), QStringList({"IMAP4REV1", "QUOTA"}));
        QCOMPARE(ParseImapResponseLine("+ ").kind, ImapResponseLine::Continuation);
        // A line matching no known shape is classed as Other.
        QCOMPARE(ParseImapResponseLine("lonely").kind, ImapResponseLine::Other);
        // Text starting with the word but lacking a bracketed code yields no capabilities.
        QVERIFY(CapabilitiesFromResponseCode("Capability completed").isEmpty());
        // In an untagged CAPABILITY response the text is the bare list, so CapabilityList is used
        // in place of the response-code reader.
        r = ParseImapResponseLine("* CAPABILITY IMAP4rev1 quota");
        QCOMPARE(r.name, QByteArray("CAPABILITY"));
        QCOMPARE(CapabilityList(r.text), QStringList({"IMAP4REV1", "QUOTA"}));
    }

    void loginArguments() {
        // The value is wrapped in double quotes, and each backslash and quote inside gains a
        // backslash before it.
        QCOMPARE(ImapQuoted("pa\\ss\"word"), QByteArray("\"pa\\\\ss\\\"word\""));
        QVERIFY(IsImapAtom("user@example.com"));
        // Empty input, a space, a quote, a parenthesis, a backslash and non-ASCII bytes each
        // disqualify an atom.
        for (const QByteArray& notAtom : {QByteArray(), QByteArray("two words"), QByteArray("a\"b"),
                                          QByteArray("a(b"), QByteArray("a\\b"), QByteArray("caf\xc3\xa9")})
            QVERIFY2(!IsImapAtom(notAtom), notAtom.constData());
    }

    // What a server's text keeps: everything but control characters; a tab is a space.
    void serverText_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("Mailbox full") << "Mailbox full";
        QTest::newRow("UTF-8") << QByteArray("Bo\xc3\xaete pleine \xe2\x80\x94 ok")
                               << QString::fromUtf8("Bo\xc3\xaete pleine \xe2\x80\x94 ok");
        // ESC and BEL are dropped, but the printable rest of each escape sequence stays.
        QTest::newRow("terminal title and colours")
            << QByteArray("\x1b]0;owned\x07\x1b[31mred\x1b[0m") << "]0;owned[31mred[0m";
        // The explicit length of 11 keeps the embedded NUL in the array; the tab becomes a space
        // and the other controls vanish.
        QTest::newRow("tab, CR, LF, NUL, DEL") << QByteArray("a\tb\rc\nd\0e\x7f", 11) << "a bcde";
        // The literal is split so that "2J" is not read as more hex digits of the escape; the
        // decoded C1 controls U+009B and U+0085 are removed.
        QTest::newRow("C1 control (CSI) in UTF-8") << QByteArray("x\xc2\x9b"
                                                                 "2Jy\xc2\x85")
                                                   << "x2Jy";
        // A lone 0x9B byte is invalid UTF-8, so it decodes to the replacement character, which is
        // kept as ordinary text.
        QTest::newRow("a lone C1 byte is no character") << QByteArray("x\x9b"
                                                                      "2J")
                                                        << QString("x") + QChar::ReplacementCharacter + "2J";
    }
    void serverText() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(ServerText(bytes), text);
    }

    void accountRules_data() {
        QTest::addColumn<int>("timeoutSeconds");
        QTest::addColumn<int>("authMethod");
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("refreshToken");
        QTest::addColumn<bool>("ssl");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("oauth");
        QTest::addColumn<int>("tlsMode");
        // The TLS modes are stored as ints so the table can hold them in an int column.
        const int none = int(ImapTlsMode::None), implicit = int(ImapTlsMode::Implicit),
                  explicitTls = int(ImapTlsMode::Explicit);
        // Zero and negative timeouts both give 1000 ms. With SSL required, port 993 gives Implicit
        // TLS and 143 gives Explicit; without SSL, None whatever the port.
        QTest::newRow("zero timeout") << 0 << 0 << 0 << "" << true << 993 << 1000 << false << implicit;
        QTest::newRow("negative timeout")
            << -5 << 0 << 0 << "" << true << 143 << 1000 << false << explicitTls;
        QTest::newRow("30 s") << 30 << 0 << 0 << "" << false << 993 << 30000 << false << none;
        // 2147483 s is 2,147,483,000 ms, just under the 32-bit maximum of 2,147,483,647, so the
        // conversion stays positive.
        QTest::newRow("huge timeout stays positive")
            << 2147483 << 0 << 0 << "" << false << 143 << 2147483000 << false << none;
        // Auth method 1 turns OAuth2 on even without a token; with method 0, a token enables
        // OAuth2 only together with a nonzero provider.
        QTest::newRow("OAuth2 method without token")
            << 5 << 1 << 0 << "" << true << 993 << 5000 << true << implicit;
        // Port 1993 with SSL gives Explicit, as 143 does; of these rows only 993 gives Implicit.
        QTest::newRow("password method, token and provider")
            << 5 << 0 << 2 << "tok" << true << 1993 << 5000 << true << explicitTls;
        QTest::newRow("password method, token, no provider")
            << 5 << 0 << 0 << "tok" << true << 993 << 5000 << false << implicit;
    }
    void accountRules() {
        QFETCH(int, timeoutSeconds);
        QFETCH(int, authMethod);
        QFETCH(int, provider);
        QFETCH(QString, refreshToken);
        QFETCH(bool, ssl);
        QFETCH(int, port);
        QFETCH(int, timeoutMs);
        QFETCH(bool, oauth);
        QFETCH(int, tlsMode);
        TMailAccount a;
        a.Timeout_Seconds = timeoutSeconds;
        a.AuthMethod = authMethod;
        a.OAuth2Provider = provider;
        a.RefreshToken = refreshToken;
        a.SSL_Required = ssl;
        a.Port = port;
        QCOMPARE(ConnectionTimeoutMs(a), timeoutMs);
        QCOMPARE(UseOAuth2(a), oauth);
        QCOMPARE(int(TlsModeFor(a)), tlsMode);
    }

    // The tag counter is shared by every thread: no tag is handed out twice.
    void tagsAreUniqueAcrossThreads() {
        // Tags are "C" followed by a counter, and consecutive calls differ by exactly one.
        const QString first = NextIMAPTag();
        QVERIFY(first.startsWith('C'));
        const qint64 base = first.mid(1).toLongLong();
        QCOMPARE(NextIMAPTag(), "C" + QString::number(base + 1));
        // Each of four threads writes 2000 tags into its own list, so no list is written by two
        // threads at once.
        QList<QStringList> perThread(4);
        QList<QThread*> threads;
        for (int t = 0; t < 4; ++t) {
            // The lambda captures perThread by reference, so every thread must finish before the
            // list goes out of scope.
            threads << QThread::create([&perThread, t] {
                for (int i = 0; i < 2000; ++i)
                    perThread[t] << NextIMAPTag();
            });
            threads.last()->start();
        }
        QSet<QString> all;
        for (int t = 0; t < 4; ++t) {
            // Each thread is given up to 10 seconds and deleted only once it has finished.
            QVERIFY(threads[t]->wait(10000));
            delete threads[t];
            for (const QString& tag : perThread[t])
                all.insert(tag);
        }
        // 8000 is 4 × 2000: any tag handed out twice would make the set smaller.
        QCOMPARE(all.size(), 8000);
    }

    void cancellationToken() {
        TCancellationToken token;
        QVERIFY(!token.IsCancelled());
        token.Cancel();
        // A second Cancel is harmless; the token just stays cancelled.
        token.Cancel();
        QVERIFY(token.IsCancelled());
        token.Reset();
        QVERIFY(!token.IsCancelled());

        // An emptied global (program exit) reads as not cancelled.
        TCancellationToken* global = GlobalCancellationToken.load();
        // The global is cancelled, then removed, then restored and reset, so later slots are not
        // left cancelled.
        global->Cancel();
        QVERIFY(IsGloballyCancelled());
        GlobalCancellationToken.store(nullptr);
        QVERIFY(!IsGloballyCancelled());
        GlobalCancellationToken.store(global);
        global->Reset();
    }

    void cancelledBeforeStartTouchesNoNetwork() {
        TMailAccount a;
        a.Host = "127.0.0.1";
        a.Port = 1; // nothing listens; a connect attempt would fail differently
        // The token is cancelled before the call, so the check happens ahead of any connect.
        GlobalCancellationToken.load()->Cancel();
        const LogTail log;
        TQuota q;
        ConnectAndGetQuota(a, q);
        // The reset comes before the checks because a failing QVERIFY returns from the slot and
        // would otherwise leave the global cancelled.
        GlobalCancellationToken.load()->Reset();
        QVERIFY(q.EndWithError);
        QCOMPARE(q.Error, QString("Operation cancelled by user"));
        QVERIFY(log.has("WARN Operation cancelled before starting for 127.0.0.1"));
        // No connect attempt may be logged, yet the session is still logged as completed.
        QVERIFY(!log.text().contains(">>> Attempting to connect..."));
        QVERIFY(log.has("INFO IMAP session completed for 127.0.0.1"));
    }

    void reportFormats() {
        // The user name holds a quote and a backslash to exercise each format's escaping; the ok
        // result carries a forecast of 12 days.
        TCheckResult ok{"imap.example.com", 993,   "al\"ice\\", 0,
                        TQuota(),           42000, false,       {TForecast::InDays, 12}};
        // The figures are in KiB: 512 of 1024 shows as 524288 bytes in Nagios and 512.00 KB in the
        // table, 50 %.
        ok.Quota = storageQuota(512, 1024);
        ok.Quota.Alert = "Mailbox \"nearly\" full";
        TCheckResult failed{"h'2", 143, "bob", 3, TQuota(), 1500250, false, {}};
        failed.Quota.EndWithError = true;
        failed.Quota.Error = "ERROR connecting to h'2: refused | closed";
        const QList<TCheckResult> results{ok, failed};

        // At 50 % usage: warning 80 gives 0, warning 50 gives 1 since reaching the threshold
        // counts, critical 50 gives 2, and any failed check gives 2.
        QCOMPARE(CheckExitCode({ok}, 80, 95), 0);
        QCOMPARE(CheckExitCode({ok}, 50, 95), 1);
        QCOMPARE(CheckExitCode({ok}, 40, 50), 2);
        QCOMPARE(CheckExitCode(results, 80, 95), 2);

        const QString nagios = FormatCheckReport(TCheckFormat::Nagios, results, 80, 95);
        // The summary names a failed check as user@host, and a "|" inside its error becomes "/"
        // because "|" starts the performance data.
        QVERIFY2(
            nagios.startsWith("QUOTA CRITICAL - 2 mailboxes checked, 1 failed (bob@h'2: ERROR connecting to "
                              "h'2: refused / closed) | "),
            qPrintable(nagios));
        // Labels sit in single quotes with an inner quote doubled (h'2 becomes h''2). 80 % of
        // 1048576 is 838860.8, printed 838860; 95 % is 996147.2, printed 996147; a failed check
        // has value U.
        QVERIFY2(
            nagios.endsWith(" | 'al\"ice\\@imap.example.com'=524288B;838860;996147;0;1048576 'bob@h''2'=U\n"),
            qPrintable(nagios));

        const QString prom = FormatCheckReport(TCheckFormat::Prometheus, results, 80, 95);
        QVERIFY(prom.contains("# TYPE qiv2_quota_used_bytes gauge\n"));
        // Prometheus label values escape a quote and a backslash with a backslash.
        QVERIFY(prom.contains(
            "qiv2_quota_used_bytes{host=\"imap.example.com\",port=\"993\",user=\"al\\\"ice\\\\\"} "
            "524288\n"));
        QVERIFY(prom.contains("qiv2_quota_check_success{host=\"h'2\",port=\"143\",user=\"bob\"} 0\n"));
        // The duration 1500250 is microseconds, printed as 1.500250 seconds.
        QVERIFY(prom.contains(
            "qiv2_quota_check_duration_seconds{host=\"h'2\",port=\"143\",user=\"bob\"} 1.500250\n"));
        // A failed check gets no percent series and no forecast series.
        QVERIFY(!prom.contains("qiv2_quota_percent{host=\"h'2\""));
        // Prometheus's base unit: 12 days as seconds.
        QVERIFY(prom.contains("# TYPE qiv2_quota_full_in_seconds gauge\n"));
        // 12 days × 86400 s is 1036800.
        QVERIFY(prom.contains("qiv2_quota_full_in_seconds{host=\"imap.example.com\",port=\"993\",user="
                              "\"al\\\"ice\\\\\"} 1036800\n"));
        QVERIFY(!prom.contains("qiv2_quota_full_in_seconds{host=\"h'2\""));
        // Failed rounds are counted by serve only.
        QVERIFY(!prom.contains("qiv2_quota_check_failed_rounds"));
        QList<TCheckResult> counted = results;
        // The failed-rounds series appears once FailedRounds is set, here to 3.
        counted[1].FailedRounds = 3;
        QVERIFY(FormatCheckReport(TCheckFormat::Prometheus, counted, 80, 95)
                    .contains("qiv2_quota_check_failed_rounds{host=\"h'2\",port=\"143\",user=\"bob\"} 3\n"));

        // Results keep their order in the array; a missing forecast or alert is an explicit null
        // key rather than an absent one.
        const QJsonArray json =
            QJsonDocument::fromJson(FormatCheckReport(TCheckFormat::Json, results, 80, 95).toUtf8()).array();
        QCOMPARE(json.at(0)["full_in_days"], QJsonValue(12));
        QCOMPARE(json.at(0)["alert"], QJsonValue("Mailbox \"nearly\" full"));
        QVERIFY(json.at(1)["full_in_days"].isNull() && json.at(1).toObject().contains("full_in_days"));
        QVERIFY(json.at(1)["alert"].isNull() && json.at(1).toObject().contains("alert"));

        // A text-file collector refuses a whole file with one series twice: the same user on two ports
        // differs by port, the same mailbox listed twice by its place in the accounts file.
        TCheckResult otherPort = ok, again = ok;
        // A different port alone keeps the series distinct, so otherPort gets no index label,
        // while ok and again collide on host, port and user and both gain an index label with
        // their Index.
        otherPort.Port = 143;
        otherPort.Index = 1;
        again.Index = 2;
        const QStringList series =
            FormatCheckReport(TCheckFormat::Prometheus, {ok, otherPort, again}, 80, 95).split('\n');
        // Only the series name and labels are kept, everything before the first space.
        QStringList used = series.filter(QRegularExpression("^qiv2_quota_used_bytes\\{"));
        for (QString& line : used)
            line = line.section(' ', 0, 0);
        QCOMPARE(used,
                 (QStringList{
                     "qiv2_quota_used_bytes{host=\"imap.example.com\",port=\"993\",user=\"al\\\"ice\\\\\","
                     "index=\"0\"}",
                     "qiv2_quota_used_bytes{host=\"imap.example.com\",port=\"143\",user=\"al\\\"ice\\\\\"}",
                     "qiv2_quota_used_bytes{host=\"imap.example.com\",port=\"993\",user=\"al\\\"ice\\\\\","
                     "index=\"2\"}"}));
        // Apart from blanks and comment lines, no line may appear twice in the output.
        for (const QString& line : series)
            QVERIFY2(line.isEmpty() || series.count(line) == 1 || line.startsWith('#'), qPrintable(line));
        // Two user names that differ only in a lone surrogate are the same once in UTF-8: still two series.
        TCheckResult loneHigh = ok, loneLow = ok;
        // The collision is judged on the encoded text, so loneLow still gets an index label.
        loneHigh.User = QString("x") + QChar(0xd800);
        loneLow.User = QString("x") + QChar(0xdc00);
        loneLow.Index = 1;
        const QByteArray encoded =
            FormatCheckReport(TCheckFormat::Prometheus, {loneHigh, loneLow}, 80, 95).toUtf8();
        QList<QByteArray> percents;
        for (const QByteArray& line : encoded.split('\n'))
            if (line.startsWith("qiv2_quota_percent{"))
                percents << line;
        QCOMPARE(percents.size(), 2);
        QVERIFY2(percents[0] != percents[1] && percents[1].contains("index=\"1\""), percents[1].constData());

        const QString table = FormatCheckReport(TCheckFormat::Table, results, 80, 95);
        // Table sizes show two decimals with a unit; the error text is kept as is, "|" included.
        QVERIFY(table.contains("512.00 KB") && table.contains("1.00 MB") && table.contains("50%"));
        QVERIFY(table.contains("ERROR connecting to h'2: refused | closed"));
        // The first line is the header, and the first result's row carries its forecast.
        QVERIFY(table.section('\n', 0, 0).contains("Full in"));
        QVERIFY(table.section('\n', 1, 1).contains("12 days"));
    }

    // A history CSV cell that a spreadsheet would run as a formula stays text (quoted, an apostrophe first),
    // and the file still reads as CSV: one record a line, every other cell as it was.
    void historyCsvKeepsFormulasText_data() {
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("cell");
        // A cell starting with "=" gets an apostrophe in front, is wrapped in double quotes, and
        // each inner quote is doubled.
        QTest::newRow("=") << "=HYPERLINK(\"http://x.example\",\"open\")"
                           << "\"'=HYPERLINK(\"\"http://x.example\"\",\"\"open\"\")\"";
        QTest::newRow("+") << "+1-555-0100 call us"
                           << "\"'+1-555-0100 call us\"";
        QTest::newRow("-") << "-2+3"
                           << "\"'-2+3\"";
        QTest::newRow("@") << "@SUM(A1)"
                           << "\"'@SUM(A1)\"";
        // An "=" anywhere but the start leaves the cell untouched and unquoted.
        QTest::newRow("elsewhere in the text") << "Quota = 1 GB"
                                               << "Quota = 1 GB";
        // An empty alert yields an empty last cell.
        QTest::newRow("none") << ""
                              << "";
    }
    void historyCsvKeepsFormulasText() {
        QFETCH(QString, alert);
        QFETCH(QString, cell);
        THistoryReading reading;
        reading.TimeMs = 1'700'000'000'000;
        // A negative number still begins with "-" yet must stay bare, while the user name starting
        // with "=" is protected like the alert.
        reading.UsedKB = -5; // numbers are no text: never quoted
        reading.LimitKB = 10;
        reading.Ok = true;
        reading.Alert = alert;
        const QString csv =
            FormatHistoryReport(THistoryFormat::Csv, {{{"imap.example", 993, "=alice"}, reading}});
        // Records end in CR LF, and the error cell of a successful reading is empty.
        QCOMPARE(csv, "host,port,user,time,used_kb,limit_kb,ok,error,alert\r\n"
                      "imap.example,993,\"'=alice\",2023-11-14T22:13:20Z,-5,10,true,," +
                          cell + "\r\n");
    }

    void serverAlertText_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("alert");
        // The alert is the text after a bracketed ALERT code in an OK, NO or BYE line, tagged or
        // untagged.
        QTest::newRow("greeting") << QByteArray("* OK [ALERT] System down at 18:00")
                                  << "System down at 18:00";
        // An OVERQUOTA code counts as an alert too.
        QTest::newRow("tagged NO") << QByteArray("a1 NO [OVERQUOTA] Mailbox is full") << "Mailbox is full";
        QTest::newRow("lower case, CR LF") << QByteArray("* no [alert] Watch out\r\n") << "Watch out";
        QTest::newRow("bye") << QByteArray("* BYE [ALERT] Going down") << "Going down";
        // A code with no text after it yields the code's own name.
        QTest::newRow("bare code") << QByteArray("C3 OK [OVERQUOTA]") << "OVERQUOTA";
        // Any other response code yields a null string.
        QTest::newRow("other code") << QByteArray("* OK [CAPABILITY IMAP4rev1] ready") << QString();
        // The code must come right after the status word of a status response; a code elsewhere in
        // the line is ignored.
        QTest::newRow("not a status") << QByteArray("* QUOTA \"\" (STORAGE 1 2) [ALERT] x") << QString();
        QTest::newRow("code later in text") << QByteArray("* OK hello [ALERT] x") << QString();
        // A continuation never carries an alert.
        QTest::newRow("continuation") << QByteArray("+ [ALERT] x") << QString();
    }
    void serverAlertText() {
        QFETCH(QByteArray, line);
        QFETCH(QString, alert);
        QCOMPARE(ServerAlertText(line), alert);
    }
};

// Builds a QCoreApplication without GUI and runs every private slot; the moc include is required
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestImapParse)
#include "tst_imap_parse.moc"
