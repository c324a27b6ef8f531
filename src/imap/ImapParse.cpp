/*
 * Takes single IMAP server lines apart, with no I/O and no state kept between calls.
 * ParseImapResponseLine sorts a line into continuation, untagged, tagged or other, and the alert
 * and quota-step helpers build on that result. ServerText filters every piece of server text that
 * is kept. While a GETQUOTAROOT answer is read, QuotaRootReadStep decides for each line whether to
 * stop or to keep it. The kept lines, already stripped of "* ", then go to ParseQuotaLine or
 * ParseQuotaRootLine through the small QuotaTokens reader.
 */
#include "imap/ImapParse.h"

#include <cctype>

namespace {

// The word starting at pos (up to the next space) and the position after the space that ends it.
QByteArray wordAt(const QByteArray& line, qsizetype pos, qsizetype* next) {
    // With no space after the word it runs to the line's end and next becomes the line size, so a
    // caller sees pos >= size as "nothing follows". For "A1 OK done" from 0 the result is "A1"
    // with next 3.
    qsizetype end = line.indexOf(' ', pos);
    if (end < 0)
        end = line.size();
    *next = end < line.size() ? end + 1 : end;
    return line.mid(pos, end - pos);
}

bool isNumber(const QByteArray& word) {
    // An empty word is not a number, so an untagged line without a message number keeps its first
    // word as the name.
    if (word.isEmpty())
        return false;
    for (const char c : word)
        if (c < '0' || c > '9')
            return false;
    return true;
}

QByteArray withoutLineEnd(QByteArray line) {
    // Any run of trailing CR and LF goes, so "x\r\n\r\n" becomes "x".
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

QString ServerText(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes);
    // Compacts in place: kept never passes the read position, so each slot written over has
    // already been read.
    qsizetype kept = 0;
    for (const QChar c : std::as_const(text)) {
        const char16_t u = c.unicode();
        if (u == u'\t')
            text[kept++] = u' ';
        else if (u >= 0x20 && (u < 0x7f || u > 0x9f))
            text[kept++] = c;
    }
    text.truncate(kept);
    return text;
}

QString ServerAlertText(const QByteArray& raw) {
    const ImapResponseLine r = ParseImapResponseLine(raw);
    // A tagged line carries its status word in status, an untagged one in name.
    const QByteArray& word = r.kind == ImapResponseLine::Tagged ? r.status : r.name;
    static const QList<QByteArray> statusWords{"OK", "NO", "BAD", "BYE", "PREAUTH"};
    if (r.kind == ImapResponseLine::Other || r.kind == ImapResponseLine::Continuation ||
        !statusWords.contains(word))
        return {};
    const QByteArray text = r.text.trimmed();
    // The upper-cased copy only matches the code regardless of case; the text returned is cut from
    // the original, so its case is kept. "* OK [alert] Disk full" gives "Disk full", and "* NO
    // [OVERQUOTA]" gives "OVERQUOTA".
    const QByteArray upper = text.toUpper();
    for (const QByteArray& code : {QByteArrayLiteral("[ALERT]"), QByteArrayLiteral("[OVERQUOTA]")}) {
        if (upper.startsWith(code)) {
            const QString rest = ServerText(text.mid(code.size())).trimmed();
            // A bare code still tells the user something.
            return rest.isEmpty() ? QString::fromLatin1(code.mid(1, code.size() - 2)) : rest;
        }
    }
    return {};
}

ImapResponseLine ParseImapResponseLine(const QByteArray& raw) {
    const QByteArray line = withoutLineEnd(raw);
    ImapResponseLine r;
    // Tested first, so "+ ready" is a continuation with text "ready" whatever follows.
    if (line.startsWith('+')) {
        r.kind = ImapResponseLine::Continuation;
        r.text = line.mid(1).trimmed();
        return r;
    }
    if (line.startsWith("* ")) {
        r.kind = ImapResponseLine::Untagged;
        qsizetype pos = 2;
        QByteArray word = wordAt(line, pos, &pos);
        if (isNumber(word)) // "* 12 EXISTS", "* 3 FETCH ..."
            word = wordAt(line, pos, &pos);
        r.name = word.toUpper();
        // For "* 3 FETCH (FLAGS ())" the name is FETCH and the text "(FLAGS ())".
        r.text = line.mid(pos);
        return r;
    }
    qsizetype pos = 0;
    const QByteArray tag = wordAt(line, 0, &pos);
    // Something must follow the tag's space: "A1 " and "A1" both stay Other.
    if (tag.isEmpty() || pos >= line.size())
        return r; // a lone word: neither tagged nor untagged
    r.kind = ImapResponseLine::Tagged;
    r.tag = tag;
    // "A1 OK" gives status OK and an empty text.
    r.status = wordAt(line, pos, &pos).toUpper();
    r.text = line.mid(pos);
    return r;
}

QStringList CapabilityList(const QByteArray& words) {
    QStringList caps;
    // Splitting on single spaces leaves empty pieces where spaces repeat; they are skipped.
    for (const QByteArray& w : withoutLineEnd(words).split(' '))
        if (!w.isEmpty())
            caps << QString::fromLatin1(w).toUpper();
    return caps;
}

QStringList CapabilitiesFromResponseCode(const QByteArray& text) {
    const QByteArray t = withoutLineEnd(text).trimmed();
    if (!t.toUpper().startsWith("[CAPABILITY "))
        return {};
    const qsizetype close = t.indexOf(']');
    // 12 is the length of "[CAPABILITY "; without a ']' the rest of the text is taken.
    // "[CAPABILITY IMAP4rev1 AUTH=PLAIN] ready" gives IMAP4REV1 and AUTH=PLAIN.
    return CapabilityList(t.mid(12, close < 0 ? -1 : close - 12));
}

bool IsImapAtom(const QByteArray& text) {
    if (text.isEmpty())
        return false;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Control bytes, space, DEL and every non-ASCII byte fail, as do the listed specials.
        if (c <= 32 || c >= 127 || c == '(' || c == ')' || c == '{' || c == '%' || c == '*' || c == '"' ||
            c == '\\' || c == ']')
            return false;
    }
    return true;
}

QByteArray ImapQuoted(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

QuotaReadStep QuotaRootReadStep(const QByteArray& raw, const QByteArray& tag) {
    const QByteArray line = withoutLineEnd(raw);
    const ImapResponseLine r = ParseImapResponseLine(line);
    QuotaReadStep step;
    if (r.kind == ImapResponseLine::Untagged) {
        if (r.name == "QUOTA" || r.name == "QUOTAROOT") {
            step.action = r.name == "QUOTA" ? QuotaReadStep::QuotaLine : QuotaReadStep::QuotaRoots;
            // The first two bytes are the "* " ParseImapResponseLine matched.
            step.line = line.mid(2);
        } else if (r.name == "BYE") {
            step.action = QuotaReadStep::Bye;
        }
        // Any other untagged line leaves the action at Continue.
        return step; // capability or status updates: dropped
    }
    if (r.kind == ImapResponseLine::Tagged && r.tag == tag) {
        step.action = QuotaReadStep::Completed;
        // The upper-cased status word, such as "OK" or "NO".
        step.code = ServerText(r.status);
        return step;
    }
    // Neither untagged nor ours: the read ends there and the first word stands as the code.
    step.action = QuotaReadStep::Completed;
    qsizetype next = 0;
    step.code = ServerText(wordAt(line, 0, &next));
    return step;
}

namespace {

// Reads the parts of a quota response one at a time; every read skips the spaces before it.
class QuotaTokens {
public:
    explicit QuotaTokens(const QByteArray& line) : m_line(line) {}

    bool atEnd() {
        skipSpaces();
        return m_pos >= m_line.size();
    }
    bool take(char c) {
        skipSpaces();
        if (m_pos < m_line.size() && m_line[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // An atom or a quoted string (a literal is not taken).
    bool astring(QByteArray* out) {
        skipSpaces();
        if (m_pos >= m_line.size())
            return false;
        out->clear();
        // A backslash takes the next byte as it is; an unclosed quote or a trailing backslash
        // fails.
        if (m_line[m_pos] == '"') {
            for (++m_pos; m_pos < m_line.size(); ++m_pos) {
                char c = m_line[m_pos];
                if (c == '"') {
                    ++m_pos;
                    return true;
                }
                if (c == '\\') {
                    if (++m_pos >= m_line.size())
                        return false;
                    c = m_line[m_pos];
                }
                *out += c;
            }
            return false;
        }
        return atom(out);
    }
    bool atom(QByteArray* out) {
        skipSpaces();
        const qsizetype start = m_pos;
        // Stops at the bytes that end or open another part, so "STORAGE)" yields "STORAGE" and
        // leaves ")" to take.
        while (m_pos < m_line.size() && m_line[m_pos] != ' ' && m_line[m_pos] != '(' &&
               m_line[m_pos] != ')' && m_line[m_pos] != '"' && m_line[m_pos] != '{')
            ++m_pos;
        *out = m_line.mid(start, m_pos - start);
        return !out->isEmpty();
    }
    // A number64: digits only, at most 2^63 - 1.
    bool number(qint64* out) {
        QByteArray digits;
        // isNumber rejects signs; toLongLong fails past 2^63 - 1, so "9223372036854775808" is
        // refused.
        if (!atom(&digits) || !isNumber(digits))
            return false;
        bool ok = false;
        *out = digits.toLongLong(&ok);
        return ok;
    }

private:
    void skipSpaces() {
        while (m_pos < m_line.size() && m_line[m_pos] == ' ')
            ++m_pos;
    }
    // Only a reference, so the reader must not outlive the array it was given; both parsers hold
    // it in a local of the same scope.
    const QByteArray& m_line;
    qsizetype m_pos = 0;
};

} // namespace

bool ParseQuotaLine(const QByteArray& raw, QList<TQuotaResource>* resources) {
    const QByteArray line = withoutLineEnd(raw);
    QuotaTokens t(line);
    QByteArray word, root;
    // For QUOTA "User quota" (STORAGE 10 512) the result is one resource: root "User quota", name
    // STORAGE, usage 10 and limit 512.
    if (!t.atom(&word) || word.toUpper() != "QUOTA" || !t.astring(&root) || !t.take('('))
        return false;
    QList<TQuotaResource> found;
    // Triples repeat until ')'; a line that ends first makes atom fail, so the parse returns
    // false.
    while (!t.take(')')) {
        TQuotaResource r;
        if (!t.atom(&word) || !t.number(&r.Usage) || !t.number(&r.Limit))
            return false;
        r.Root = ServerText(root);
        r.Name = ServerText(word).toUpper();
        found << r;
    }
    // Text after ')' makes the whole line invalid.
    if (!t.atEnd())
        return false;
    *resources << found;
    return true;
}

bool ParseQuotaRootLine(const QByteArray& raw, QStringList* roots) {
    const QByteArray line = withoutLineEnd(raw);
    QuotaTokens t(line);
    QByteArray word;
    // The first astring is the mailbox and is dropped.
    if (!t.atom(&word) || word.toUpper() != "QUOTAROOT" || !t.astring(&word))
        return false;
    QStringList found;
    while (!t.atEnd()) {
        if (!t.astring(&word))
            return false;
        found << ServerText(word);
    }
    *roots = found;
    return true;
}
