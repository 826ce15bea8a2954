/*
 * Reads a secret from a terminal, or one line from standard input when that is not a terminal, and
 * returns it as a plain string. Prompts and typed replies both go through /dev/tty, so redirecting
 * standard output does not hide the prompt.
 */
#include "password_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include <sodium.h>

#include "util/errors.h"
#include "util/files.h"

namespace vex::cli {

void dropLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

std::string askHiddenLine(int tty, const char* prompt) {
    termios saved{};
    // This fails when the descriptor is not a terminal; the settings are then neither changed nor
    // restored.
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        // Only echo is cleared, so line editing such as backspace works as before.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)::write(tty, prompt, std::strlen(prompt));
    std::string line;
    char c;
    while (::read(tty, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (isTerminal) ::tcsetattr(tty, TCSANOW, &saved);
    (void)::write(tty, "\n", 1);
    dropLineEnd(line);
    return line;
}

std::string askNewWebPassword() {
    std::string password;
    if (!::isatty(STDIN_FILENO)) {
        std::getline(std::cin, password);
        dropLineEnd(password);
    } else {
        files::OwnedFd tty{::open("/dev/tty", O_RDWR | O_CLOEXEC)};
        if (tty.fd < 0) throw StateError(translatable("нет терминала, чтобы спросить пароль"));
        password = askHiddenLine(tty.fd, translate("Новый пароль веб-страницы: ").c_str());
        std::string again = askHiddenLine(tty.fd, translate("Ещё раз: ").c_str());
        const bool same = again == password;
        // The comparison comes first, because the wipe overwrites the bytes it needs.
        sodium_memzero(again.data(), again.size());
        if (!same) {
            sodium_memzero(password.data(), password.size());
            throw StateError(translatable("пароли не совпадают; пароль не изменён"));
        }
    }
    // Two empty entries match each other, so they are caught only here, as is an empty or ended
    // standard input.
    if (password.empty()) throw StateError(translatable("пароль не введён; пароль не изменён"));
    return password;
}

}  // namespace vex::cli
