/*
 * Checks how a later launch reaches the program that is already running, and when a sign-in link
 * is accepted. listen() claims a socket path; whoever finds it taken sends its message with
 * forward(), and the first instance emits it as messageReceived. The gate takes a matching link
 * only between begin() and the first such link or cancel().
 */
#include "app/services/SignInCallbackGate.hpp"
#include "app/services/SingleInstance.hpp"
#include "app/support/AppTest.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zerva {
namespace {

class SingleInstanceTest : public test::AppTest {
protected:
    QTemporaryDir dir;
    // Each test has a folder of its own, so it never meets another test's socket or that of a
    // running program.
    QString path() const { return dir.filePath("zerva.sock"); }
};

TEST_F(SingleInstanceTest, ASecondLaunchForwardsItsLinkToTheFirst) {
    SingleInstance first(path());
    ASSERT_EQ(first.listen(), SingleInstance::Claim::first);
    EXPECT_EQ(QFileInfo(path()).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup), 0);
    QSignalSpy received(&first, &SingleInstance::messageReceived);

    SingleInstance second(path());
    EXPECT_EQ(second.listen(), SingleInstance::Claim::another);
    // The second launch blocks on its side; it runs on a thread of its own so the first can answer.
    bool forwarded = false;
    QThread* sender = QThread::create([&] { forwarded = second.forward("zerva://auth/callback?code=abc"); });
    sender->start();
    // Waiting on the spy runs this thread's event loop, which lets the first instance receive the
    // message. The thread is joined afterwards, before forwarded is read.
    ASSERT_TRUE(received.wait(5000));
    sender->wait();
    delete sender;
    EXPECT_TRUE(forwarded);
    EXPECT_EQ(received.first().first().toString(), "zerva://auth/callback?code=abc");
}

TEST_F(SingleInstanceTest, ForwardFailsWhenNoInstanceRuns) {
    SingleInstance lone(path());
    EXPECT_FALSE(lone.forward("show", 200));
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedProcessIsTakenOver) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path());
    // The copy below has no bound of its own. Strictly less also leaves room for the closing zero,
    // which the zeroed address already holds.
    ASSERT_LT(native.size(), static_cast<qsizetype>(sizeof address.sun_path));
    std::memcpy(address.sun_path, native.constData(), native.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd); // bound, never listening: what a killed process leaves behind
    // Closing a bound socket does not remove its file, and this leftover is what listen() has to
    // get past.
    ASSERT_TRUE(QFileInfo::exists(path()));

    SingleInstance instance(path());
    EXPECT_EQ(instance.listen(), SingleInstance::Claim::first);
}

TEST_F(SingleInstanceTest, AFolderThatTakesNoSocketIsSaidToBeUnavailable) {
    // A folder that is not there takes no lock file, as one without write access does (which root ignores).
    const QString missing = dir.filePath("gone/zerva.sock");
    SingleInstance instance(missing);
    QString why;
    EXPECT_EQ(instance.listen(&why), SingleInstance::Claim::unavailable);
    EXPECT_TRUE(why.contains(dir.filePath("gone"))) << why.toStdString();
}

TEST(SignInCallbackGate, TakesOnlyTheFirstCallbackOfAPendingSignIn) {
    SignInCallbackGate gate;
    QSignalSpy accepted(&gate, &SignInCallbackGate::callback);
    struct Case {
        bool begin;
        QString link;
        bool taken;
    };
    // The cases run in order on one gate, so state carries over. Links of another path or scheme
    // do not use up the pending sign-in, which is why the fourth case is still taken and the fifth
    // is not. The last begins again and shows that an upper-case scheme and an empty host match
    // too.
    const Case cases[] = {
        {false, "zerva://auth/callback?access_token=attacker", false},
        {true, "zerva://settings", false},
        {false, "https://auth/callback", false},
        {false, "zerva://auth/callback?access_token=mine", true},
        {false, "zerva://auth/callback?access_token=second", false},
        {true, "ZERVA:///auth/callback?x=1", true},
    };
    for (const Case& c : cases) {
        if (c.begin) gate.begin();
        EXPECT_EQ(gate.offer(QUrl(c.link)), c.taken) << c.link.toStdString();
    }
    // One signal for each accepted link: refused ones emit nothing.
    ASSERT_EQ(accepted.count(), 2);
    EXPECT_EQ(accepted.first().first().toUrl().query(), "access_token=mine");
    gate.begin();
    gate.cancel();
    EXPECT_FALSE(gate.offer(QUrl("zerva://auth/callback")));
}

} // namespace
} // namespace zerva
