#include "one_shot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "util/display_text.h"
#include "util/translation.h"

namespace vex::cli {

int runOneShot(Task<void> task) {
    boost::asio::io_context io(1);
    int code = 1;
    boost::asio::co_spawn(io, std::move(task), [&code](std::exception_ptr e) {
        if (!e) {
            code = 0;
            return;
        }
        std::fputs((fillIn(translate("Ошибка: %1"), {failureText(e)}) + "\n").c_str(), stderr);
    });
    io.run();
    // Jobs still on the worker threads finish before what they use goes away.
    OffloadPool::drain(io);
    return code;
}

}  // namespace vex::cli
