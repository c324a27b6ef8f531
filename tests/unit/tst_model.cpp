/*
 * Unit tests for the mailbox record, its list, byte-size text, the column comparator, quota
 * resources and the application configuration, run as one Qt Test object. Each data-driven test
 * pairs a _data slot, which fills rows with QTest::newRow, with a slot of the same name that
 * fetches each row's columns by name and type. The TestHome member gives the configuration tests a
 * home folder, and its writeConfig changes what the next AppConfig call returns. The configuration
 * tests end by writing an empty configuration, so later slots see the built-in values. The
 * locale-dependent checks set the C locale before comparing or restore it before returning.
 */
#include "TestHome.h"
#include "TestQuota.h"
#include "config/Configuration.h"
#include "model/CompareMailboxes.h"
#include "model/FormatByteSize.h"
#include "model/MailAccountClass.h"
#include "model/MailboxColumns.h"
#include "model/QuotaResources.h"

#include <QDir>
#include <QtTest>

namespace {

// Builds a record with only host, user and the two KB figures set, leaving every other field at
// its default, so that in a comparator row the left and right records differ only in the column
// under test.
TMailAccount mailbox(const QString& host, const QString& user = {}, qint64 kbUsed = 0, qint64 kbMax = 0) {
    TMailAccount a;
    a.Host = host;
    a.User = user;
    a.KBUsed = kbUsed;
    a.KBMax = kbMax;
    return a;
}

// Takes the record by value, applies the change to that copy and returns it, so one base record
// can yield several variants inside a row without being modified itself.
TMailAccount with(TMailAccount a, const std::function<void(TMailAccount&)>& change) {
    change(a);
    return a;
}

} // namespace

// Registers TMailAccount with the meta-type system, which QTest::addColumn and QFETCH need in
// order to store it as a row column and fetch it back.
Q_DECLARE_METATYPE(TMailAccount)

class TestModel : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    // Pins the defaults of a default-constructed record, configuration and quota, so the
    // out-of-range case in the next slot can be told apart from a plain default.
    void recordDefaults() {
        const TMailAccount a;
        QCOMPARE(a.Port, 993);
        QCOMPARE(a.Timeout_Seconds, 10); // not the reader's 5
        QVERIFY(a.Host.isEmpty() && a.Password.isEmpty() && a.RefreshToken.isEmpty());
        // AuthMethod and OAuth2Provider are summed with the two KB figures, and the expected total
        // of 0 stands for all four being zero.
        QCOMPARE(a.KBUsed + a.KBMax + a.AuthMethod + a.OAuth2Provider, 0);

        const TConfigData c;
        QCOMPARE(c.OccupationThreshold, 80);
        QCOMPARE(c.RefreshInMinutes, 60);
        QVERIFY(!c.startMinimized && !c.autoStart && !c.DontShowTutorial);

        const TQuota q;
        QVERIFY(q.Used == 0 && q.Max == 0 && q.Percent == 0 && !q.EndWithError && q.Error.isEmpty());
    }

    // Get hands out copies: editing the returned record leaves the list unchanged until Set stores
    // it back.
    void listReadsCopiesAndZeroOutsideRange() {
        TMailAccountList list;
        for (const char* host : {"a", "b", "c"}) {
            TMailAccount a;
            a.Host = host;
            list.Add(a);
        }
        TMailAccount copy = list.Get(1);
        copy.Host = "changed";
        QCOMPARE(list.Get(1).Host, QString("b"));
        list.Set(1, copy);
        QCOMPARE(list.Get(1).Host, QString("changed"));

        // An index before the start, one at Count and one past it each return a zeroed record, not
        // a defaulted one: Port is 0 rather than 993 and Timeout_Seconds is 0 rather than 10.
        for (qsizetype i : {qsizetype(-1), qsizetype(3), qsizetype(5)}) {
            const TMailAccount z = list.Get(i);
            QCOMPARE(z.Port, 0);
            QCOMPARE(z.Timeout_Seconds, 0);
            QCOMPARE(z.SSL_Required, false);
            QVERIFY(z.Host.isEmpty());
        }
        // Deleting index 0 shifts the rest down, so the changed record moves from index 1 to index
        // 0.
        list.Delete(0);
        QCOMPARE(list.Count(), 2);
        QCOMPARE(list.Get(0).Host, QString("changed"));
    }

    // Sizes are scaled by 1024 per unit up to TB and shown with two decimals. Below 1024 the whole
    // count is shown in B, and a negative count gives N/A.
    void formatByteSize_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-1) << "N/A";
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.00 KB";
        QTest::newRow("1536") << qint64(1536) << "1.50 KB";
        // 1048575 B is 1023.999 KB: the unit is chosen before rounding, so the size stays in KB
        // and rounds up to 1024.00.
        QTest::newRow("just below MB") << qint64(1048575) << "1024.00 KB";
        QTest::newRow("1 MB") << qint64(1048576) << "1.00 MB";
        QTest::newRow("1 GB") << qint64(1073741824) << "1.00 GB";
        QTest::newRow("2^40") << (qint64(1) << 40) << "1.00 TB";
        // TB is the largest unit, so 5000 TB stays 5000.00 with no thousands separator.
        QTest::newRow("no group separator") << (qint64(5000) << 40) << "5000.00 TB";
        // 30000000 KB divided by 1048576 is 28.610 GB, which rounds to 28.61.
        QTest::newRow("30 000 000 KB") << qint64(30000000) * 1024 << "28.61 GB";
    }
    void formatByteSize() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        // The expected texts use a dot and FormatByteSize follows the default locale, so each row
        // first sets the default locale to C.
        QLocale::setDefault(QLocale::c());
        QCOMPARE(FormatByteSize(bytes), text);
    }

    // An Italian default locale turns the decimal point into a comma but, as with C, adds no group
    // separator. The C locale is restored at the end so later slots are unaffected.
    void formatByteSizeUsesLocaleSeparator() {
        QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
        QCOMPARE(FormatByteSize(1536), QString("1,50 KB"));
        QCOMPARE(FormatByteSize(qint64(5000) << 40), QString("5000,00 TB"));
        QLocale::setDefault(QLocale::c());
    }

    // Ascending order; the descending one is its reverse.
    void compareMailboxes_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<TMailAccount>("left");
        QTest::addColumn<TMailAccount>("right");
        QTest::addColumn<int>("order");

        const TMailAccount a = mailbox("a.example");
        // A mailbox with no limit sorts before one at 0 %, even when it has KB used.
        QTest::newRow("%: no limit before 0 %")
            << int(colPercent) << mailbox("x", {}, 5, 0) << mailbox("y", {}, 0, 100) << -1;
        // 199/200 is 99.5 %, but percentages are compared as whole numbers, so it ties with
        // 99/100.
        QTest::newRow("%: whole percents, 199/200 is 99/100")
            << int(colPercent) << mailbox("x", {}, 199, 200) << mailbox("y", {}, 99, 100) << 0;
        // The percentage taken is the headline resource's: for the right-hand record the message
        // resource at 9 of 10 (90 %) outweighs storage at 5 %, so the left one at 50 % sorts
        // first.
        QTest::newRow("%: the headline's, the message count here")
            << int(colPercent) << mailbox("x", {}, 50, 100)
            << with(mailbox("y", {}, 5, 100),
                    [](auto& m) {
                        m.QuotaResources = {{"", "STORAGE", 5, 100}, {"", "MESSAGE", 9, 10}};
                    })
            << -1;
        // 2147483648 of 4294967296 is 50 % with both figures past the 32-bit range, so it sorts
        // after 10 %.
        QTest::newRow("%: above 32 bits")
            << int(colPercent) << mailbox("x", {}, 2147483648, 4294967296) << mailbox("y", {}, 10, 100) << 1;
        QTest::newRow("used") << int(colUsed) << mailbox("x", {}, 5, 10) << mailbox("y", {}, 7, 0) << -1;
        QTest::newRow("limit") << int(colMax) << mailbox("x", {}, 0, 100) << mailbox("y", {}, 0, 50) << 1;
        // Surrounding blanks are trimmed and ASCII letters are compared without regard to case, so
        // the two users tie.
        QTest::newRow("user: trimmed, ASCII case ignored")
            << int(colUser) << mailbox("x", " Bob\t") << mailbox("y", "bob") << 0;
        // Letters outside ASCII are compared by code point, and U+00C9 comes after 'z' (U+007A).
        QTest::newRow("user: other letters by code")
            << int(colUser) << mailbox("x", QString::fromUtf8("\u00C9mile")) << mailbox("y", "zed") << 1;
        // Once case is ignored, a prefix sorts before the longer name.
        QTest::newRow("user: the shorter first")
            << int(colUser) << mailbox("x", "bo") << mailbox("y", "BOB") << -1;
        QTest::newRow("webmail") << int(colWebmail) << with(a, [](auto& m) { m.Webmail = "https://b"; })
                                 << with(a, [](auto& m) { m.Webmail = "https://a"; }) << 1;
        // Port 143 sorts before the default 993 of the right-hand record.
        QTest::newRow("port") << int(colPort) << with(a, [](auto& m) { m.Port = 143; }) << a << -1;
        // The right-hand record keeps its default SSL setting, and the expected -1 puts a record
        // with SSL_Required false before it.
        QTest::newRow("SSL: off first")
            << int(colSSL) << with(a, [](auto& m) { m.SSL_Required = false; }) << a << -1;
        QTest::newRow("time-out") << int(colTimeout) << with(a, [](auto& m) { m.Timeout_Seconds = 30; })
                                  << with(a, [](auto& m) { m.Timeout_Seconds = 5; }) << 1;
        // Host comparison ignores case and a trailing blank.
        QTest::newRow("host") << int(colHost) << mailbox("x.example") << mailbox("X.EXAMPLE ") << 0;
        // The glyph column ignores the usage (90 % against 1 %) and orders by host, so b comes
        // after a.
        QTest::newRow("the face column sorts by host")
            << int(colGlyph) << mailbox("b", {}, 90, 100) << mailbox("a", {}, 1, 100) << 1;
        // The password column orders by host without regard to case, a before B, and ignores the
        // passwords, which would give the opposite order.
        QTest::newRow("the password column sorts by host")
            << int(colPassword) << with(mailbox("a"), [](auto& m) { m.Password = "zzz"; })
            << with(mailbox("B"), [](auto& m) { m.Password = "aaa"; }) << -1;
    }
    // Runs each row both ways: ascending must give the row's sign and descending its negation.
    void compareMailboxes() {
        QFETCH(int, column);
        QFETCH(TMailAccount, left);
        QFETCH(TMailAccount, right);
        QFETCH(int, order);
        // Reduces the comparator's result to -1, 0 or 1, because only its sign is checked.
        const auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
        QCOMPARE(sign(CompareMailboxes(left, right, column, true)), order);
        QCOMPARE(sign(CompareMailboxes(left, right, column, false)), -order);
    }

    // What a check's resources leave in the account, and what the stored figures give back: the same
    // headline, storage figures and percentage; the resources kept only where the storage figures do not say
    // all.
    void quotaKeptInTheAccount_data() {
        QTest::addColumn<QList<TQuotaResource>>("resources");
        QTest::addColumn<bool>("kept");
        // With no resources, with a single limited storage resource, or with one that has no
        // limit, the stored Used and Max alone rebuild the quota, so no resource list is kept.
        QTest::newRow("nothing") << QList<TQuotaResource>{} << false;
        QTest::newRow("one storage resource")
            << QList<TQuotaResource>{{"User quota", "STORAGE", 5, 10}} << false;
        QTest::newRow("storage without a limit") << QList<TQuotaResource>{{"", "STORAGE", 5, 0}} << false;
        // Message counts, a second quota root or a non-storage resource cannot be rebuilt from the
        // storage figures, so the resource list is kept.
        QTest::newRow("messages only") << QList<TQuotaResource>{{"", "MESSAGE", 9, 10}} << true;
        QTest::newRow("storage and messages")
            << QList<TQuotaResource>{{"", "STORAGE", 5, 100}, {"", "MESSAGE", 1, 10}} << true;
        QTest::newRow("two roots") << QList<TQuotaResource>{{"User", "STORAGE", 5, 100},
                                                            {"Domain", "STORAGE", 99, 100}}
                                   << true;
        QTest::newRow("annotations only") << QList<TQuotaResource>{{"", "ANNOTATION-STORAGE", 9, 10}} << true;
    }
    // Round trip: SetQuotaResources fills a quota from a check, KeepQuota stores it in an empty
    // account, and StoredQuota rebuilds it from the account alone. The rebuilt quota must match
    // the checked one in figures, percentage and headline kind.
    void quotaKeptInTheAccount() {
        QFETCH(QList<TQuotaResource>, resources);
        QFETCH(bool, kept);
        TQuota checked;
        SetQuotaResources(checked, resources);
        TMailAccount account;
        KeepQuota(account, checked);
        QCOMPARE(account.QuotaResources.isEmpty(), !kept);
        const TQuota stored = StoredQuota(account);
        QCOMPARE(stored.Used, checked.Used);
        QCOMPARE(stored.Max, checked.Max);
        QCOMPARE(stored.Percent, checked.Percent);
        QCOMPARE(HeadlineIsMessages(stored), HeadlineIsMessages(checked));
        // The headlines are compared only by presence, because each pointer points into its own
        // quota.
        QCOMPARE(QuotaHeadline(stored) != nullptr, QuotaHeadline(checked) != nullptr);
    }

    // The texts a row and its tooltip show: messages as counts, never KB; the headline first, then the other
    // limited resources; the root named only where there are several.
    void quotaTexts() {
        TQuota q;
        // Messages at 960 of 1000 (96 %) outweigh storage at 700 of 1000 (70 %), so the message
        // line comes first and storage follows as an Also line in byte-size text.
        SetQuotaResources(q, {{"", "STORAGE", 700, 1000}, {"", "MESSAGE", 960, 1000}});
        QCOMPARE(QuotaResourceLines(q),
                 QStringList({"96 % of the message limit (960 of 1000 messages)",
                              "Also 70 % of the storage limit (700.00 KB of 1000.00 KB)"}));
        // The figure texts still give the storage figures when storage is present, even though the
        // headline is the message count.
        QCOMPARE(QuotaFigureTexts(q).Used, QString("700.00 KB"));
        SetQuotaResources(q, {{"", "MESSAGE", 996, 1000}});
        QCOMPARE(QuotaResourceLines(q), QStringList({"99 % of the message limit (996 of 1000 messages)"}));
        // With messages only, the figures are counts followed by the word messages, not byte
        // sizes.
        QCOMPARE(QuotaFigureTexts(q).Used, QString("996 messages"));
        QCOMPARE(QuotaFigureTexts(q).Limit, QString("1000 messages"));
        // With two storage roots, Domain at 96 of 100 leads. User at 19 of 1048576 KB truncates to
        // 0 %, and its limit shows as 1.00 GB. Each line names its root because there are several.
        SetQuotaResources(q, {{"User quota", "STORAGE", 19, 1048576}, {"Domain quota", "STORAGE", 96, 100}});
        QCOMPARE(QuotaResourceLines(q),
                 QStringList({"96 % of the storage limit of \"Domain quota\" (96.00 KB of 100.00 KB)",
                              "Also 0 % of the storage limit of \"User quota\" (19.00 KB of 1.00 GB)"}));
        // One limited storage resource says nothing the row does not.
        SetQuotaResources(q, {{"", "STORAGE", 7, 10}, {"", "X-ANNOTATION-STORAGE", 1, 0}});
        QVERIFY(QuotaResourceLines(q).isEmpty());
        // A zero limit shows N/A, not the 0 B that FormatByteSize gives for zero.
        SetQuotaResources(q, {{"", "STORAGE", 7, 0}});
        QCOMPARE(QuotaFigureTexts(q).Limit, QString("N/A"));
        // 10 TB.
        SetQuotaResources(q, {{"", "STORAGE", 9000000000, 10737418240}});
        // 10737418240 KB is 10 × 1024³ KB, so the limit reads 10.00 TB, while the usage figure is
        // past the 32-bit range.
        QCOMPARE(QuotaFigureTexts(q).Limit, QString("10.00 TB"));
    }

    // Without a configuration file, the scrambler settings equal the built-in constants and no
    // extra CA file is set. The overrides written next replace only the keys they give.
    void configurationDefaultsAndOverrides() {
        TAppConfig c = *AppConfig();
        QCOMPARE(c.Scrambler.Key, QByteArray(kDefaultScramblerKey));
        QCOMPARE(c.Scrambler.Key.size(), 13);
        QCOMPARE(c.Scrambler.MaskMultiplier, kDefaultMaskMultiplier);
        QCOMPARE(c.Scrambler.MaskAddend, kDefaultMaskAddend);
        QVERIFY(c.ExtraCAFile.isEmpty());

        // The key is quoted and holds #, ; and , characters. The comparison below shows that all
        // 13 bytes reach the key intact.
        home.writeConfig("[Scrambler]\nKey=\"ab#;,cdefghij\"\nMaskMultiplier=3\n"
                         "[TLS]\nExtraCAFile=/tmp/ca.pem\n");
        c = *AppConfig();
        QCOMPARE(c.Scrambler.Key, QByteArray("ab#;,cdefghij"));
        QCOMPARE(c.Scrambler.MaskMultiplier, 3);
        QCOMPARE(c.Scrambler.MaskAddend, kDefaultMaskAddend); // not given: built in
        // Valid overrides record no error.
        QVERIFY(c.Errors.isEmpty());
        QCOMPARE(c.ExtraCAFile, QString("/tmp/ca.pem"));
        // Writing an empty configuration brings back the built-in key and leaves the home empty
        // for later slots.
        home.writeConfig(QString());
        QCOMPARE(AppConfig()->Scrambler.Key, QByteArray(kDefaultScramblerKey));
    }

    // A qiv2.conf that cannot be the UTF-8 INI text it must be is a configuration error, not an empty
    // configuration: its ExtraCAFile (and everything else in it) would be lost without a word.
    void unusableConfigurationFile_data() {
        QTest::addColumn<QByteArray>("bytes"); // null: a folder in the file's place
        QTest::addColumn<QString>("problem");
        const QString ini = QStringLiteral("[TLS]\nExtraCAFile=/tmp/ca.pem\n");
        const QString notUtf8 = QStringLiteral("it is not UTF-8 text (saved as UTF-16?)");
        // The UTF-16 copies pair each character's low byte with a zero byte, in little- or
        // big-endian order, after the matching byte-order mark. This works because the INI text is
        // ASCII.
        QByteArray le("\xFF\xFE");
        QByteArray be("\xFE\xFF");
        for (const QChar ch : ini) {
            le.append(char(ch.unicode())).append('\0');
            be.append('\0').append(char(ch.unicode()));
        }
        QTest::newRow("UTF-16 LE with its byte-order mark") << le << notUtf8;
        QTest::newRow("UTF-16 BE with its byte-order mark") << be << notUtf8;
        // Dropping the first two bytes removes the mark and leaves the zero-interleaved text.
        QTest::newRow("UTF-16 LE without one") << le.mid(2) << notUtf8;
        // The lone 0xA9 byte is not valid UTF-8, so the whole file is refused even though the rest
        // of it is ASCII.
        QTest::newRow("Latin-1") << QByteArray("[About]\nCopyright=\xA9 me\n" + ini.toLatin1()) << notUtf8;
        // A null QByteArray marks the folder row, and the expected problem is only the prefix that
        // comes before the system's reason.
        QTest::newRow("a folder") << QByteArray() << "cannot read it: ";
    }
    void unusableConfigurationFile() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, problem);
        // The configuration file is qiv2.conf in the home's data folder. It is emptied through the
        // home and then removed, so the row can put its own file or folder at that path.
        const QString path = home.dataFolder() + "/qiv2.conf";
        home.writeConfig(QString());
        QFile::remove(path);
        if (bytes.isNull()) {
            QVERIFY(QDir().mkdir(path));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // The raw file was written without writeConfig, so the configuration is reloaded
        // explicitly.
        ReloadAppConfig();
        const TAppConfig c = *AppConfig();
        // The folder is removed before the checks, so a failing check does not leave it behind for
        // later rows. On a file, rmdir simply returns false.
        QDir().rmdir(path);
        // Exactly one error must name the path and the problem and end by saying the built-in
        // values are used. The file's ExtraCAFile is dropped and the key stays built in.
        QCOMPARE(c.Errors.size(), 1);
        QVERIFY2(c.Errors[0].startsWith("Configuration error in " + path + ": " + problem) &&
                     c.Errors[0].endsWith("; the built-in values are used."),
                 qPrintable(c.Errors[0]));
        QVERIFY(c.ExtraCAFile.isEmpty());
        QCOMPARE(c.Scrambler.Key, QByteArray(kDefaultScramblerKey));
        // A UTF-8 byte-order mark is UTF-8.
        home.writeConfig(QString());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The same INI text placed after the three UTF-8 mark bytes is read without error, and its
        // ExtraCAFile takes effect.
        f.write("\xEF\xBB\xBF[TLS]\nExtraCAFile=/tmp/ca.pem\n");
        f.close();
        ReloadAppConfig();
        QVERIFY(AppConfig()->Errors.isEmpty());
        QCOMPARE(AppConfig()->ExtraCAFile, QString("/tmp/ca.pem"));
        home.writeConfig(QString());
    }
};

QTEST_GUILESS_MAIN(TestModel)
#include "tst_model.moc"
