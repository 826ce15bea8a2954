// vex-storage: the desktop program. One window and a tray icon in front of
// a storage node. A node that already runs (the user's unit, the system
// service) is shown through its control socket; when none answers, the node
// runs in this process, on a loop thread of its own. A second start brings
// the running window to the front and exits 0. SIGINT and SIGTERM run the same
// quit sequence as the tray's "Выход": a node of this process shuts down (its
// database is encrypted), one of another process keeps running; then the
// process exits 0 (1 when the shutdown fails).
// With --hidden (how the start-at-login entry starts it) a node that is already
// set up starts in the tray without showing the window. --control-socket PATH
// looks for a running node at PATH only.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "app.h"
#include "node_choice.h"
#include "control/control_access.h"
#include "service_bridge.h"
#include "single_instance.h"
#include "theme/vex_theme.h"
#include "ui/language.h"
#include "util/malloc_arenas.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    vex::limitMallocArenas();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vex-storage"));
    QApplication::setApplicationDisplayName(QStringLiteral("VEX Storage"));
    // Ties the window to vex-storage.desktop (its icon and name in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral("vex-storage"));
    QApplication::setQuitOnLastWindowClosed(false);  // the window hides to the tray
    // Russian or English, as the settings say (else as the locale says): the
    // window's texts, and the node's, which starts in this process further on.
    const vex::Language language = vex::gui::languageOf(vex::gui::storedLanguageChoice());
    vex::setCurrentLanguage(language);
    if (!vex::gui::installTranslations(language)) std::fprintf(stderr, "translations: a catalog is missing\n");

    const bool startHidden = QCoreApplication::arguments().contains(QStringLiteral("--hidden"));
    vex::gui::SingleInstance instance;
    // A hidden start (at login) leaves a running instance where it is.
    if (instance.notifyRunningInstance(/*askToShow=*/!startHidden)) return 0;
    if (!instance.listen()) std::fprintf(stderr, "single instance: cannot listen; going on\n");

    std::signal(SIGPIPE, SIG_IGN);
    vex::gui::VexTheme::install(app);

    QStringList sockets = vex::gui::NodeChoice::defaultSockets();
    // A node started in this window serves the user's socket (never the system
    // service's), or the one given, as any node would.
    std::string served = vex::userControlSocketPath();
    const QStringList args = QCoreApplication::arguments();
    if (const auto i = args.indexOf(QStringLiteral("--control-socket")); i >= 0 && i + 1 < args.size()) {
        sockets = QStringList{args[i + 1]};
        served = args[i + 1].toStdString();
    }
    vex::gui::NodeChoice choice(sockets, {}, [path = served] {
        auto bridge = std::make_unique<vex::gui::ServiceBridge>();
        if (!path.empty()) bridge->serveControlSocket(path);
        return bridge;
    });
    vex::gui::StorageAppEntry window(choice.link());
    QObject::connect(&choice, &vex::gui::NodeChoice::linkReplaced, &window,
                     [&window](vex::gui::NodeLink* link) { window.useLink(*link); });
    QObject::connect(&window, &vex::gui::StorageAppEntry::startHereRequested, &choice, &vex::gui::NodeChoice::startHere);
    QObject::connect(&instance, &vex::gui::SingleInstance::showRequested, &window,
                     &vex::gui::StorageAppEntry::showWindow);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
            char c;
            [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
            window.quitApp();
        });
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }

    // --hidden (the start-at-login entry): a set-up node starts in the tray.
    window.initDesktopWindow(startHidden);
    choice.start();
    return app.exec();
}
