/*
 * Tests the password scrambler. ScrambleBytes XORs each byte with a 13-byte key and a mask that
 * depends on the position. EncryptPwd adds an "xor1:" prefix to the Base64 body and wraps it with
 * CR LF, and DecryptPwd reverses all of this, logging what it cannot read. Other tests write
 * [Scrambler] values through the home member's writeConfig and check that values it cannot use are
 * reported in AppConfig()->Errors while the built-in ones stay. The protection-password helpers
 * are checked on TheSettings. Log lines are read back through LogTail.
 */
#include "LogTail.h"
#include "TestHome.h"
#include "config/Configuration.h"
#include "log/LogHelper.h"
#include "model/MailAccountClass.h"
#include "storage/Scrambler.h"

#include <QtTest>

namespace {

// A text of exactly n UTF-8 bytes, with two-byte characters in it.
QString utf8Text(int n) {
    QString s;
    int bytes = 0;
    for (int i = 0; bytes < n; ++i) {
        // A two-byte character is placed only while two bytes still fit; otherwise a one-byte
        // letter fills the gap, so the total lands exactly on n. For n = 4 this gives è (2), b
        // (3), c (4).
        if (i % 3 == 0 && n - bytes >= 2) {
            s += QChar(0x00E8);
            bytes += 2;
        } else {
            s += QChar('a' + i % 26);
            bytes += 1;
        }
    }
    return s;
}

} // namespace

class TestScrambler : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    // With all-zero input, each output byte is just the key byte XOR the position mask, so the
    // mask can be read off directly.
    void scrambleBytesUsesPositionMask() {
        const QByteArray key("0123456789abc");
        const QByteArray zeros(40, '\0');
        const QByteArray out = ScrambleBytes(zeros, key);
        QCOMPARE(out.size(), zeros.size());
        QByteArray plainXor(40, '\0');
        for (int i = 0; i < 40; ++i)
            plainXor[i] = key[i % key.size()];
        // Shows the mask is really applied, not only the repeating key.
        QVERIFY(out != plainXor);
        for (int i = 0; i < 40; ++i) {
            // The key index wraps at 13, the key's length here, and the mask is (i * multiplier +
            // addend) mod 256.
            const int mask = (i * kDefaultMaskMultiplier + kDefaultMaskAddend) % 256;
            QCOMPARE(static_cast<unsigned char>(out[i]), static_cast<unsigned char>(key[i % 13] ^ mask));
        }
        // XOR undoes itself, so scrambling the output again with the same key gives the zeros
        // back.
        QCOMPARE(ScrambleBytes(out, key), zeros);
        // The test requires that an empty key returns the input unchanged.
        QCOMPARE(ScrambleBytes("data", QByteArray()), QByteArray("data"));
    }

    // Pins the built-in key and mask constants: files written by one version must be read by the next.
    void builtInParametersNeverChange() {
        // The first comparison ties EncryptPwd to ScrambleBytes with the built-in key. The literal
        // on the next line pins the exact stored text, so changing the key or a mask constant
        // fails here.
        QCOMPARE(EncryptPwd("password"), QString("xor1:%1").arg(QString::fromLatin1(
                                             ScrambleBytes("password", kDefaultScramblerKey).toBase64())));
        QCOMPARE(EncryptPwd("password"), QStringLiteral("xor1:WjxYz8uM0II="));
        QCOMPARE(DecryptPwd(QStringLiteral("xor1:WjxYz8uM0II=")), QString("password"));
    }

    void roundTripAndWrapping_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QStringList>("bodyLines"); // lengths of the CR LF separated pieces
        // Base64 gives 4 characters per 3 bytes, so a 76-character line holds 57 bytes, and a CR
        // LF follows every full line. 56 bytes make 76 characters and no break. 57 bytes make 76
        // characters plus a CR LF, which leaves an empty last piece. 200 bytes make 268
        // characters: three full lines and 40 more.
        QTest::newRow("56") << 56 << QStringList{"76"};
        QTest::newRow("57 ends with CR LF") << 57 << QStringList{"76", "0"};
        QTest::newRow("58") << 58 << QStringList{"76", "4"};
        QTest::newRow("60") << 60 << QStringList{"76", "4"};
        QTest::newRow("114 is two full lines") << 114 << QStringList{"76", "76", "0"};
        QTest::newRow("200") << 200 << QStringList{"76", "76", "76", "40"};
    }
    void roundTripAndWrapping() {
        QFETCH(int, bytes);
        QFETCH(QStringList, bodyLines);
        // The cases count UTF-8 bytes, so this first confirms that utf8Text hit the size exactly.
        const QString clear = utf8Text(bytes);
        QCOMPARE(clear.toUtf8().size(), bytes);
        const QString value = EncryptPwd(clear);
        QVERIFY(value.startsWith("xor1:"));
        QStringList lengths;
        // mid(5) drops the five-character "xor1:" prefix before splitting on the line breaks.
        for (const QString& piece : value.mid(5).split("\r\n"))
            lengths << QString::number(piece.size());
        QCOMPARE(lengths, bodyLines);
        QCOMPARE(DecryptPwd(value), clear);
    }

    void decryptFailures_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("logLine");
        // An empty value gives an empty result and no log line. The prefix check is
        // case-sensitive, so "XOR1:" is refused like unprefixed text.
        QTest::newRow("empty, silent") << QString() << QString();
        QTest::newRow("upper-case prefix")
            << "XOR1:ZqJKe3djcaXnrWnWfKo="
            << "WARN DecryptPwd warning: unsupported legacy encrypted value format";
        QTest::newRow("clear text from an old file")
            << "secret"
            << "WARN DecryptPwd warning: unsupported legacy encrypted value format";
        // Scrambles to bytes that are not UTF-8.
        QTest::newRow("corrupted body")
            << "xor1:" + QString::fromLatin1(ScrambleBytes("\xff\xfe", kDefaultScramblerKey).toBase64())
            << "ERROR DecryptPwd error: Invalid UTF-8 byte sequence";
    }
    // Every failing value decrypts to an empty string; only the log line tells the cases apart.
    void decryptFailures() {
        QFETCH(QString, value);
        QFETCH(QString, logLine);
        const LogTail log;
        QCOMPARE(DecryptPwd(value), QString());
        if (logLine.isEmpty())
            QVERIFY(log.text().isEmpty());
        else
            QVERIFY2(log.has(logLine), qPrintable(log.text()));
    }

    // Characters outside the Base64 alphabet are skipped on decoding, the same way the CR LF line
    // breaks are.
    void decryptSkipsCharactersOutsideTheAlphabet() {
        const QString value = EncryptPwd(utf8Text(120));
        QVERIFY(value.contains("\r\n"));
        QString noisy = value;
        noisy.insert(10, " \t\n");
        QCOMPARE(DecryptPwd(noisy), utf8Text(120));
    }

    void emptyTextScramblesToEmpty() {
        const LogTail log;
        QCOMPARE(EncryptPwd(QString()), QString());
        QVERIFY(log.text().isEmpty());
    }

    // Under the new key and masks, the value scrambled with the defaults no longer decrypts to the
    // original text.
    void configuredParametersAreUsed() {
        const QString withDefaults = EncryptPwd("secret");
        home.writeConfig("[Scrambler]\nKey=zyxwvutsrqpon\nMaskMultiplier=5\nMaskAddend=1\n");
        const QString withOthers = EncryptPwd("secret");
        QVERIFY(withOthers != withDefaults);
        QCOMPARE(DecryptPwd(withOthers), QString("secret"));
        QVERIFY(DecryptPwd(withDefaults) != QString("secret"));
        // An empty config brings back the built-in values for the tests that follow.
        home.writeConfig(QString());
    }

    // A [Scrambler] value that cannot be used is a configuration error, and all three built-in values stay:
    // secrets are never saved less scrambled than that. The multiplier and addend act modulo 256.
    void refusedScramblerValues_data() {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QStringList>("problems");
        const QString key = QStringLiteral("[Scrambler] Key must be 13 ASCII characters");
        const QString mult =
            QStringLiteral("[Scrambler] MaskMultiplier must be a whole number from 1 to 255");
        const QString add = QStringLiteral("[Scrambler] MaskAddend must be a whole number from 1 to 255");
        // An unquoted comma makes the value a list, so it is refused even though its length alone
        // might look right.
        QTest::newRow("unquoted comma: read as a list") << "Key=abcdef,ghijkl" << QStringList{key};
        QTest::newRow("12 characters") << "Key=abcdefghijkl" << QStringList{key};
        // The quotes keep #, ; and the comma as plain characters, which makes 14 in all.
        QTest::newRow("14 characters") << "Key=\"ab#;,cdefghijk\"" << QStringList{key};
        QTest::newRow("empty") << "Key=" << QStringList{key};
        QTest::newRow("not ASCII") << QString::fromUtf8("Key=\"\u00e8bcdefghijklm\"") << QStringList{key};
        QTest::newRow("multiplier 0") << "MaskMultiplier=0" << QStringList{mult};
        QTest::newRow("multiplier 256") << "MaskMultiplier=256" << QStringList{mult};
        QTest::newRow("addend negative") << "MaskAddend=-1" << QStringList{add};
        QTest::newRow("addend not a number") << "MaskAddend=oops" << QStringList{add};
        QTest::newRow("good key, bad addend: the key is not used either")
            << "Key=zyxwvutsrqpon\nMaskAddend=1000" << QStringList{add};
        QTest::newRow("all three") << "Key=a,b\nMaskMultiplier=x\nMaskAddend=0"
                                   << QStringList{key, mult, add};
    }
    // The built-in result is taken before the config is written. Getting the same result
    // afterwards shows that one bad value drops even the valid ones.
    void refusedScramblerValues() {
        QFETCH(QString, ini);
        QFETCH(QStringList, problems);
        const QString builtIn = EncryptPwd("secret");
        home.writeConfig("[Scrambler]\n" + ini + "\n");
        QStringList expected;
        // One error line per refused value, in the order key, multiplier, addend, each naming the
        // config file in the home data folder.
        for (const QString& p : problems)
            expected << "Configuration error in " + home.dataFolder() + "/qiv2.conf: " + p +
                            "; the built-in scrambler values are used.";
        QCOMPARE(AppConfig()->Errors, expected);
        QCOMPARE(EncryptPwd("secret"), builtIn);
        home.writeConfig(QString());
        QVERIFY(AppConfig()->Errors.isEmpty());
    }

    void protectionPassword_data() {
        QTest::addColumn<QString>("stored"); // as kept in TheSettings
        QTest::addColumn<QString>("entered");
        QTest::addColumn<bool>("isSet");
        QTest::addColumn<bool>("verified");
        // A stored value of only blanks counts as not set. "plain" lacks the prefix, so it counts
        // as set but cannot be decrypted, and no entry matches it. Matching is exact, with case
        // and surrounding blanks included.
        QTest::newRow("nothing stored") << QString() << "" << false << false;
        QTest::newRow("only spaces stored") << "   "
                                            << "   " << false << false;
        QTest::newRow("right password") << EncryptPwd("Open Sesame") << "Open Sesame" << true << true;
        QTest::newRow("other letter case") << EncryptPwd("Open Sesame") << "open sesame" << true << false;
        QTest::newRow("empty entry") << EncryptPwd("Open Sesame") << "" << true << false;
        QTest::newRow("surrounding blanks are part of it") << EncryptPwd(" pw ") << "pw" << true << false;
        QTest::newRow("surrounding blanks match exactly") << EncryptPwd(" pw ") << " pw " << true << true;
        QTest::newRow("unreadable stored value") << "plain"
                                                 << "plain" << true << false;
    }
    void protectionPassword() {
        QFETCH(QString, stored);
        QFETCH(QString, entered);
        QFETCH(bool, isSet);
        QFETCH(bool, verified);
        TheSettings.PasswordViewProtectionPassword = stored;
        QCOMPARE(IsProtectionPasswordSet(), isSet);
        QCOMPARE(VerifyProtectionPassword(entered), verified);
    }

    // The stored value must be scrambled, must not contain the clear text, and must still verify.
    void setProtectionPasswordStoresScrambled() {
        SetProtectionPassword("guard");
        QVERIFY(TheSettings.PasswordViewProtectionPassword.startsWith("xor1:"));
        QVERIFY(!TheSettings.PasswordViewProtectionPassword.contains("guard"));
        QVERIFY(VerifyProtectionPassword("guard"));
    }
};

QTEST_GUILESS_MAIN(TestScrambler)
#include "tst_scrambler.moc"
