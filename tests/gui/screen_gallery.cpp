// Renders every screen from hand-made views into PNG files, at the window's
// initial and minimum sizes, in Russian (OUTDIR/ru) and English (OUTDIR/en),
// for looking at them without a node:
//   QT_QPA_PLATFORM=offscreen gui_screen_gallery OUTDIR
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QDateTime>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui_test_support.h"
#include "theme/vex_components.h"
#include "ui/activity_screen.h"
#include "ui/detached_view.h"
#include "storage/folder_keys.h"
#include "ui/error_view.h"
#include "ui/key_dialogs.h"
#include "ui/peers_screen.h"
#include "ui/settings_screen.h"
#include "ui/storage_browser_screen.h"
#include "ui/vex_dialog.h"
#include "ui/home_screen.h"
#include "ui/pairing_dialog.h"
#include "ui/setup_wizard_screen.h"
#include "ui/language.h"

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

namespace {

// A text of the screens in the language being rendered.
QString L(const char* context, const char* russian) { return QCoreApplication::translate(context, russian); }
// Translation contexts, written as full class names. They must match the contexts in the
// catalogue: translate() returns its Russian source when it finds no entry, and an English lookup
// by accessible name would then look for a Russian text.
const char* const kApp = "vex::gui::StorageAppEntry";
const char* const kWizard = "vex::gui::SetupWizardScreen";
const char* const kHome = "vex::gui::HomeScreen";
const char* const kSettings = "vex::gui::SettingsScreen";

// A text that comes from the node: its Russian or English sample.
std::string sample(const char* russian, const char* english) {
    // Asks for the language at the time of the call, so main() must have set it before render()
    // starts.
    return currentLanguage() == Language::English ? english : russian;
}
QString qsample(const char* russian, const char* english) { return QString::fromStdString(sample(russian, english)); }

// Resizes and shows the widget, lets it settle and writes it under a name that carries the size:
// "home-stopped" at 820 by 760 becomes home-stopped-820x760.png. The same widget may be saved
// again after a change of state, and many scenes below do that.
void save(QWidget& w, const QString& dir, const QString& name, QSize size) {
    w.resize(size);
    w.show();
    // Showing and resizing post layout and paint events, and handling those can post more. Several
    // rounds let the layout settle before the grab; there is no exec() in this program to do it.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    w.grab().save(QStringLiteral("%1/%2-%3x%4.png").arg(dir, name).arg(size.width()).arg(size.height()));
}

// A dialog is a window of its own: grabbed at its own size.
void saveDialog(QWidget* d, const QString& dir, const QString& name) {
    // The dialog must already be open. Its file name carries no size, so the picture from the
    // second pass of the size loop replaces the one from the first.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    d->grab().save(QStringLiteral("%1/%2.png").arg(dir, name));
    // Closed here so that the next dialog of the same screen does not open over this one.
    d->close();
}

// A pushed screen as the window shows it: under an app bar with the back arrow.
template <class Screen>
struct Pushed {
    QWidget page;
    // Created without a parent. addWidget() in the constructor puts it under page, which then owns
    // and deletes it, so a Pushed on the stack cleans up after itself.
    Screen* screen = new Screen;
    explicit Pushed(const QString& title, QList<QWidget*> actions = {}) {
        auto* col = new QVBoxLayout(&page);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        auto* bar = new VexAppBar(title, &page);
        bar->setLeading(makeIconButton("arrow_back", L(kApp, "Назад"), bar));
        col->addWidget(bar);
        // The stretch of 1 gives the screen all the height that the bar leaves.
        col->addWidget(screen, 1);
        // Screens other than SettingsScreen bring their own actions, which replace the argument.
        // The branch is discarded at compile time for SettingsScreen, so that class needs no
        // appBarActions().
        if constexpr (!std::is_same_v<Screen, SettingsScreen>) actions = screen->appBarActions();
        for (QWidget* a : actions) {
            // Qt hides a widget when its parent changes, so each action needs the show() below, or
            // the bar would have an invisible button.
            a->setParent(bar);
            bar->addAction(a);
            a->show();
        }
    }
};

// op and result are stored as passed, with no change of case, so the activity scene can mix "PUT"
// with "put" and "ok" with "OK". An empty user or hash means the entry has none, which is not the
// same as an empty string.
AuditEntry entry(const char* op, const char* result, std::optional<std::string> user, std::optional<std::string> hash,
                 std::int64_t size, const char* detail, std::int64_t ts) {
    AuditEntry e;
    e.ts = ts;
    e.op = op;
    e.result = result;
    e.userUuid = std::move(user);
    e.hash = std::move(hash);
    e.size = size;
    e.detail = detail;
    return e;
}

// Renders all scenes once per size. Each scene has its own block, so its widgets are gone before
// the next scene starts and cannot keep the focus or show up in a later picture. Texts are looked
// up while the widgets are built, so language and translations must be installed before the call.
// File names are fixed, so a new run overwrites the pictures of the last one.
void render(const QString& dir) {
    // mkpath() creates missing parents too and accepts a directory that is already there.
    QDir().mkpath(dir);
    const QSize sizes[] = {{820, 760}, {520, 620}};
    for (QSize size : sizes) {
        for (int page = 0; page < 4; ++page) {
            SetupWizardScreen w;
            w.setDefaultStoragePath("/home/user/.local/share/vex-storage/storage-app/data");
            // A page is reached by clicking through from the start, with a new wizard each time.
            // For page 3 the clicks are "Начать", "Продолжить", "Продолжить", and the file is
            // wizard-4; for page 0 there are none. The button names must be in the current
            // language, or there is no button to click.
            for (int i = 0; i < page; ++i) named(&w, i == 0 ? L(kWizard, "Начать") : L(kWizard, "Продолжить"))->click();
            save(w, dir, QStringLiteral("wizard-%1").arg(page + 1), size);
        }
        {
            HomeScreen home;
            // Scenes start from readyView() and override just what they are about, here the
            // stopped server.
            NodeView v = readyView();
            v.snapshot.serverRunning = false;
            home.setView(v);
            save(home, dir, "home-stopped", size);
        }
        for (NodeReach reach : {NodeReach::stopped, NodeReach::denied}) {
            DetachedView detached;
            // An empty view and not readyView(): with no node reached there is no snapshot to
            // show, just the reach and the group name.
            NodeView v;
            v.reach = reach;
            v.accessGroup = "vex-storage";
            detached.setView(v);
            save(detached, dir, reach == NodeReach::stopped ? "node-stopped" : "node-denied", size);
        }
        {
            HomeScreen home;
            NodeView v = readyView();
            v.snapshot.mdnsActive = true;
            v.addresses = {"192.168.1.20", "fd00::1"};
            home.setView(v);
            // The click comes after setView(), so the picture has the addresses and the mDNS state
            // with the diagnostics control already pressed.
            for (auto* b : home.findChildren<QAbstractButton*>())
                if (b->accessibleName() == L(kHome, "Диагностика")) b->click();
            save(home, dir, "home-running", size);
        }
        {
            HomeScreen home;
            NodeView v = readyView();
            // This sentence stands for one that comes from the node and is not in the catalogue,
            // so both languages are written out. Its length shows how the screen wraps it, above
            // all at a width of 520.
            v.snapshot.blobStoreProblem =
                sample("хранилище S3 недоступно: защищённое соединение с s3.storage.home.arpa:7480 не установлено: "
                       "сертификат сервера выдан неизвестным центром сертификации (другой набор корневых "
                       "сертификатов задаёт переменная SSL_CERT_FILE)",
                       "the S3 storage is unreachable: no secure connection to s3.storage.home.arpa:7480: the "
                       "server's certificate was issued by an unknown certificate authority (the variable "
                       "SSL_CERT_FILE sets another set of root certificates)");
            home.setView(v);
            save(home, dir, "home-blob-store-problem", size);
        }
        {
            HomeScreen home;
            NodeView v = readyView();
            v.snapshot.peers = {peer("phone-1")};
            // Bytes, then the number of files: 1572864 is 1.5 × 1024 × 1024, so the usage is 1.5
            // MB in 12 files.
            v.snapshot.usage = {1572864, 12};
            v.snapshot.pendingRequests = {request("r1", "pixel-8-3f2a", "Pixel 8")};
            home.setView(v);
            save(home, dir, "home-paired-request", size);
        }
        {
            HomeScreen home;
            NodeView v = readyView();
            v.snapshot.activePairCode = PairCode{"123456", std::string(43, 'q'), 4'000'000'000};
            // Much longer than the payload in the dialog's test. A longer text makes a denser QR
            // code, so the picture shows how fine the pattern gets on screen.
            v.qrPayload = R"({"v":2,"kind":"vex_ryx_pair","intent":"direct","code":"123456","qr_secret":"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq","storage_pubkey":"ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","fingerprint":"d7:5a:98:01:82:b1:0a:b7","expires_at":1772701679,"reach":{"lan":["192.168.1.20"],"port":7345,"mdns":true}})";
            home.setView(v);
            // This dialog is grabbed through home with save(), not saveDialog(): it lies inside
            // the home screen, and grab() draws a widget with its children.
            home.openPairingDialog();
            save(home, dir, "dialog-qr", size);
            v.snapshot.pendingRequests = {request("r1", "pixel-8-3f2a", "Pixel 8")};
            // The dialog is still open from the picture before. The new view reaches it through
            // the home screen and turns the QR content into the approval.
            home.setView(v);
            save(home, dir, "dialog-approval", size);
            // A name that tries to turn the sentence around (an override left
            // open), and one in a right-to-left script: the sentence stays in order.
            v.snapshot.pendingRequests = {request("r1", "pixel-8-3f2a", "Pixel\u202E 8 \u05E9\u05DC\u05D5\u05DD")};
            home.setView(v);
            save(home, dir, "dialog-approval-bidi", size);
        }
        // Read once per size, so the ages in the lists below agree with each other. Pictures with
        // times or day headings therefore change from run to run.
        const std::int64_t now = QDateTime::currentSecsSinceEpoch();
        {
            Pushed<PeersScreen> p(L(kApp, "Подключённые устройства"));
            // readyView() gives the empty list here; the filled one follows on the same screen.
            p.screen->setView(readyView());
            save(p.page, dir, "peers-empty", size);
            NodeView v = readyView();
            PeerSummary a = peer("3f2a9c1e-7b4d-4e2a-9f10-aa55c0ffee01", "Pixel 8");
            a.peer.addedAt = now - 86400 * 3;
            // 157286400 is 150 × 1024 × 1024: 150 MB in 42 files.
            a.usage = {157286400, 42};
            a.lastAccess = now - 60;
            // No name, so the card must fall back on the ID for its title. It has no last access
            // either, which leaves out the activity line.
            PeerSummary b = peer("b7d2e4f0-1111-4c3b-8e9a-0123456789ab", "");
            b.peer.addedAt = now - 3600;
            // Tags and excess length in one name: the tags must be shown as typed, and the text
            // must be cut short without widening the page.
            PeerSummary c = peer("c0ffee00-2222-4c3b-8e9a-0123456789ab",
                                 "<b>A very long device name that a phone chose to send, much longer than any window</b>");
            v.snapshot.peers = {b, a, c};
            p.screen->setView(v);
            save(p.page, dir, "peers", size);
            saveDialog(p.screen->askRevoke(QString::fromStdString(a.peer.userUuid), "Pixel 8"), dir, "peers-revoke-dialog");
            // The same name as in the bidi approval, with an override left open and Hebrew
            // letters, here inside the question about revoking.
            saveDialog(p.screen->askRevoke(QString::fromStdString(a.peer.userUuid),
                                           QStringLiteral("Pixel\u202E 8 \u05E9\u05DC\u05D5\u05DD")),
                       dir, "peers-revoke-dialog-bidi");
            auto* wiping = p.screen->askRevoke(QString::fromStdString(a.peer.userUuid), "Pixel 8");
            // Ticked by code before the grab. The dialog must contain a check box, since the
            // result of findChild() is used unchecked.
            wiping->findChild<QCheckBox*>()->setChecked(true);
            saveDialog(wiping, dir, "peers-revoke-dialog-wipe");
        }
        {
            Pushed<ActivityScreen> p(L(kApp, "Журнал операций"));
            p.screen->setEntries({});
            save(p.page, dir, "activity-empty", size);
            const std::string h(64, 'e');
            // The rows differ where the labels do: op and result in both cases, a 64-character
            // hash next to one of six, rows without a user or a hash, and a detail with tags that
            // must stay plain text. Times step back by a minute, newest first.
            p.screen->setEntries({
                entry("PUT", "ok", "3f2a9c1e-7b4d", h, 1536000, "", now - 60),
                entry("GET", "ok", "3f2a9c1e-7b4d", h, 1536000, "", now - 120),
                entry("put", "quota_exceeded", "3f2a9c1e-7b4d", "abc123", 0, "", now - 180),
                entry("DELETE", "OK", "3f2a9c1e-7b4d", h, 0, "", now - 240),
                entry("PAIR_REQUEST", "pending", "pixel-8-3f2a", {}, 0, "manual", now - 300),
                entry("PAIR", "bad_code", "pixel-8-3f2a", {}, 0, "pin", now - 360),
                entry("REVOKE", "ok", "b7d2e4f0-1111", {}, 0, "ui+wipe", now - 420),
                entry("STAT", "integrity", {}, h, 10, "<i>detail</i>", now - 480),
            });
            save(p.page, dir, "activity", size);
        }
        {
            Pushed<StorageBrowserScreen> p(L(kApp, "Содержимое хранилища"));
            p.screen->setBlobs({});
            save(p.page, dir, "storage-empty", size);
            std::vector<StoredBlobMetadata> blobs;
            const char* hashes[] = {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                                    "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
                                    "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9"};
            // The fields are user, hash, size, time stored and last access. This object was stored
            // 400 days ago but read a minute ago, so it comes first and its old date heads the
            // list.
            blobs.push_back({"3f2a9c1e-7b4d-4e2a-9f10-aa55c0ffee01", hashes[0], 2400000, now - 86400 * 400, now - 60});
            // Six objects stored 0 to 50 minutes ago (600 × 5 = 3000 seconds), from 1000 to 351000
            // bytes. Each of the three hashes comes up twice. Last access steps back by a second
            // each time, which keeps the whole list ordered by access.
            for (int i = 0; i < 6; ++i)
                blobs.push_back({"3f2a9c1e-7b4d-4e2a-9f10-aa55c0ffee01", hashes[i % 3], 1000 + i * 70000, now - 600 * i,
                                 now - 3600 - i});
            blobs.push_back({"b7d2e4f0-1111-4c3b-8e9a-0123456789ab", hashes[1], 512, now - 86400, now - 7200});
            p.screen->setBlobs(blobs);
            save(p.page, dir, "storage", size);
        }
        {
            Pushed<SettingsScreen> p(L(kApp, "Настройки"));
            p.screen->setView(readyView());
            save(p.page, dir, "settings", size);
            NodeView v = readyView();
            v.snapshot.settings.pinEnabled = true;
            // Off, so that picking "Только локальная сеть" further down asks for a change. The
            // runner must be in place before that click.
            v.snapshot.settings.localOnly = false;
            p.screen->setView(v);
            p.screen->setRunner([](const SettingsChange&, SettingsScreen::Done) {});  // never finishes: busy
            // The advanced section is opened first: once a change is running, the list ignores
            // clicks.
            for (auto* b : p.page.findChildren<QAbstractButton*>())
                if (b->accessibleName() == L(kSettings, "Расширенные настройки")) b->click();
            for (auto* b : p.page.findChildren<QAbstractButton*>())
                if (b->accessibleName() == L(kSettings, "Только локальная сеть")) b->click();
            save(p.page, dir, "settings-busy-advanced", size);
            // A fixed answer in place of the machine's own autostart state, so the picture does
            // not depend on where it is made.
            p.screen->setStartAtLoginState([] { return true; });
            p.screen->setView(v);
            // The save() before this has laid the page out, so maximum() is the real scroll range.
            // Before a layout it would not yet match the content.
            for (auto* area : p.page.findChildren<QScrollArea*>())
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            save(p.page, dir, "settings-bottom", size);
            // Called directly and not through its button, because the change above never finishes
            // and the list takes no clicks while busy.
            saveDialog(p.screen->configurePin(), dir, "settings-pin-dialog");
        }
        {
            ErrorView e;
            // One ErrorView goes through three states in this block: a bare message, a taken port
            // and missing keys.
            e.setMessage(sample("нет прав на запись в папку «/media/usb/vex»", "no permission to write to the folder “/media/usb/vex”"));
            save(e, dir, "error", size);
            NodeView v;
            v.snapshot.phase = StorageUiPhase::error;
            v.snapshot.errorMessage = sample("порт 7345 занят другой программой", "port 7345 is taken by another program");
            v.snapshot.unavailablePort = 7345;
            e.setView(v);
            // The view says that 7345 is taken; this reports that moving to 7346 failed as well.
            // It comes after setView(), as the outcome of an attempt made from the state the view
            // describes.
            e.portChangeFinished(qsample("порт 7346 занят другой программой", "port 7346 is taken by another program"));
            save(e, dir, "error-port-taken", size);
            // v is used again for the missing keys, so the port is cleared first. Otherwise the
            // view would describe two problems at once.
            v.snapshot.unavailablePort.reset();
            // The problem text exists in both languages, and in() picks the one being rendered.
            v.snapshot.errorMessage = keyProblemText(KeyProblem::KeysMissing).in(vex::currentLanguage());
            v.snapshot.keysUnavailable = true;
            e.setView(v);
            e.keyActionFinished(qsample("неверная парольная фраза резервной копии ключей", "wrong passphrase of the key backup"));
            save(e, dir, "error-keys-missing", size);
            auto* twice = askPassphrase(&e, true, [](std::optional<QString>) {});
            // All fields get "x" and the last one then "xy", so the two entries disagree and the
            // dialog is pictured with a mismatch. The callback is empty because no passphrase is
            // needed here.
            for (auto* f : twice->findChildren<QLineEdit*>()) f->setText(QStringLiteral("x"));
            twice->findChildren<QLineEdit*>().last()->setText(QStringLiteral("xy"));
            saveDialog(twice, dir, "key-backup-passphrase");
        }
        {
            Pushed<SettingsScreen> p(L(kApp, "Настройки"));
            p.screen->setView(readyView());
            // This runner finishes at once with an error, inside the call that starts the change,
            // so the screen is not left busy as in the scene above.
            p.screen->setRunner([](const SettingsChange&, SettingsScreen::Done done) {
                done(qsample("порт 7347 занят другой программой", "port 7347 is taken by another program"));
            });
            for (auto* b : p.page.findChildren<QAbstractButton*>())
                if (b->accessibleName() == L(kSettings, "Расширенные настройки")) b->click();
            for (auto* l : p.page.findChildren<QLineEdit*>())
                if (l->accessibleName() == L(kSettings, "Порт HTTP")) l->setText("7347");
            p.screen->savePort();
            save(p.page, dir, "settings-port-taken", size);
        }
        // "Где хранить" with an S3 bucket: the fields, and a check that failed.
        {
            Pushed<SettingsScreen> p(L(kApp, "Настройки"));
            NodeView v = readyView();
            // A reference into v: the lines below edit the view itself, before setView() hands it
            // over. The region is left at its default.
            BlobBackendSettings& b = v.snapshot.settings.blobBackend;
            b.kind = BlobBackendSettings::kS3;
            b.endpoint = "https://s3.storage.home.arpa:7480";
            b.bucket = "vex-blobs";
            b.accessKeyId = "VEXKEY0123456789ABCD";
            p.screen->setView(v);
            p.screen->setRunner([](const SettingsChange&, SettingsScreen::Done done) {
                done(qsample("защищённое соединение с s3.storage.home.arpa:7480 не установлено: сертификат "
                             "сервера выдан неизвестным центром сертификации (другой набор корневых "
                             "сертификатов задаёт переменная SSL_CERT_FILE)",
                             "no secure connection to s3.storage.home.arpa:7480: the server's certificate was "
                             "issued by an unknown certificate authority (the variable SSL_CERT_FILE sets another "
                             "set of root certificates)"));
            });
            for (auto* l : p.page.findChildren<QLineEdit*>())
                if (l->accessibleName() == L(kSettings, "Секретный ключ")) l->setText("secret-typed-here");
            p.screen->checkBlobStore();
            save(p.page, dir, "settings-s3", size);
            for (auto* area : p.page.findChildren<QScrollArea*>())
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum() / 3);
            save(p.page, dir, "settings-s3-scrolled", size);
        }
        // Where the keyboard is: the focus ring on a card, a filled button, a switch.
        {
            SetupWizardScreen w;
            w.setDefaultStoragePath("/home/user/.local/share/vex-storage/storage-app/data");
            // Two clicks lead to the page with the network choice, where the "LAN + Relay" card
            // is.
            named(&w, L(kWizard, "Начать"))->click();
            named(&w, L(kWizard, "Продолжить"))->click();
            w.resize(size);
            w.show();
            w.activateWindow();
            // Qt gives the keyboard focus only within the active window, so the wizard is shown
            // and activated before setFocus(). The size is set first as well, so save() changes
            // nothing about the window afterwards.
            QApplication::setActiveWindow(&w);
            // The Tab reason marks the focus as coming from the keyboard, the case in which a
            // focus ring is wanted.
            named(&w, "LAN + Relay")->setFocus(Qt::TabFocusReason);
            save(w, dir, "focus-wizard-card", size);
            named(&w, L(kWizard, "Продолжить"))->setFocus(Qt::TabFocusReason);
            save(w, dir, "focus-wizard-primary", size);
        }
        {
            HomeScreen home;
            home.setView(readyView());
            home.resize(size);
            home.show();
            // The same order as for the wizard: size, show, activate, then focus. Each setFocus()
            // moves the ring from the control pictured before.
            QApplication::setActiveWindow(&home);
            named(&home, L(kHome, "Сервер"))->setFocus(Qt::TabFocusReason);
            save(home, dir, "focus-home-switch", size);
            named(&home, L(kHome, "Настройки"))->setFocus(Qt::TabFocusReason);
            save(home, dir, "focus-home-icon", size);
        }
    }
}

}  // namespace

// Takes the output directory as its one argument, or "gallery" in the working directory. There is
// no event loop: save() and saveDialog() process the events themselves.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    installTheme();
    const QString dir = argc > 1 ? argv[1] : QStringLiteral("gallery");
    for (Language language : {Language::Russian, Language::English}) {
        // The language and its translations are set before the first widget of a pass is built.
        // With the default directory the passes write to gallery/ru and then gallery/en.
        setCurrentLanguage(language);
        installTranslations(language);
        render(dir + (language == Language::English ? QStringLiteral("/en") : QStringLiteral("/ru")));
    }
    return 0;
}
