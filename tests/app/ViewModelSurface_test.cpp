// Every view-model member the pages and presenters name exists on the real view model: QML reads, writes
// and calls of `vm.<name>` in the module's source files, and the presenters' calls, writes, reads and
// watches through ViewModelAccess (which stay quiet when a name is missing, so a button would do nothing).
#include "app/support/AppTest.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

#include <QDirIterator>
#include <QFile>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QRegularExpression>

namespace zerva {
namespace {

using ViewModelSurface = test::AppTest;

// Maps each file's path to its text, subfolders included. A file that can't be opened is left out
// without an error, and a wrong folder gives an empty map, so callers check the number of files
// before relying on the result.
QMap<QString, QString> sources(const QString& folder, const QStringList& patterns) {
    QMap<QString, QString> files;
    QDirIterator it(QStringLiteral(ZERVA_APP_SOURCE_DIR) + "/" + folder, patterns, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly)) files.insert(it.filePath(), QString::fromUtf8(file.readAll()));
    }
    return files;
}

// Line comments out (a "//" inside a string such as a URL follows a letter or a colon, and stays).
QString withoutComments(const QString& text) {
    // The character before the slashes is captured so that the replacement can put it back; the
    // multiline option lets ^ match at the start of every line, not just of the text.
    static const QRegularExpression comment(QStringLiteral("(^|[\\s;{}(),])//[^\\n]*"),
                                            QRegularExpression::MultilineOption);
    QString out = text;
    out.replace(comment, QStringLiteral("\\1"));
    return out;
}

// The number of arguments of the call whose "(" is at `open`, or -1 when the parenthesis is not closed.
int argumentCount(const QString& text, qsizetype open) {
    int depth = 0;
    int commas = 0;
    // Set once anything but white space appears inside the outer parenthesis; it separates f(),
    // with 0 arguments, from f(a), with 1, as neither has a comma.
    bool any = false;
    QChar quote;
    for (qsizetype i = open; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Inside a string only its closing quote matters. A backslash skips the next character, so
        // an escaped quote doesn't end the string, and commas and brackets in it are not counted.
        if (!quote.isNull()) {
            if (c == QLatin1Char('\\')) ++i;
            else if (c == quote) quote = QChar();
            continue;
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('`')) {
            quote = c;
            any = true;
        } else if (c == QLatin1Char('(') || c == QLatin1Char('[') || c == QLatin1Char('{')) {
            // The outer parenthesis raises depth from 0 and is no argument itself; a bracket
            // opened deeper is part of one, so g([]) has 1 argument.
            if (depth++ > 0) any = true;
        } else if (c == QLatin1Char(')') || c == QLatin1Char(']') || c == QLatin1Char('}')) {
            // Back at depth 0 the call is closed. For k(a, [b, c], {d: 1, e: 2}, "x, y", m(n, o))
            // four commas were seen at depth 1, which makes 5 arguments.
            if (--depth == 0) return any ? commas + 1 : 0;
        } else if (c == QLatin1Char(',') && depth == 1) {
            ++commas;
        } else if (!c.isSpace()) {
            any = true;
        }
    }
    return -1;
}

// The static meta-object is enough for all lookups, so no view model has to be built. It also
// covers members inherited from the base classes.
const QMetaObject& meta() {
    return ZervaViewModel::staticMetaObject;
}

bool hasProperty(const QString& name) {
    return meta().indexOfProperty(name.toUtf8().constData()) >= 0;
}

bool isWritable(const QString& name) {
    const int index = meta().indexOfProperty(name.toUtf8().constData());
    return index >= 0 && meta().property(index).isWritable();
}

// A method (invokable, slot or signal) of that name taking that many arguments; -1: any number.
bool hasMethod(const QString& name, int arguments = -1) {
    for (int i = 0; i < meta().methodCount(); ++i) {
        const QMetaMethod method = meta().method(i);
        // Private slots and invokables don't count as reachable; signals are let through whatever
        // access is reported for them.
        if (method.access() == QMetaMethod::Private && method.methodType() != QMetaMethod::Signal) continue;
        if (QString::fromLatin1(method.name()) != name) continue;
        // A wrong count doesn't end the search, because an overload may follow. moc also lists a
        // method with default arguments once for each shorter form, so calls that leave those out
        // match too.
        if (arguments < 0 || method.parameterCount() == arguments) return true;
    }
    return false;
}

TEST_F(ViewModelSurface, ArgumentsAreCountedAtTheTopLevelOnly) {
    const QString text = QStringLiteral("f() g( ) h(a) k(a, [b, c], {d: 1, e: 2}, \"x, y\", m(n, o))");
    // indexOf finds the function's letter, and adding 1 gives the position of its opening
    // parenthesis, where counting has to start.
    EXPECT_EQ(argumentCount(text, text.indexOf("f(") + 1), 0);
    EXPECT_EQ(argumentCount(text, text.indexOf("g(") + 1), 0);
    EXPECT_EQ(argumentCount(text, text.indexOf("h(") + 1), 1);
    EXPECT_EQ(argumentCount(text, text.indexOf("k(") + 1), 5);
    EXPECT_EQ(argumentCount(QStringLiteral("f(a"), 1), -1);
    EXPECT_EQ(withoutComments("a // vm.gone()\nb(\"https://x\") // c"), "a \nb(\"https://x\") ");
}

TEST_F(ViewModelSurface, EveryNameTheQmlFilesUseOfTheViewModelExists) {
    const QMap<QString, QString> files = sources(QStringLiteral("qml"), {QStringLiteral("*.qml")});
    // Without this floor a wrong source directory would leave the loop with nothing to check and
    // the test would pass.
    ASSERT_GT(files.size(), 20) << "the module's QML sources under " << ZERVA_APP_SOURCE_DIR;
    // Group 2 tells the kind of use: an opening parenthesis is a call, a single equals sign a
    // write, anything else a read. The lookahead keeps a comparison such as vm.x == 1 from being
    // taken for a write.
    static const QRegularExpression use(QStringLiteral("\\bvm\\.([A-Za-z_][A-Za-z0-9_]*)(\\s*\\(|\\s*=(?!=))?"));
    int calls = 0;
    int reads = 0;
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        const QString text = withoutComments(file.value());
        const std::string where = file.key().toStdString();
        for (auto it = use.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString name = match.captured(1);
            const QString tail = match.captured(2).trimmed();
            if (tail == QLatin1String("(")) {
                ++calls;
                // Group 2 ends with the parenthesis, so the position before its end is where the
                // arguments open.
                const int arguments = argumentCount(text, match.capturedEnd(2) - 1);
                EXPECT_TRUE(hasMethod(name, arguments))
                    << where << ": vm." << name.toStdString() << " with " << arguments << " arguments";
            } else if (tail == QLatin1String("=")) {
                EXPECT_TRUE(isWritable(name)) << where << ": vm." << name.toStdString() << " is not writable";
            } else {
                ++reads;
                // A name without a parenthesis may also refer to a method or signal, so the name
                // alone is enough here, with any number of parameters.
                EXPECT_TRUE(hasProperty(name) || hasMethod(name)) << where << ": vm." << name.toStdString();
            }
        }
    }
    // These floors fail the test if the pattern stops matching the way the QML files are written.
    EXPECT_GT(calls, 10);
    EXPECT_GT(reads, 30);
}

TEST_F(ViewModelSurface, EveryNameThePresentersUseOfTheViewModelExists) {
    QMap<QString, QString> files = sources(QStringLiteral("presenters"), {QStringLiteral("*.cpp")});
    // The keys are file paths, so files of the same name in the two folders don't replace each
    // other.
    files.insert(sources(QStringLiteral("services"), {QStringLiteral("*.cpp")}));
    ASSERT_GT(files.size(), 10);
    static const QRegularExpression use(
        QStringLiteral("\\bvm_?\\.(call|write|read|readKey)\\(\\s*\"([A-Za-z_][A-Za-z0-9_]*)\""));
    // Takes the first argument of Q_ARG, the type: Q_ARG(QString, id) gives QString.
    static const QRegularExpression argType(QStringLiteral("Q_ARG\\(\\s*([^,]+?)\\s*,"));
    static const QRegularExpression watched(QStringLiteral("\\bvm_?\\.watch\\(\\s*\\{([^}]*)\\}"));
    static const QRegularExpression quoted(QStringLiteral("\"([A-Za-z_][A-Za-z0-9_]*)\""));
    int seen = 0;
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        const QString text = withoutComments(file.value());
        const std::string where = file.key().toStdString();
        for (auto it = use.globalMatch(text); it.hasNext(); ++seen) {
            const QRegularExpressionMatch match = it.next();
            const QString kind = match.captured(1);
            const QString name = match.captured(2);
            if (kind == QLatin1String("call")) {
                const qsizetype open = text.indexOf(QLatin1Char('('), match.capturedStart(1));
                // The member name is itself an argument, so the count is at least 1.
                const int arguments = argumentCount(text, open);
                ASSERT_GE(arguments, 1) << where;
                QStringList types;
                // The types are collected from the opening parenthesis up to the next semicolon,
                // the end of the statement.
                for (auto arg = argType.globalMatch(text.mid(open, text.indexOf(QLatin1Char(';'), open) - open));
                     arg.hasNext();)
                    types.append(arg.next().captured(1));
                // Each argument after the name must be a Q_ARG: call("x", Q_ARG(QString, a)) has 2
                // arguments and 1 type, as the comma inside Q_ARG lies one level deeper.
                ASSERT_EQ(types.size(), arguments - 1) << where << ": " << name.toStdString();
                // indexOfMethod compares signatures as text, so the types must first be in Qt's
                // normalized form, where const QString & becomes QString.
                const QByteArray signature =
                    QMetaObject::normalizedSignature((name + "(" + types.join(',') + ")").toUtf8().constData());
                EXPECT_GE(meta().indexOfMethod(signature.constData()), 0)
                    << where << ": no invokable " << signature.toStdString();
            } else if (kind == QLatin1String("write")) {
                EXPECT_TRUE(isWritable(name)) << where << ": " << name.toStdString() << " is not writable";
            } else {
                EXPECT_TRUE(hasProperty(name)) << where << ": no property " << name.toStdString();
            }
        }
        for (auto it = watched.globalMatch(text); it.hasNext();) {
            const QString list = it.next().captured(1);
            // One watch call can list several names between its braces; each is checked and
            // counted on its own.
            for (auto name = quoted.globalMatch(list); name.hasNext(); ++seen) {
                const QString property = name.next().captured(1);
                EXPECT_TRUE(hasProperty(property)) << where << ": watches no property " << property.toStdString();
            }
        }
    }
    EXPECT_GT(seen, 40);
}

} // namespace
} // namespace zerva
