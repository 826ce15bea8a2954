// Both languages fit every screen at the window's initial and minimum sizes
// (820 × 760 and 520 × 620): no button or one-line text is cut, and no
// button reaches past its container.
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <functional>
#include <memory>

#include "gui_test_support.h"
#include "test_registry.h"
#include "theme/vex_components.h"
#include "ui/activity_screen.h"
#include "ui/detached_view.h"
#include "ui/elided_label.h"
#include "ui/error_view.h"
#include "ui/home_screen.h"
#include "ui/language.h"
#include "ui/peers_screen.h"
#include "ui/settings_screen.h"
#include "ui/setup_wizard_screen.h"
#include "ui/storage_browser_screen.h"

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

namespace {

using Make = std::function<std::unique_ptr<QWidget>()>;

// Builds a screen and fills it before anyone shows it. Screen cannot be deduced from a lambda, so
// callers name it, and that in turn fixes the type of the lambda's auto& parameter.
template <class Screen>
std::unique_ptr<QWidget> make(std::function<void(Screen&)> fill) {
    auto screen = std::make_unique<Screen>();
    fill(*screen);
    return screen;
}

// A view with much to show: two devices, a pending request, a PIN, two addresses and a remote blob
// store. Long values make the layouts work hardest at the small size.
NodeView busyNode() {
    NodeView v = readyView();
    v.snapshot.mdnsActive = true;
    v.addresses = {"192.168.1.20", "fd00::1"};
    PeerSummary a = peer("3f2a9c1e-7b4d-4e2a-9f10-aa55c0ffee01", "Pixel 8");
    // 157286400 is 150 × 1024 × 1024, and the total further down, 1572864, is 1.5 × 1024 × 1024.
    a.usage = {157286400, 42};
    a.lastAccess = 1772701679;
    // The empty name makes the screens lay out a device that has nothing but its id.
    v.snapshot.peers = {a, peer("b7d2e4f0-1111-4c3b-8e9a-0123456789ab", "")};
    v.snapshot.usage = {1572864, 12};
    v.snapshot.pendingRequests = {request("r1", "pixel-8-3f2a", "Pixel 8")};
    v.snapshot.settings.pinEnabled = true;
    // A reference into v, so the lines below change the view that is returned.
    BlobBackendSettings& b = v.snapshot.settings.blobBackend;
    b.kind = BlobBackendSettings::kS3;
    b.endpoint = "https://s3.storage.home.arpa:7480";
    b.bucket = "vex-blobs";
    return v;
}

// Holds functions, not widgets: the array is initialised before main, when no QApplication exists
// and a QWidget cannot be created. Each test row calls its function and gets a new screen.
const std::pair<const char*, Make> kScreens[] = {
    {"wizard", [] { return make<SetupWizardScreen>([](auto& w) { w.setDefaultStoragePath("/home/user/data"); }); }},
    {"home", [] { return make<HomeScreen>([](auto& h) { h.setView(busyNode()); }); }},
    {"home, unpaired", [] { return make<HomeScreen>([](auto& h) { h.setView(readyView()); }); }},
    {"peers", [] { return make<PeersScreen>([](auto& p) { p.setView(busyNode()); }); }},
    {"settings", [] { return make<SettingsScreen>([](auto& s) { s.setView(busyNode()); }); }},
    {"storage, empty", [] { return make<StorageBrowserScreen>([](auto& s) { s.setBlobs({}); }); }},
    {"activity, empty", [] { return make<ActivityScreen>([](auto& a) { a.setEntries({}); }); }},
    {"error, port", [] {
         // A taken port makes the view offer the port field and its button; the next entry brings
         // up the key buttons instead.
         return make<ErrorView>([](auto& e) {
             NodeView v;
             v.snapshot.phase = StorageUiPhase::error;
             v.snapshot.errorMessage = "port 7345";
             v.snapshot.unavailablePort = 7345;
             e.setView(v);
         });
     }},
    {"error, keys", [] {
         return make<ErrorView>([](auto& e) {
             NodeView v;
             v.snapshot.phase = StorageUiPhase::error;
             v.snapshot.errorMessage = "keys";
             v.snapshot.keysUnavailable = true;
             e.setView(v);
         });
     }},
    {"node stopped", [] {
         return make<DetachedView>([](auto& d) {
             NodeView v;
             v.reach = NodeReach::stopped;
             d.setView(v);
         });
     }},
    {"node denied", [] {
         return make<DetachedView>([](auto& d) {
             NodeView v;
             v.reach = NodeReach::denied;
             v.accessGroup = "vex-storage";
             d.setView(v);
         });
     }},
};

// What does not fit in root, as it is laid out now.
QStringList misfits(QWidget* root) {
    QStringList bad;
    // The search is recursive, so nested widgets are measured as well; root itself is not.
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // Hidden widgets are skipped, so the caller must open whatever it wants measured.
        if (!w->isVisibleTo(root) || w->width() <= 0) continue;
        QWidget* parent = w->parentWidget();
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            // One pixel of rounding is allowed: a button that wants 121 px passes at 120, one that
            // wants 122 is reported.
            if (b->sizeHint().width() > b->width() + 1)
                bad << QStringLiteral("button '%1' cut: %2 of %3 px").arg(b->text()).arg(b->width()).arg(b->sizeHint().width());
            // right() is x + width - 1. In a parent 200 px wide the last inner pixel is 199; 200
            // is tolerated and 201 reported. Only the direct parent is compared.
            if (b->geometry().right() >= parent->width() + 1 || b->x() < 0)
                bad << QStringLiteral("button '%1' past its container (%2..%3 of %4)")
                           .arg(b->text()).arg(b->x()).arg(b->geometry().right()).arg(parent->width());
        } else if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap() && !qobject_cast<ElidedLabel*>(l) &&
                                                        !l->text().isEmpty() && l->pixmap().isNull()) {
            // Wrapped, elided, empty and picture labels were filtered out above, as their size
            // hint does not tell whether text is cut.
            if (l->sizeHint().width() > l->width() + 1)
                bad << QStringLiteral("text '%1' cut: %2 of %3 px").arg(l->text()).arg(l->width()).arg(l->sizeHint().width());
        }
    }
    return bad;
}

}  // namespace

// Shows every screen in kScreens in each language and window size and reports the buttons and
// one-line labels that misfits() finds too narrow or out of place. The data function stores an
// index into kScreens, and the test builds that screen only after the language is set. Sections
// are opened and events processed before each measurement, since misfits() reads the layout as it
// stands.
class FitTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { installTheme(); }
    // The language and translations belong to the whole process, so they are put back for whatever
    // runs next.
    void cleanupTestCase() {
        setCurrentLanguage(Language::Russian);
        installTranslations(Language::Russian);
    }

    // Two languages, two sizes and eleven screens give 44 rows, each named after its combination,
    // such as "en 520x620 home".
    void screens_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("screen");
        for (Language language : {Language::Russian, Language::English})
            for (QSize size : {QSize(820, 760), QSize(520, 620)})
                for (int i = 0; i < int(std::size(kScreens)); ++i)
                    QTest::addRow("%s %dx%d %s", language == Language::English ? "en" : "ru", size.width(),
                                  size.height(), kScreens[i].first)
                        << int(language) << size << i;
    }
    void screens() {
        QFETCH(int, language);
        QFETCH(QSize, size);
        QFETCH(int, screen);
        // Has to come before the screen is built, so that texts set in its constructor are in the
        // right language.
        setCurrentLanguage(Language(language));
        QVERIFY(installTranslations(Language(language)));
        std::unique_ptr<QWidget> w = kScreens[screen].second();
        w->resize(size);
        w->show();
        // Sizes are dependable only once the window is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QStringList bad;
        // Every page of the wizard; every part of a long screen.
        auto* wizard = qobject_cast<SetupWizardScreen*>(w.get());
        // The wizard is measured on four pages, other screens once. Page 0 needs no click, page 1
        // is reached with "Начать", pages 2 and 3 with "Продолжить"; the labels are translated
        // first because the buttons carry the current language.
        for (int page = 0; page < (wizard ? 4 : 1); ++page) {
            if (page > 0) named(w.get(), page == 1 ? QCoreApplication::translate("vex::gui::SetupWizardScreen", "Начать")
                                                   : QCoreApplication::translate("vex::gui::SetupWizardScreen", "Продолжить"))
                              ->click();
            // Repeated on each page, because content in a closed section is hidden and misfits()
            // would pass over it.
            for (auto* section : w->findChildren<VexExpandableSection*>()) section->setExpanded(true);
            QCoreApplication::processEvents();
            bad << misfits(w.get());
        }
        // Checked after the loop, so one failure lists the misfits of all pages.
        QVERIFY2(bad.isEmpty(), qPrintable(bad.join(QStringLiteral("\n"))));
    }
};

VEX_GUI_TEST_MAIN("fit_test", FitTest)
#include "fit_test.moc"
