#pragma once

#include "tests/support/test_home.h"

// A test's own user folders for Qt made in the test's process, from the object's making to its
// end: the environment names them, and so do Qt's paths of the user's settings (where its file
// dialog keeps its history), which Qt reads from the environment only once per process.
class QtTestHome final {
public:
    QtTestHome();
    QtTestHome(const QtTestHome&) = delete;
    QtTestHome& operator=(const QtTestHome&) = delete;

    const TestHome& Folders() const { return home_; }

private:
    TestHome home_;
};
