// The pairing dialog: QR or approval content, its buttons, and closing once a device is added.
#include <QSignalSpy>
#include <QTimer>

#include "gui_test_support.h"
#include "test_registry.h"
#include "ui/pairing_dialog.h"
#include "ui/pairing_qr_card.h"

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

// Each test shows a host widget on the stack and creates the dialog with that host as its parent,
// so no test deletes the dialog. State goes in as whole NodeView values, through the constructor
// or setView(), and what the dialog asks for comes out through signal spies.
class PairingDialogTest : public QObject {
    Q_OBJECT

    static NodeView withCode() {
        // The manual payload is the QR payload without qr_secret, so a test can tell which of the
        // two was copied. Tests that need the code gone must clear all three fields: the code and
        // both payloads.
        NodeView v = readyView();
        v.snapshot.activePairCode = PairCode{"123456", std::string(43, 'q'), 4'000'000'000};
        v.qrPayload = R"({"v":2,"kind":"vex_ryx_pair","code":"123456","qr_secret":"x"})";
        v.manualPayload = R"({"v":2,"kind":"vex_ryx_pair","code":"123456"})";
        return v;
    }

private slots:
    void initTestCase() { installTheme(); }

    void qrContent() {
        QWidget host;
        host.resize(820, 760);
        host.show();
        auto* d = new PairingDialog(withCode(), &host);
        QVERIFY(d->showsQr());
        auto* card = d->findChild<PairingQrCard*>();
        // withCode() builds equal views on each call, so this compares the card with what the
        // dialog was given: the JSON must reach the card byte for byte.
        QCOMPARE(card->payload(), QByteArray::fromStdString(*withCode().qrPayload));
        QVERIFY(named<QWidget>(d, "qr code"));
        // A spy records only what is emitted after it is made, so it has to exist before the
        // click.
        QSignalSpy copy(d, &PairingDialog::copyRequested);
        QTest::mouseClick(named(d, "Скопировать ручной код"), Qt::LeftButton);
        QCOMPARE(copy.count(), 1);
        // The button hands out the manual payload, so qr_secret does not reach the clipboard text.
        QCOMPARE(copy[0][0].toString(), QString::fromStdString(*withCode().manualPayload));
        QSignalSpy closed(d, &PairingDialog::closed);
        QTest::mouseClick(named(d, "Закрыть"), Qt::LeftButton);
        QCOMPARE(closed.count(), 1);
    }

    void expiredCodeShowsNoQrAndCopiesNothing() {
        QWidget host;
        host.show();
        NodeView v = withCode();
        auto* d = new PairingDialog(v, &host);
        // v is edited and handed over again as a whole. The dialog was built with a live code, so
        // this tests the change to an expired one, not a dialog that never had a code.
        v.snapshot.activePairCode.reset();
        v.qrPayload.reset();
        v.manualPayload.reset();
        d->setView(v);
        QVERIFY(!d->showsQr());
        // The card must be hidden, not deleted: findChild() would give null for a deleted card,
        // and this line would crash.
        QVERIFY(!d->findChild<PairingQrCard*>()->isVisible());
        QSignalSpy copy(d, &PairingDialog::copyRequested);
        // The button has to stay findable, since mouseClick() needs a widget. Without a manual
        // payload its click must emit nothing.
        QTest::mouseClick(named(d, "Скопировать ручной код"), Qt::LeftButton);
        QCOMPARE(copy.count(), 0);
    }

    void switchesToApprovalAndBack() {
        QWidget host;
        host.show();
        NodeView v = withCode();
        auto* d = new PairingDialog(v, &host);
        // Two requests wait at once and the dialog asks about the first in the list, r2. The tags
        // in its name must come out as typed characters.
        v.snapshot.pendingRequests = {request("r2", "node-2", "<i>Pixel</i>"), request("r1", "node-1", "")};
        d->setView(v);
        QVERIFY(d->showsApproval());
        QVERIFY(!named<QWidget>(d, "qr code"));
        QVERIFY(!named(d, "Закрыть"));  // no close button while asking
        // The newest request, its name as plain text.
        QVERIFY(showsText(d, "<i>Pixel</i> просит доступ к этому хранилищу. Разрешайте только запрос, который вы "
                             "только что начали в VEX Messenger."));
        QVERIFY(showsText(d, "ID: node-2"));
        QSignalSpy approve(d, &PairingDialog::approveRequested);
        QTest::mouseClick(named(d, "Разрешить"), Qt::LeftButton);
        // value(0).value(0) gives an empty string when nothing was emitted, so a missing signal
        // fails the comparison where [0][0] would run out of range.
        QCOMPARE(approve.value(0).value(0).toString(), QStringLiteral("r2"));
        QVERIFY(d->isVisible());  // stays open after an approval
        // The next request, unnamed.
        v.snapshot.pendingRequests.erase(v.snapshot.pendingRequests.begin());
        // Only r1 is left and its name is empty, so the sentence begins with the general "Новое
        // устройство".
        d->setView(v);
        QVERIFY(showsText(d, "Новое устройство просит доступ к этому хранилищу. Разрешайте только запрос, который "
                             "вы только что начали в VEX Messenger."));
        // None left: the QR is back.
        v.snapshot.pendingRequests.clear();
        // v kept its code and payloads all along, so an empty request list is enough to bring the
        // QR back.
        d->setView(v);
        QVERIFY(d->showsQr());
    }

    // A name with directional controls cannot turn the sentence around: the
    // controls are dropped and the name isolated, the sentence kept in order.
    void aHostileNameStaysInsideItsIsolate() {
        QWidget host;
        host.show();
        NodeView v = withCode();
        // U+202E is the right-to-left override. "Pixel", the override and " 2" must become "Pixel
        // 2", set between U+2068 (first strong isolate) and U+2069 (pop isolate), so the name's
        // direction cannot reach the sentence after it.
        v.snapshot.pendingRequests = {request("r1", "node-1", "Pixel\u202E 2")};
        auto* d = new PairingDialog(v, &host);
        QVERIFY(showsText(d, QStringLiteral("\u2068Pixel 2\u2069 просит доступ к этому хранилищу. Разрешайте только "
                                            "запрос, который вы только что начали в VEX Messenger.")));
    }

    void denyClosesTheDialog() {
        QWidget host;
        host.show();
        NodeView v = withCode();
        v.snapshot.pendingRequests = {request("r1", "node-1", "Phone")};
        auto* d = new PairingDialog(v, &host);
        QSignalSpy deny(d, &PairingDialog::denyRequested);
        QSignalSpy closed(d, &PairingDialog::closed);
        // Unlike an approval, which leaves the dialog open for the next request, one click here
        // must both name the denied request and close.
        QTest::mouseClick(named(d, "Отклонить"), Qt::LeftButton);
        QCOMPARE(deny.value(0).value(0).toString(), QStringLiteral("r1"));
        QCOMPARE(closed.count(), 1);
    }

    void closesWhenAViewListsMorePeersAndPollsNothing() {
        QWidget host;
        host.show();
        NodeView v = withCode();
        v.snapshot.peers = {peer("old")};
        // The dialog deletes itself after closing. QPointer turns null at that moment, where a
        // plain pointer would dangle in the last check.
        QPointer<PairingDialog> d = new PairingDialog(v, &host);
        QSignalSpy closed(d, &PairingDialog::closed);
        QVERIFY(d->findChildren<QTimer*>().isEmpty());  // no poll: views come with the node's events
        // The same device pairing again (same count) keeps it open.
        v.snapshot.peers = {peer("old", "renamed")};
        d->setView(v);
        QCOMPARE(closed.count(), 0);
        // The peer count goes from 1 to 2, and that growth closes the dialog. The renamed "old"
        // above left it at 1.
        v.snapshot.peers.push_back(peer("new"));
        d->setView(v);
        QCOMPARE(closed.count(), 1);
        // QTRY_VERIFY runs the event loop while it waits, so the deletion may come later than
        // closed().
        QTRY_VERIFY(d.isNull());  // deleted after closing
    }

    void escapeClosesTheQrContentButNotTheApproval() {
        QWidget host;
        host.show();
        NodeView v = withCode();
        v.snapshot.pendingRequests = {request("r1", "node-1", "Phone")};
        auto* d = new PairingDialog(v, &host);
        QSignalSpy closed(d, &PairingDialog::closed);
        QSignalSpy approve(d, &PairingDialog::approveRequested);
        // With a request pending, Escape must neither close the dialog nor count as an answer.
        QTest::keyClick(d, Qt::Key_Escape);
        QTest::keyClick(d, Qt::Key_Return);  // no button has the focus: a stray Enter lets no phone in
        QCOMPARE(closed.count(), 0);
        QCOMPARE(approve.count(), 0);
        v.snapshot.pendingRequests.clear();
        d->setView(v);
        QTest::keyClick(d, Qt::Key_Escape);
        // The count was still 0 before the requests were cleared, so this one signal comes from
        // the second Escape.
        QCOMPARE(closed.count(), 1);
    }

    void clickOutsideDoesNotClose() {
        QWidget host;
        host.resize(820, 760);
        host.show();
        auto* d = new PairingDialog(withCode(), &host);
        QSignalSpy closed(d, &PairingDialog::closed);
        // The point is in the dialog's own coordinates, near its top left corner. The click goes
        // to the dialog widget itself, not to one of its buttons.
        QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(closed.count(), 0);
        QVERIFY(d->isVisible());
    }
};

// The .moc include below is needed because a Q_OBJECT class is defined in a .cpp. Without it the
// meta-object through which Qt Test finds the private slots would be undefined at link time.
VEX_GUI_TEST_MAIN("pairing_dialog_test", PairingDialogTest)
#include "pairing_dialog_test.moc"
