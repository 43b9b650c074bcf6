// The chat transcript of a 2,000-message session in a real X window, scrolled up by the mouse wheel as a
// person does (xdotool through the X server): every burst of wheel steps moves the view or brings the next
// older page, until the first message is at the top, and each page comes in above without moving the rows
// shown. And the window goes quiet once two long answers have streamed into one chat. Runs under Xvfb with
// the xcb platform (ctest's app.transcript_wheel); skipped elsewhere.
#include "app/qml/PlaygroundPagePresenterItem.hpp"
#include "app/support/ChatTurnScripts.hpp"
#include "app/support/QmlScene.hpp"
#include "support/MissingProgram.hpp"

#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <tuple>

namespace zerva::test {
namespace {

constexpr int kMessages = 2000;
// Far more bursts than the way up takes; a bound, not a figure.
constexpr int kMaxBursts = 4000;

class TranscriptWheel : public ChatTest {
protected:
    TranscriptWheel() { page.setVm(t->vm.get()); }
    ~TranscriptWheel() override { page.setVm(nullptr); }

    void storeLongSession() {
        PylonSession session;
        session.id = "long";
        session.agentID = kAgent;
        session.title = "long";
        session.createdAt = session.updatedAt = Dates::wholeSeconds(Dates::now());
        for (int i = 0; i < kMessages; ++i) {
            PylonMessage m;
            m.id = "m" + std::to_string(i);
            m.role = i % 2 ? PylonMessage::Role::assistant : PylonMessage::Role::user;
            // Rows of a few heights, as a conversation has.
            m.content = "message " + std::to_string(i) + std::string(static_cast<size_t>(i % 3) * 90, 'x');
            m.createdAt = session.createdAt;
            session.messages.push_back(std::move(m));
        }
        vm().sessionStore()->upsert(session);
    }

    // The transcript alone in a window of its own, over the page.
    std::unique_ptr<QmlScene> transcriptScene() {
        return std::make_unique<QmlScene>(
            "Item {\n required property var presenter\n"
            " PlaygroundTranscript { anchors.fill: parent; presenter: parent.presenter }\n}\n",
            QVariantMap{{"presenter", QVariant::fromValue<QObject*>(&page)}}, QSize(900, 640), false);
    }

    PlaygroundPagePresenterItem page; // the type the page's QML takes
};

double number(QObject* object, const char* name) {
    return object->property(name).toDouble();
}

QQuickItem* rowAt(QQuickItem* list, int index) {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, index));
    return item;
}

// The first row under the view's top edge and how far below that edge it stands; index -1 when none is.
std::pair<int, double> topRow(QQuickItem* list) {
    const double contentY = number(list, "contentY");
    for (double y = contentY; y < contentY + list->height(); y += 4) {
        int index = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, list->width() / 2),
                                  Q_ARG(qreal, y));
        if (QQuickItem* item = index >= 0 ? rowAt(list, index) : nullptr)
            return {index, item->y() - contentY};
    }
    return {-1, 0};
}

TEST_F(TranscriptWheel, AContinuousWheelReachesTheFirstMessageAndPagesComeInWithoutMovingTheView) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (xcb)";
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty()) ZERVA_SKIP_FOR_MISSING("xdotool is not installed (apt-get install xdotool)");

    storeLongSession();
    vm().reloadSessions();
    ASSERT_TRUE(waitFor([&] { return vm().sessions().size() == 1; }));

    // The page is there before a session is opened, as in the app.
    const std::unique_ptr<QmlScene> shown = transcriptScene();
    QmlScene& scene = *shown;
    ASSERT_NE(scene.root(), nullptr);
    QQuickItem* list = scene.item("transcriptList");
    ASSERT_NE(list, nullptr);
    TranscriptModel& transcript = *page.transcript();
    vm().openSessionInPlayground(QStringLiteral("long"));
    ASSERT_TRUE(waitFor([&] { return !vm().playgroundMessages().empty(); }));
    ASSERT_TRUE(page.hasOlderMessages());
    // Opened at its newest page, shown from its end: the last row wholly in sight (the margin below it may
    // not be).
    auto lastRowInSight = [&] {
        return number(list, "contentY") + number(list, "height") >=
               number(list, "originY") + number(list, "contentHeight") - 1;
    };
    ASSERT_TRUE(waitFor([&] { return number(list, "count") == transcript.count() && lastRowInSight(); }))
        << number(list, "count") << " of " << transcript.count() << " rows, contentY "
        << number(list, "contentY") << " of " << number(list, "contentHeight") << ", origin "
        << number(list, "originY");

    // Each page that comes in leaves the row at the top edge where it was; every older message comes in
    // above the rows shown, however the reads fall into pages.
    const int firstRows = transcript.count();
    int kept = -1;
    double keptOffset = 0;
    int pages = 0;
    int rowsAbove = 0;
    QObject::connect(&transcript, &QAbstractItemModel::rowsAboutToBeInserted, list,
                     [&](const QModelIndex&, int first) {
                         kept = -1;
                         if (first != 0) return;
                         // A fast wheel can move the view before it lays out: lay it out so the top row exists.
                         QMetaObject::invokeMethod(list, "forceLayout");
                         std::tie(kept, keptOffset) = topRow(list);
                         if (kept < 0)
                             ADD_FAILURE() << "no row under the view's top edge as page " << pages + 1
                                           << " was about to come in, contentY " << number(list, "contentY");
                     });
    QObject::connect(
        &transcript, &QAbstractItemModel::rowsInserted, list, [&](const QModelIndex&, int first, int last) {
            if (first != 0 || kept < 0) return;
            QMetaObject::invokeMethod(list, "forceLayout");
            ++pages;
            rowsAbove += last - first + 1;
            QQuickItem* row = rowAt(list, kept + last - first + 1);
            ASSERT_NE(row, nullptr) << "the row at the top left the view as page " << pages << " came in";
            const double offset = row->y() - number(list, "contentY");
            EXPECT_LE(std::abs(offset - keptOffset), 1.0)
                << "the row at the top moved by " << offset - keptOffset << " as page " << pages
                << " came in";
        });

    const QString window = QString::number(scene.window().winId());
    auto reachedFirst = [&] {
        return !page.hasOlderMessages() && list->property("atYBeginning").toBool() &&
               transcript.rows().front().key == QLatin1String("m0");
    };
    int bursts = 0;
    while (!reachedFirst()) {
        ASSERT_LT(++bursts, kMaxBursts);
        const double contentY = number(list, "contentY");
        const int rows = transcript.count();
        // Ten steps of the wheel upwards over the middle of the view (button 4), as one turn of it.
        QProcess wheel;
        wheel.start(xdotool, {"mousemove", "--window", window, "450", "320", "click", "--repeat", "10",
                              "--delay", "8", "4"});
        ASSERT_TRUE(wheel.waitForStarted());
        ASSERT_TRUE(waitFor([&] { return wheel.state() == QProcess::NotRunning; }));
        ASSERT_EQ(wheel.exitCode(), 0) << wheel.readAllStandardError().toStdString();
        // A stop: the wheel turned, and neither did the view move nor did an older page come.
        ASSERT_TRUE(waitFor(
            [&] {
                return number(list, "contentY") != contentY || transcript.count() != rows || reachedFirst();
            },
            std::chrono::seconds(10)))
            << "the wheel moved nothing with " << rows << " of " << kMessages << " messages shown, burst "
            << bursts;
    }
    EXPECT_EQ(transcript.count(), kMessages);
    EXPECT_EQ(rowsAbove, kMessages - firstRows) << "in " << pages << " pages";
    // The first message is the row at the top.
    EXPECT_EQ(topRow(list).first, 0);
}

// Once an answer has streamed the window stops drawing: nothing in the view keeps moving after a row
// far above grew out of sight, as two long answers in one chat do.
TEST_F(TranscriptWheel, TheWindowStopsDrawingOnceTheAnswersHaveStreamed) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (xcb)";
    // The answer comes a piece per drawn frame, as a stream the window keeps up with does.
    // Shared with the turn's thread, which may outlive a failed test's body.
    struct Frames {
        std::mutex mutex;
        std::condition_variable_any drawn;
        int count = 0;
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    };
    const auto frames = std::make_shared<Frames>();
    scripts.set([frames](AgentTurn& turn) {
        std::string piece;
        for (int line = 0; line < 10; ++line)
            piece += line ? "Lorem ipsum dolor sit amet, consectetur\n"
                          : "\nLorem ipsum dolor sit amet, consectetur\n";
        for (int i = 0; i < 250; ++i) {
            std::unique_lock lock(frames->mutex);
            const int seen = frames->count;
            if (!frames->drawn.wait(lock, turn.run->stopToken(), [&] { return frames->count > seen; }))
                return;
            lock.unlock();
            turn.onEvent(AgentTurnEvent::textDelta(piece));
        }
        turn.onEvent(AgentTurnEvent::completed(std::nullopt));
    });
    const std::unique_ptr<QmlScene> scene = transcriptScene();
    ASSERT_NE(scene->root(), nullptr);
    QQuickItem* list = scene->item("transcriptList");
    ASSERT_NE(list, nullptr);
    QObject::connect(&scene->window(), &QQuickWindow::frameSwapped, list, [frames] {
        std::lock_guard lock(frames->mutex);
        frames->last = std::chrono::steady_clock::now();
        ++frames->count;
        frames->drawn.notify_all();
    });
    vm().startNewPlaygroundSession();
    for (int answer = 0; answer < 2; ++answer) {
        send("go");
        ASSERT_TRUE(waitFor([&] { return !vm().isPlaygroundRunning(); }, std::chrono::seconds(60)));
    }

    const int framesBefore = [&] {
        std::lock_guard lock(frames->mutex);
        return frames->count;
    }();
    // A quiet half second within fifteen: a view that keeps moving something draws every frame.
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(frames->mutex);
            return std::chrono::steady_clock::now() - frames->last > std::chrono::milliseconds(500);
        },
        std::chrono::seconds(15)))
        << frames->count - framesBefore << " frames drawn since the answers ended, and still drawing";
}

} // namespace
} // namespace zerva::test
