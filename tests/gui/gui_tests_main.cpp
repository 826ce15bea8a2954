// Runs the widget test class that the first argument names.
#include <QApplication>
#include <QTest>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "test_registry.h"
#include "ui/language.h"

namespace vex::gui::test {
namespace {

std::map<std::string, RunTests>& registry() {
    static std::map<std::string, RunTests> tests;
    return tests;
}

}  // namespace

bool registerTests(const char* name, RunTests run) {
    return registry().emplace(name, run).second;
}

}  // namespace vex::gui::test

int main(int argc, char** argv) {
    const auto& tests = vex::gui::test::registry();
    const auto found = argc > 1 ? tests.find(argv[1]) : tests.end();
    if (found == tests.end()) {
        std::fprintf(stderr, "usage: %s TEST [QTest options]\ntests:\n", argc > 0 ? argv[0] : "gui_tests");
        for (const auto& [name, run] : tests) std::fprintf(stderr, "  %s\n", name.c_str());
        return 2;
    }
    // QTest sees the program's name and the options after the test's name.
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    int count = argc - 1;
    QApplication app(count, args.data());
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // The tests read the Russian texts whatever the machine's locale; a test
    // of another language installs it itself.
    vex::setCurrentLanguage(vex::Language::Russian);
    vex::gui::installTranslations(vex::Language::Russian);
    return found->second(count, args.data());
}
