#include "app/password_input.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "access/password.hpp"
#include "base/unique_fd.hpp"

namespace rovelog {
namespace {

// Room for a '\r' before the '\n'. Reading stops one byte past it: that is
// enough for passwordProblem to call the line too long.
constexpr std::size_t kLineLimit = access::kMaxPasswordBytes + 1;

// The line read: its bytes without the line end, or kLineLimit + 1 bytes
// where it did not end by then. Byte by byte, so that nothing after the line
// is taken from a pipe that a script goes on using.
base::Result<std::string> readLine(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError(errno, "Passwort nicht gelesen"));
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
    if (line.size() > kLineLimit) return line;
  }
  if (!any) return base::fail(std::string("Kein Passwort eingegeben"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Status checked(const std::string& password) {
  if (auto problem = access::passwordProblem(password)) return base::fail(std::move(*problem));
  return {};
}

// What a signal handler needs to give the terminal its echo back. Only one
// prompt is ever open, so one set of it serves.
struct SavedTerminal {
  termios settings{};
  int fd = -1;
  int promptFd = -1;
  volatile std::sig_atomic_t active = 0;
};
SavedTerminal gSaved;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Restores the terminal, then lets the signal end the process as it would
// have (the handler is reset on entry; the signal, raised again, is
// delivered when the handler returns).
extern "C" void restoreAndEnd(int sig) {
  if (gSaved.active) {
    ::tcsetattr(gSaved.fd, TCSAFLUSH, &gSaved.settings);
    if (gSaved.promptFd >= 0) static_cast<void>(::write(gSaved.promptFd, "\n", 1));
  }
  std::raise(sig);
}

// The terminal on standard input with its echo off, from construction to
// destruction; the prompts go to the same terminal.
class SilentTerminal {
 public:
  SilentTerminal() {
    // The terminal that is read, not whichever one /dev/tty names; standard
    // error where its name is not known.
    if (const char* name = ::ttyname(STDIN_FILENO))
      prompt_.reset(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    promptFd_ = prompt_.valid() ? prompt_.get() : STDERR_FILENO;
    if (::tcgetattr(STDIN_FILENO, &gSaved.settings) != 0) {
      error_ = errno;
      return;
    }
    gSaved.fd = STDIN_FILENO;
    gSaved.promptFd = promptFd_;
    struct sigaction action {};
    action.sa_handler = restoreAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      // A signal ignored by whoever started us stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &action, nullptr);
    }
    gSaved.active = 1;
    termios silent = gSaved.settings;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) != 0) error_ = errno;
  }

  ~SilentTerminal() {
    if (!gSaved.active) return;
    // Input left unread (a line past the bound) must not reach the shell.
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved.settings);
    gSaved.active = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

  SilentTerminal(const SilentTerminal&) = delete;
  SilentTerminal& operator=(const SilentTerminal&) = delete;

  base::Result<std::string> ask(std::string_view prompt) {
    if (error_ != 0) return base::fail(base::errnoError(error_, "Terminal"));
    write(prompt);
    auto line = readLine(STDIN_FILENO);
    write("\n");  // the Enter that was not echoed
    return line;
  }

 private:
  void write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(promptFd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  base::UniqueFd prompt_;
  int promptFd_ = STDERR_FILENO;
  int error_ = 0;
  struct sigaction previous_[std::size(kEndingSignals)] {};
};

}  // namespace

base::Result<std::string> readNewPassword() {
  if (!::isatty(STDIN_FILENO)) {
    auto line = readLine(STDIN_FILENO);
    if (!line) return line;
    if (auto ok = checked(*line); !ok) return base::fail(std::move(ok.error()));
    return line;
  }
  SilentTerminal terminal;
  auto first = terminal.ask("Passwort: ");
  if (!first) return first;
  // Checked before the repetition: a password that cannot be taken is not asked for twice.
  if (auto ok = checked(*first); !ok) return base::fail(std::move(ok.error()));
  auto second = terminal.ask("Passwort wiederholen: ");
  if (!second) return second;
  if (*first != *second) return base::fail(std::string("Die Passwörter stimmen nicht überein"));
  return first;
}

}  // namespace rovelog
