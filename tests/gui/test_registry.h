#pragma once
// One program holds every widget test class. Its first argument names the
// class's file ("home_screen_test"), so each class still runs alone, in a
// process of its own, with QTest's usual arguments after the name.
#include <QTest>

namespace vex::gui::test {

using RunTests = int (*)(int argc, char** argv);

// Called during static initialisation by VEX_GUI_TEST_MAIN; the name is unique.
bool registerTests(const char* name, RunTests run);

}  // namespace vex::gui::test

// Stands where QTEST_MAIN would: the class runs under a QApplication that
// the program's main has made.
#define VEX_GUI_TEST_MAIN(Name, TestClass)                                                     \
    namespace {                                                                                \
    const bool registered##TestClass = vex::gui::test::registerTests(Name, [](int argc, char** argv) { \
        TestClass tests;                                                                       \
        return QTest::qExec(&tests, argc, argv);                                               \
    });                                                                                        \
    }
