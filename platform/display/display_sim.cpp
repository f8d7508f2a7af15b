// The simulated front-panel display controller (host profile).
//
//   displaysim ROOT
//
// Serves a pseudo-terminal and links ROOT/dev/ttyS0 to it, so that programs
// opening the staged root's serial line talk to this controller. It answers
// the controller's command lines ("$CLR", "$PRN,x,y,font,text", ...) as the
// device does, keeps the screen as eight rows of text, and after every
// change writes what a person would see to ROOT/sim/display/screen. Every
// command line received is appended to ROOT/sim/display/lines.
//
// Control lines on standard input, each answered with "ok" (or "error ...")
// on standard output once applied:
//   press N | release N   button N (1 M, 2 S, 3 up, 4 down) as "#BTN,N,p,0"
//   silent 1|0            stop or resume answering commands
//   noise 1|0             send a steady stream of bytes without replies
//   start                 send "#START" (the controller restarted)
//   raw HEX               send these bytes
//   hangup                close the line (programs see a hang-up)
//   connect               serve a new line at ROOT/dev/ttyS0
//   sync                  rewrite the screen file (line settings as they are now)
//   quit
// The simulator keeps its own descriptor of the line's far end open, so the
// line outlives the programs that open and close it in turn.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 8;
constexpr int kColumns = 51;

struct controller {
  std::string root;
  int master = -1;
  int slave = -1;  // held open so the line survives its users
  std::string input;
  std::vector<std::string> rows = std::vector<std::string>(kRows, std::string(kColumns, ' '));
  bool asleep = false;
  bool uart_asleep = false;
  bool silent = false;
  bool noise = false;
  int beeps = 0;
  std::string pulse = "0,0";
  long lines = 0;
  std::string last_line;

  std::string dir() const { return root + "/sim/display"; }

  void write_state() {
    std::string out;
    std::string frame = "+" + std::string(kColumns, '-') + "+\n";
    out += frame;
    for (const auto &row : rows) out += "|" + row + "|\n";
    out += frame;
    termios t{};
    bool have = slave >= 0 && ::tcgetattr(slave, &t) == 0;
    speed_t speed = have ? ::cfgetospeed(&t) : B0;
    int baud = speed == B19200 ? 19200 : speed == B9600 ? 9600 : speed == B38400 ? 38400 : speed == B115200 ? 115200 : 0;
    char info[512];
    std::snprintf(info, sizeof info,
                  "connected: %d\nsleep: %d\nuart-sleep: %d\nbeeps: %d\npulse: %s\nlines: %ld\n"
                  "speed: %d\niflag: %#o\noflag: %#o\nlflag: %#o\n",
                  master >= 0 ? 1 : 0, asleep ? 1 : 0, uart_asleep ? 1 : 0, beeps, pulse.c_str(), lines, baud,
                  have ? t.c_iflag : 0, have ? t.c_oflag : 0, have ? t.c_lflag : 0);
    out += info;
    std::string tmp = dir() + "/screen.tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    std::fputs(out.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), (dir() + "/screen").c_str());
  }

  void send(const std::string &bytes) {
    if (master < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{master, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  void reply(const std::string &text) {
    if (!silent) send("#" + text + "\r\n");
  }

  bool connect() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    const char *name = ::ptsname(master);
    if (name == nullptr) return false;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return false;
    // A line as the boot loader leaves it: 9600 baud, line editing on, no echo.
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(slave, TCSANOW, &t);
    std::string link = root + "/dev/ttyS0";
    std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) return false;
    input.clear();
    return true;
  }

  void hangup() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
    ::unlink((root + "/dev/ttyS0").c_str());
  }

  void log_line(const std::string &line) {
    std::string path = dir() + "/lines";
    FILE *f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }

  void command(const std::string &line) {
    ++lines;
    log_line(line);
    if (line == "$CLR") {
      for (auto &row : rows) row.assign(kColumns, ' ');
      reply("OK");
    } else if (line.rfind("$PRN,", 0) == 0) {
      int x = 0, y = 0, font = 0, used = 0;
      if (std::sscanf(line.c_str(), "$PRN,%d,%d,%d,%n", &x, &y, &font, &used) == 3 && used > 0 && y >= 0 &&
          y < kRows && x >= 0 && x < kColumns) {
        std::string text = line.substr(static_cast<size_t>(used));
        for (size_t i = 0; i < text.size() && x + static_cast<int>(i) < kColumns; ++i) rows[y][x + i] = text[i];
      }
      reply("OK");
    } else if (line.rfind("$BEEP_PULSE,", 0) == 0) {
      pulse = line.substr(12);
      reply("OK");
    } else if (line.rfind("$BEEP,", 0) == 0) {
      ++beeps;
      reply("OK");
    } else if (line == "$INFO") {
      reply("INFO,OLED 128x64 rev 2");
      reply("OK");
    } else if (line == "$GTMP") {
      reply("GTMP,41");
      reply("OK");
    } else if (line == "$GADC") {
      reply("GADC,512");
      reply("OK");
    } else if (line == "$UART_WAKE") {
      uart_asleep = false;
    } else if (line == "$UART_SLEEP") {
      uart_asleep = true;
    } else if (line == "$WAKE") {
      asleep = false;
    } else if (line == "$SLEEP") {
      asleep = true;
    }
  }

  void serial_input() {
    char buffer[512];
    for (;;) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      input.append(buffer, static_cast<size_t>(n));
    }
    size_t nl;
    bool changed = false;
    while ((nl = input.find('\n')) != std::string::npos) {
      std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t dollar = line.find('$');
      if (dollar == std::string::npos) continue;
      command(line.substr(dollar));
      changed = true;
    }
    if (input.size() > 4096) input.clear();
    if (changed) write_state();
  }

  std::string control(const std::string &line) {
    int n = 0;
    char word[16] = "";
    std::sscanf(line.c_str(), "%15s", word);
    std::string arg = line.size() > std::strlen(word) ? line.substr(std::strlen(word) + 1) : "";
    if (std::strcmp(word, "press") == 0 || std::strcmp(word, "release") == 0) {
      n = std::atoi(arg.c_str());
      send("#BTN," + std::to_string(n) + "," + (word[0] == 'p' ? "1" : "0") + ",0\r\n");
    } else if (std::strcmp(word, "silent") == 0) {
      silent = arg == "1";
    } else if (std::strcmp(word, "noise") == 0) {
      noise = arg == "1";
    } else if (std::strcmp(word, "start") == 0) {
      send("#START\r\n");
    } else if (std::strcmp(word, "raw") == 0) {
      std::string bytes;
      for (size_t i = 0; i + 1 < arg.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(arg.substr(i, 2), nullptr, 16)));
      send(bytes);
    } else if (std::strcmp(word, "hangup") == 0) {
      hangup();
    } else if (std::strcmp(word, "connect") == 0) {
      if (master < 0 && !connect()) return "error connect";
    } else if (std::strcmp(word, "sync") == 0) {
      // nothing to do: the state file is rewritten below
    } else if (std::strcmp(word, "quit") == 0) {
      return "quit";
    } else if (word[0] != '\0') {
      return "error unknown";
    }
    write_state();
    return "ok";
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: displaysim ROOT\n");
    return 2;
  }
  controller c;
  c.root = argv[1];
  ::mkdir(c.dir().c_str(), 0755);
  ::unlink((c.dir() + "/lines").c_str());
  if (!c.connect()) {
    std::fprintf(stderr, "displaysim: cannot serve a line: %s\n", std::strerror(errno));
    return 1;
  }
  c.write_state();
  std::printf("ok\n");
  std::fflush(stdout);
  std::string control;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {c.master, POLLIN, 0}};
    int n = ::poll(fds, c.master >= 0 ? 2 : 1, c.noise ? 5 : 1000);
    if (n < 0 && errno != EINTR) break;
    if (c.noise) c.send("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    if (c.master >= 0 && (fds[1].revents & POLLIN) != 0) c.serial_input();
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[512];
      ssize_t r = ::read(0, buffer, sizeof buffer);
      if (r <= 0) break;
      control.append(buffer, static_cast<size_t>(r));
      size_t nl;
      while ((nl = control.find('\n')) != std::string::npos) {
        std::string line = control.substr(0, nl);
        control.erase(0, nl + 1);
        std::string answer = c.control(line);
        if (answer == "quit") {
          c.hangup();
          std::printf("ok\n");
          return 0;
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
      }
    }
  }
  c.hangup();
  return 0;
}
