// The terminal comes back sane whichever way the program ends; stop/continue and resizes.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <functional>

#include "e2e_driver.h"

namespace {

using e2e::pty_run;
using e2e::script;

// Each console changes the terminal the ways it can, then waits (for a key, or in a pause).
const std::string screen_setup = script({"move - - 1", "window 3 25", "move - - 0", "text x",
                                         "line", "mark ready"});
const std::string stream_setup = script({"shape thin", "at 1 1 31 x", "line y", "mark ready"});

struct way_out {
  const char* name;
  const char* kind;
  std::string script;
  std::function<void(twtest::pty_session&)> act;
  int status;  // -1: not checked
};

void send_signal(twtest::pty_session& s, int sig) { s.signal(sig); }

TEST(TerminalRestore, AfterEveryWayOut) {
  using S = twtest::pty_session;
  const way_out cases[] = {
      {"screen: normal end", "screen", screen_setup, [](S&) {}, 0},
      {"screen: Ctrl-C in read_key", "screen", screen_setup + "key\n", [](S& s) { s.send("\x03"); }, 0},
      {"screen: SIGTERM", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGTERM); }, -1},
      {"screen: SIGHUP", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGHUP); }, -1},
      {"screen: SIGQUIT", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGQUIT); }, -1},
      {"screen: SIGSEGV", "screen", screen_setup + "sleep 200\ncrash\n", [](S&) {}, -1},
      // Signals whose default action also ends the program: the CPU limit (ulimit -t), timers,
      // a system call refused by a filter, the user signals.
      {"screen: SIGXCPU", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGXCPU); }, -1},
      {"screen: SIGALRM", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGALRM); }, -1},
      {"screen: SIGVTALRM", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGVTALRM); }, -1},
      {"screen: SIGPROF", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGPROF); }, -1},
      {"screen: SIGSYS", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGSYS); }, -1},
      {"screen: SIGUSR1", "screen", screen_setup + "key\n", [](S& s) { send_signal(s, SIGUSR1); }, -1},
      {"stream: SIGUSR2", "stream", stream_setup + "pause 10\n", [](S& s) { send_signal(s, SIGUSR2); }, -1},
      {"screen: SIGABRT", "screen", screen_setup + "sleep 200\nabort\n", [](S&) {}, -1},
      {"stream: normal end", "stream", stream_setup, [](S&) {}, 0},
      {"stream: Ctrl-C typed in a pause", "stream", stream_setup + "pause 10\n",
       [](S& s) { s.send("\x03"); }, -1},
      {"stream: SIGINT in a pause", "stream", stream_setup + "pause 10\n",
       [](S& s) { send_signal(s, SIGINT); }, -1},
      {"stream: SIGTERM", "stream", stream_setup + "pause 10\n", [](S& s) { send_signal(s, SIGTERM); }, -1},
      {"stream: SIGHUP", "stream", stream_setup + "pause 10\n", [](S& s) { send_signal(s, SIGHUP); }, -1},
      {"stream: SIGQUIT", "stream", stream_setup + "keystroke\n", [](S& s) { send_signal(s, SIGQUIT); }, -1},
      {"stream: SIGSEGV", "stream", stream_setup + "sleep 200\ncrash\n", [](S&) {}, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pty_run run(c.kind, c.script);
    ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
    run.session.pause_ms(100);
    c.act(run.session);
    if (!run.finish()) continue;
    if (c.status >= 0) {
      EXPECT_EQ(run.session.exit_status(), c.status);
    }
    EXPECT_TRUE(twtest::same_settings(run.session.termios_before(), run.session.termios_now()));
    EXPECT_TRUE(run.session.cursor_visible());
    EXPECT_EQ(run.session.cursor_shape(), twtest::cursor_look::block) << "the terminal's own look";
    EXPECT_TRUE(run.session.whole_screen_scrolls());
  }
}

// Standard input at its end while the keyboard is the controlling terminal: the end of input
// ends the program, and the terminal it took for the keyboard is restored.
TEST(TerminalRestore, AtTheEndOfInput) {
  // Only the screen console reads keys from standard input; the stream console's keyboard is
  // the terminal even then.
  for (const char* kind : {"screen"}) {
    SCOPED_TRACE(kind);
    e2e::scratch files;
    std::string log = files.path("log");
    std::string wait = std::string(kind) == "screen" ? "key" : "keystroke";
    auto o = e2e::driver_options(kind, (std::string(kind) == "screen" ? screen_setup : stream_setup) +
                                           "sleep 100\n" + wait + "\nmark never\n",
                                 log);
    o.args.insert(o.args.begin(), {"-c", "exec \"$0\" \"$@\" </dev/null", CONDRIVER});
    twtest::pty_session s("/bin/sh", o);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_TRUE(e2e::logged(log, "mark never").empty());
    EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
    EXPECT_TRUE(s.cursor_visible());
    EXPECT_TRUE(s.whole_screen_scrolls());
  }
}

// Signals ignored when the program starts (nohup's SIGHUP) stay ignored, and SIGXFSZ is always
// ignored (a write past the file-size limit fails instead): the program carries on and ends as usual.
TEST(TerminalRestore, SignalsIgnoredAtStartStayIgnored) {
  for (const char* kind : {"screen", "stream"}) {
    SCOPED_TRACE(kind);
    e2e::scratch files;
    std::string log = files.path("log");
    const bool screen = std::string(kind) == "screen";
    auto o = e2e::driver_options(kind, script({"mark ready", screen ? "key" : "keystroke"}), log);
    o.args.insert(o.args.begin(), {"-c", "trap '' HUP USR1; exec \"$0\" \"$@\"", CONDRIVER});
    twtest::pty_session s("/bin/sh", o);
    ASSERT_TRUE(e2e::wait_logged(log, "mark ready"));
    for (int sig : {SIGHUP, SIGXFSZ, SIGUSR1}) s.signal(sig);
    s.wait_settled(50);
    s.send("k");
    ASSERT_TRUE(s.wait_exit(3000));
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_EQ(e2e::logged(log, screen ? "key 107" : "keystroke 107").size(), 1u);
    EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
  }
}

// xterm keeps one saved value per mode: the program's saves and restores of "Alt sends ESC"
// (mode 1036) must alternate, a save first and a restore last, or the terminal's own setting is
// lost at the end.
bool alt_escape_saves_pair_up(const std::string& out) {
  const std::string save = "\x1b[?1036s", restore = "\x1b[?1036r";
  bool saved = false;
  for (size_t i = out.find("\x1b[?1036"); i != std::string::npos; i = out.find("\x1b[?1036", i + 1)) {
    if (out.compare(i, save.size(), save) == 0) {
      if (saved) return false;
      saved = true;
    } else if (out.compare(i, restore.size(), restore) == 0) {
      if (!saved) return false;
      saved = false;
    }
  }
  return !saved;
}

// A run of one console: its script, and the start of the log line of the key wait it ends in.
struct console_case {
  const char* kind;
  std::string script;
  const char* key_log;
};

char process_state(pid_t pid) {
  std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A stop gives the terminal back; a continue takes raw mode again and repaints. The program
// runs as a shell's foreground job would (the kernel discards a terminal stop sent to a process
// group with no shell above it).
TEST(TerminalRestore, StopAndContinue) {
  const console_case cases[] = {
      {"screen", script({"text Hello", "mark ready", "key", "text after"}), "key 107"},
      {"stream", script({"at 1 1 7 Hello", "mark ready", "keystroke"}), "keystroke 107"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    pty_run run(c.kind, c.script, {}, {{"CONDRIVER_JOB", "1"}});
    ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
    pid_t pid = pid_t(e2e::field_of(run.log, "start", "pid"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(run.session.wait_for_text("Hello"));
    run.session.wait_settled(50);
    kill(pid, SIGTSTP);
    for (int i = 0; i < 1000 && process_state(pid) != 'T'; ++i) run.session.pause_ms(10);
    ASSERT_EQ(process_state(pid), 'T');
    run.session.wait_settled(50);
    EXPECT_TRUE(twtest::same_settings(run.session.termios_before(), run.session.termios_now()));
    EXPECT_TRUE(run.session.cursor_visible());
    EXPECT_TRUE(run.session.whole_screen_scrolls());
    // Wipe the emulator's screen from the terminal side, as another program would while stopped.
    int slave = open(ptsname(run.session.master_fd()), O_WRONLY | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(write(slave, "\x1b[H\x1b[2J", 7), 7);
    close(slave);
    run.session.wait_settled(50);
    ASSERT_EQ(run.session.row_text(1), "");
    kill(pid, SIGCONT);
    EXPECT_TRUE(run.session.wait_for_text("Hello", 3000)) << "repainted after SIGCONT";
    run.session.wait_settled(50);
    EXPECT_FALSE(twtest::same_settings(run.session.termios_before(), run.session.termios_now()))
        << "raw mode again";
    run.session.send("k");  // no Enter: read in raw mode
    ASSERT_TRUE(run.finish(5000));
    EXPECT_EQ(run.logged(c.key_log).size(), 1u);
    EXPECT_TRUE(alt_escape_saves_pair_up(run.session.output()));
  }
}

// Started in the background (`twtxted &`), a program waits stopped until `fg`, then takes the
// terminal as it always does: keys are read as they are typed, and the end gives it back.
TEST(TerminalRestore, StartedInTheBackgroundWaitsForTheForeground) {
  const console_case cases[] = {
      {"screen", script({"mark ready", "key"}), "key 107"},
      {"stream", script({"mark ready", "keystroke"}), "keystroke 107"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    pty_run run(c.kind, c.script, {}, {{"CONDRIVER_JOB", "bg"}});
    ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
    EXPECT_GT(e2e::stamp_of(run.log, "start"), e2e::stamp_of(run.log, "fg"));
    run.session.wait_settled(50);
    run.session.send("k");  // no Enter: read in raw mode
    ASSERT_TRUE(run.finish(3000));
    EXPECT_EQ(run.logged(c.key_log).size(), 1u);
    EXPECT_TRUE(twtest::same_settings(run.session.termios_before(), run.session.termios_now()));
  }
}

// A scripted run in the background, keys from a pipe, leaves the terminal alone and runs to
// its end without waiting for `fg`.
TEST(TerminalRestore, ScriptedRunInTheBackgroundDoesNotWait) {
  e2e::scratch files;
  auto o = e2e::driver_options("screen", script({"key", "mark done"}), files.path("log"));
  o.args.insert(o.args.begin(), {"-c", "set -m; printf k | \"$0\" \"$@\" >/dev/null & wait $!", CONDRIVER});
  twtest::pty_session s("/bin/bash", o);
  ASSERT_TRUE(s.wait_exit(5000)) << "stopped in the background";
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(e2e::logged(files.path("log"), "key"), std::vector<std::string>{"key 107"});
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
}

// A run in the background with its keys from elsewhere, writing on the terminal: it has no
// keyboard there, so it switches none of the terminal's key modes (bracketed paste, xterm's Alt
// mode), which it would leave changed under the shell that reads the keys meanwhile.
TEST(TerminalRestore, BackgroundRunWithoutAKeyboardSwitchesNoKeyMode) {
  for (const char* kind : {"screen", "stream"}) {
    SCOPED_TRACE(kind);
    e2e::scratch files;
    auto o = e2e::driver_options(kind, script({"line Hello", "mark done"}), files.path("log"));
    o.args.insert(o.args.begin(), {"-c", "set -m; \"$0\" \"$@\" </dev/null & wait $!", CONDRIVER});
    twtest::pty_session s("/bin/bash", o);
    ASSERT_TRUE(s.wait_exit(5000)) << "stopped in the background";
    EXPECT_EQ(e2e::logged(files.path("log"), "mark done").size(), 1u);
    EXPECT_TRUE(s.wait_for_text("Hello", 1000));
    EXPECT_EQ(s.output().find("\x1b[?2004"), std::string::npos);
    EXPECT_EQ(s.output().find("\x1b[?1036"), std::string::npos);
  }
}

// A program that Ctrl-Z stopped ends on `kill %1`, whether it was still stopped or `bg` had
// continued it in the background: the terminal was given back at the stop, and it is not touched
// again from the background (that would stop the program once more, for good).
TEST(TerminalRestore, KillAfterAStopEndsTheProgram) {
  const struct {
    const char* what;
    const char* after_stop;
  } cases[] = {{"still stopped", ""}, {"continued by bg", "bg %1 >/dev/null; sleep 0.3; "}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::scratch files;
    auto o = e2e::driver_options("screen", script({"text Hello", "mark ready", "key"}),
                                 files.path("log"));
    o.env["JOBS"] = files.path("jobs");
    o.args.insert(o.args.begin(),
                  {"-c",
                   std::string("set -m; \"$0\" \"$@\" & pid=$!; sleep 0.3; fg %1 >/dev/null; ") +
                       c.after_stop +
                       // Its state once it has gone, or after ten seconds (stopped for good).
                       "kill %1; for i in $(seq 1000); do case $(ps -o stat= -p $pid) in "
                       "''|Z*) break;; esac; sleep 0.01; done; ps -o stat= -p $pid >\"$JOBS\"",
                   CONDRIVER});
    twtest::pty_session s("/bin/bash", o);
    ASSERT_TRUE(e2e::wait_logged(files.path("log"), "mark ready"));
    s.wait_settled(50);
    s.send("\x1a");
    ASSERT_TRUE(s.wait_exit(20000));
    // Gone, or at most a zombie not yet reaped; "T" would be stopped.
    const std::string state = e2e::read_file(files.path("jobs"));
    EXPECT_TRUE(state.empty() || state[0] == 'Z') << state;
    EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
  }
}

// A resize while the program is stopped counts at `fg`: the view is painted for the new size.
TEST(TerminalRestore, ResizeWhileStoppedCountsAtFg) {
  e2e::scratch files;
  auto o = e2e::driver_options(
      "screen", script({"move 11 1 -", "text top", "move 25 1 -", "text bottom", "mark ready", "key"}),
      files.path("log"));
  // The second fg comes once the test has resized the stopped program's terminal.
  o.env["GO"] = files.path("resized");
  o.args.insert(o.args.begin(),
                {"-c", "set -m; \"$0\" \"$@\" & sleep 0.3; fg %1 >/dev/null; "
                       "while [ ! -e \"$GO\" ]; do sleep 0.01; done; fg %1 >/dev/null",
                 CONDRIVER});
  twtest::pty_session s("/bin/bash", o);
  ASSERT_TRUE(e2e::wait_logged(files.path("log"), "mark ready"));
  const pid_t pid = pid_t(e2e::field_of(files.path("log"), "start", "pid"));
  ASSERT_GT(pid, 0);
  s.wait_settled(50);
  s.send("\x1a");
  for (int i = 0; i < 1000 && process_state(pid) != 'T'; ++i) s.pause_ms(10);
  ASSERT_EQ(process_state(pid), 'T');
  s.resize(15, 80);
  std::ofstream(files.path("resized")) << "";
  // Painted for the new size after the fg.
  for (int i = 0; i < 1000 && !(s.row_text(1) == "top" && s.row_text(15) == "bottom"); ++i)
    s.pause_ms(10);
  s.wait_settled(100);
  EXPECT_EQ(s.row_text(1), "top") << s.screen_text();
  EXPECT_EQ(s.row_text(15), "bottom") << s.screen_text();
  s.send("k");
  ASSERT_TRUE(s.wait_exit(5000));
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
}

// A stream program that only writes lines (as twecho does) paints nothing again after `fg`: the
// shell has written below its lines meanwhile, and its next line comes below the shell's.
TEST(TerminalRestore, LinesOnlyProgramGoesOnBelowTheShellAfterFg) {
  e2e::scratch files;
  auto o = e2e::driver_options("stream", script({"line one", "mark ready", "keystroke", "line two"}),
                               files.path("log"));
  o.args.insert(o.args.begin(),
                {"-c",
                 "set -m; \"$0\" \"$@\" & sleep 0.3; fg %1 >/dev/null; echo SHELL-LINE; "
                 "fg %1 >/dev/null",
                 CONDRIVER});
  twtest::pty_session s("/bin/bash", o);
  ASSERT_TRUE(e2e::wait_logged(files.path("log"), "mark ready"));
  const pid_t pid = pid_t(e2e::field_of(files.path("log"), "start", "pid"));
  ASSERT_GT(pid, 0);
  s.wait_settled(50);
  s.send("\x1a");
  ASSERT_TRUE(s.wait_for_text("SHELL-LINE"));
  // The second fg has continued it: it waits for the key again.
  for (int i = 0; i < 1000 && process_state(pid) == 'T'; ++i) s.pause_ms(10);
  ASSERT_TRUE(s.wait_blocked_in_poll(5000, pid));
  s.send("k");
  ASSERT_TRUE(s.wait_exit(5000));
  auto row_of = [&](const std::string& text) {
    for (int r = 1; r <= 25; ++r)
      if (s.row_text(r) == text) return r;
    return 0;
  };
  EXPECT_GT(row_of("one"), 0) << s.screen_text();
  EXPECT_GT(row_of("SHELL-LINE"), row_of("one")) << s.screen_text();
  EXPECT_GT(row_of("two"), row_of("SHELL-LINE")) << s.screen_text();
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
}

// A continue that follows no stop of ours (the program was running, or stopped by SIGSTOP,
// which it cannot see) takes nothing again; a Ctrl-Z that stops nothing (no job control: the
// kernel drops the stop) leaves the program running in raw mode. Either way keys are read as
// they are typed, and xterm's saved modes are saved once and restored once.
TEST(TerminalRestore, StopsAndContinuesThatDoNotHappen) {
  const console_case kinds[] = {
      {"screen", script({"text Hello", "mark ready", "key"}), "key 107"},
      {"stream", script({"at 1 1 7 Hello", "mark ready", "keystroke"}), "keystroke 107"},
  };
  const struct {
    const char* what;
    std::function<void(twtest::pty_session&)> act;
  } acts[] = {
      {"continue without a stop", [](twtest::pty_session& s) {
         s.signal(SIGCONT);
         s.signal(SIGCONT);
       }},
      {"Ctrl-Z without job control", [](twtest::pty_session& s) { s.send("\x1a"); }},
  };
  for (auto& k : kinds)
    for (auto& a : acts) {
      SCOPED_TRACE(std::string(k.kind) + ": " + a.what);
      pty_run run(k.kind, k.script);
      ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
      run.session.wait_settled(50);
      a.act(run.session);
      run.session.wait_settled(50);
      run.session.send("k");  // no Enter: read in raw mode
      ASSERT_TRUE(run.finish(3000));
      EXPECT_EQ(run.session.exit_status(), 0);
      EXPECT_EQ(run.logged(k.key_log).size(), 1u);
      EXPECT_TRUE(twtest::same_settings(run.session.termios_before(), run.session.termios_now()));
      EXPECT_TRUE(alt_escape_saves_pair_up(run.session.output()));
    }
}

TEST(TerminalRestore, ResizeToASmallerTerminal) {
  const console_case cases[] = {
      {"screen", script({"text Hello", "mark ready", "key", "window 3 25", "line after",
                         "text " + std::string(100, 'w'), "move 25 80 1", "text z", "key"}),
       "key"},
      {"stream", script({"at 1 1 7 Hello", "mark ready", "keystroke", "at 24 70 31 after resize",
                         "line " + std::string(100, 'w'), "keystroke"}),
       "keystroke"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    pty_run run(c.kind, c.script);
    ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
    run.session.resize(20, 60);
    run.session.pause_ms(200);
    run.session.send("a");
    ASSERT_TRUE(e2e::wait_logged(run.log, c.key_log));
    run.session.pause_ms(200);
    run.session.resize(25, 80);
    run.session.pause_ms(200);
    run.session.send("b");
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.session.exit_status(), 0);
    EXPECT_EQ(run.logged(c.key_log).size(), 2u);
    EXPECT_TRUE(twtest::same_settings(run.session.termios_before(), run.session.termios_now()));
  }
}

}  // namespace
