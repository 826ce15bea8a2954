// Renders every screen from hand-made views into PNG files, at the window's
// initial and minimum sizes, for looking at them without a node:
//   QT_QPA_PLATFORM=offscreen gui_screen_gallery OUTDIR
#include <QApplication>
#include <QDir>
#include <QPushButton>

#include "gui_test_support.h"
#include "ui/error_view.h"
#include "ui/home_screen.h"
#include "ui/pairing_dialog.h"
#include "ui/setup_wizard_screen.h"

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

namespace {

void save(QWidget& w, const QString& dir, const QString& name, QSize size) {
    w.resize(size);
    w.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    w.grab().save(QStringLiteral("%1/%2-%3x%4.png").arg(dir, name).arg(size.width()).arg(size.height()));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    installTheme();
    const QString dir = argc > 1 ? argv[1] : QStringLiteral("gallery");
    QDir().mkpath(dir);
    const QSize sizes[] = {{820, 760}, {520, 620}};
    for (QSize size : sizes) {
        for (int page = 0; page < 4; ++page) {
            SetupWizardScreen w;
            w.setDefaultStoragePath("/home/user/.local/share/vex-storage/storage-app/data");
            for (int i = 0; i < page; ++i) named(&w, i == 0 ? "Начать" : "Продолжить")->click();
            save(w, dir, QStringLiteral("wizard-%1").arg(page + 1), size);
        }
        {
            HomeScreen home;
            NodeView v = readyView();
            v.snapshot.serverRunning = false;
            home.setView(v);
            save(home, dir, "home-stopped", size);
        }
        {
            HomeScreen home;
            NodeView v = readyView();
            v.snapshot.mdnsActive = true;
            v.addresses = {"192.168.1.20", "fd00::1"};
            home.setView(v);
            for (auto* b : home.findChildren<QAbstractButton*>())
                if (b->accessibleName() == "Диагностика") b->click();
            save(home, dir, "home-running", size);
        }
        {
            HomeScreen home;
            NodeView v = readyView();
            v.snapshot.peers = {peer("phone-1")};
            v.snapshot.usage = {1572864, 12};
            v.snapshot.pendingRequests = {request("r1", "pixel-8-3f2a", "Pixel 8")};
            home.setView(v);
            save(home, dir, "home-paired-request", size);
        }
        {
            HomeScreen home;
            NodeView v = readyView();
            v.snapshot.activePairCode = PairCode{"123456", std::string(43, 'q'), 4'000'000'000};
            v.qrPayload = R"({"v":2,"kind":"vex_ryx_pair","intent":"direct","code":"123456","qr_secret":"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq","storage_pubkey":"ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","fingerprint":"d7:5a:98:01:82:b1:0a:b7","expires_at":1772701679,"reach":{"lan":["192.168.1.20"],"port":7345,"mdns":true}})";
            home.setView(v);
            home.openPairingDialog();
            save(home, dir, "dialog-qr", size);
            v.snapshot.pendingRequests = {request("r1", "pixel-8-3f2a", "Pixel 8")};
            home.setView(v);
            save(home, dir, "dialog-approval", size);
        }
        {
            ErrorView e;
            e.setMessage(std::string("StateError: port 7345 is already in use"));
            save(e, dir, "error", size);
        }
    }
    return 0;
}
