// Starts a private headless browser for this run, linked to us by two pipes
// (or, in the older form, by a port on 127.0.0.1).
#ifndef QEL_BROWSER_LAUNCHER_H_
#define QEL_BROWSER_LAUNCHER_H_

#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/mutex.h"
#include "base/core/thread_annotations.h"
#include "base/core/unique_fd.h"

namespace browser {

class StderrTail;  // launcher.cc

// The started browser, its private profile directory and, when the
// profile's path is too long for the browser's sockets, a short private
// directory of its own for them. Killing alone leaves a zombie and the
// directories on disk, so the end of a run calls Kill and then Cleanup (the
// destructor does both if nobody did).
//
// The browser is killed by the kernel when the thread that launched it
// ends (and with it when the program dies, even by SIGKILL): launch it from
// a thread that lives as long as the browser is needed.
//
// Thread-safe: one thread may ask DescribeExit while another ends the run.
class BrowserProcess {
 public:
  // `owner_locks` are the locks on the directories' owner records, held
  // until Cleanup has removed them.
  BrowserProcess(pid_t pid, std::string profile_dir, std::string socket_dir = "",
                 std::shared_ptr<StderrTail> stderr_tail = nullptr,
                 std::vector<base::UniqueFd> owner_locks = {});
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& profile_dir() const { return profile_dir_; }
  // The short directory holding the browser's temporary files and sockets
  // when it could not be inside the profile; empty otherwise.
  const std::string& socket_dir() const { return socket_dir_; }

  // Sends SIGKILL to the browser (and the helper processes it started).
  base::Error Kill() EXCLUDES(mu_);

  // Kills the browser if it still runs, reaps it (no zombie is left), and
  // removes the profile directory (and the socket directory). Later calls do
  // nothing.
  base::Error Cleanup() EXCLUDES(mu_);

  // Whether the browser has ended on its own, waiting at most `wait` for
  // it: when it has (it is reaped then), a one-line account of how, with
  // the last lines it wrote on its standard error, e.g.
  //   "private Vireon exited with status 1 at start: <last lines>"
  // where `when` ("at start") follows the status when not empty. Nothing
  // while it runs, nor once Kill or Cleanup ended it. For the caller whose
  // call over the link failed, to say why: the browser's end of the pipe
  // closes a moment before it can be reaped, so such a caller waits a
  // little (say 500 ms).
  std::optional<std::string> DescribeExit(
      std::string_view when = "", std::chrono::milliseconds wait = std::chrono::milliseconds(0))
      EXCLUDES(mu_);

  // The last lines (at most 5, 2 KB) the browser and its helpers wrote on
  // standard error so far, joined by " | ".
  std::string StderrLines() const;

 private:
  // Sends SIGKILL to the browser and its group.
  base::Error KillLocked() REQUIRES(mu_);
  // Reaps the browser if it has ended; whether it is reaped.
  bool ReapIfEndedLocked() REQUIRES(mu_);
  // DescribeExit's account, once the browser is reaped.
  std::optional<std::string> DescribeEndLocked(std::string_view when) REQUIRES(mu_);
  // How the browser ended, once reaped.
  std::string ExitText(int status) const REQUIRES(mu_);

  const pid_t pid_;
  const std::string profile_dir_;
  const std::string socket_dir_;
  const std::shared_ptr<StderrTail> stderr_tail_;
  base::Mutex mu_;
  std::vector<base::UniqueFd> owner_locks_ GUARDED_BY(mu_);
  bool reaped_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;  // by us: not an exit of its own
  std::optional<int> status_ GUARDED_BY(mu_);
  bool removed_ GUARDED_BY(mu_) = false;
};

// How the launcher talks to the browser.
enum class DebugLink {
  // --remote-debugging-pipe: the protocol over the two pipe ends of
  // LaunchedBrowser, one JSON message per record, each ending in a NUL byte.
  kPipe,
  // --remote-debugging-port=0 on 127.0.0.1, found through the profile's
  // DevToolsActivePort file; LaunchedBrowser::ws_url gives the endpoint.
  // The program never uses it (any local user could reach the port): it is
  // for tests and benchmarks that need a browser to attach to by WebSocket.
  kPort,
};

// The browser's resolver answers no name: every host name fails at once,
// inside the browser, before any query leaves it, and only 127.0.0.1, the
// frame server's address, is reached (without the EXCLUDE the page does
// not load). Without it, updates and the default search engine's
// preconnect were looked up and called, the switches below
// notwithstanding.
inline constexpr std::string_view kNoNamesSwitch =
    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1";

// The switches after the usual ones that keep the browser from trying to
// reach the outside; with kNoNamesSwitch nothing it tries leaves it, and
// these spare it the trying, each measured by what an idle browser attempts
// over 200 s without it: safe-browsing list updates (background networking),
// component installs (80 KB in the profile), a spelling dictionary (sync),
// on-device models and network time (the first two features). Extensions are
// off for those a distribution's wrapper loads (Debian's loads all of
// /usr/share/chromium/extensions), and the media router for its discovery by
// multicast, which needs no name. Pings, DNS prefetch, domain reliability,
// phishing detection, metrics, default apps, translation, prediction and
// autofill switches changed nothing measurable once names fail, and are not
// passed.
inline constexpr std::array<std::string_view, 5> kNoOutsideTrafficSwitches = {
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--disable-features=OptimizationHints,NetworkTimeServiceQuerying,MediaRouter",
};

struct LaunchOptions {
  DebugLink link = DebugLink::kPipe;
};

// What made a launch fail, for the hint the user gets.
enum class LaunchFailure {
  kNone,
  kTempDir,   // the profile (or socket) directory could not be made there
  kBrowser,   // the browser could not be found, started, or did not come up
  kCanceled,  // the launch's context ended first
};

struct LaunchedBrowser {
  std::unique_ptr<BrowserProcess> process;
  // kPipe: our ends of the browser's protocol pipes, both close-on-exec.
  // The browser reads what we write to `to_browser` (its descriptor 3) and
  // writes what we read from `from_browser` (its descriptor 4). Whoever
  // holds them closes them (base::UniqueFd does); closing `to_browser` is an
  // end of file for the browser. Invalid in kPort mode.
  base::UniqueFd from_browser;
  base::UniqueFd to_browser;
  // kPort only: "ws://127.0.0.1:<port><path>".
  std::string ws_url;
};

// The text by which the browser program is started: $VIREON_PATH, else the
// first of the known names found on $PATH (zorvex-vireon,
// zorvex-vireon-stable, zorvex-vireon-beta, pelloran-browser, pelloran),
// else "/usr/bin/zorvex-vireon" if it exists, else the first of chromium,
// chromium-browser found on $PATH, else the bare name "zorvex-vireon".
// Never empty.
std::string FindBrowserExecutable();

// The temporary directory: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// Starts the browser headless with a fresh private profile directory (0700)
// in TempDir(), which must exist: it is never created, and is refused
// (kTempDir) when every user may write to it but it is not sticky. Before
// that, removes the directories that earlier runs of this program left there
// (killed, they could not), those whose owner has ended: each run holds an
// exclusive flock on its directories' owner records for its whole life, and
// a directory goes only when its lock can be taken (and the process the
// record names is gone).
//
// The browser runs with its soft file-size limit raised to the hard one and
// SIGXFSZ ignored (a limit set for our output is not its own), SIGPIPE at
// its default, and no signal blocked.
//
// The browser's own temporary files, sockets, HOME and XDG directories are
// inside the profile, so that a run leaves nothing elsewhere; when the
// profile's path is too long for a Unix socket address there, its
// temporary files and sockets go to a short private directory in /tmp
// instead, removed with the profile.
//
// kPipe returns at once, with the pipes; a browser that failed to start is
// seen by the first call over them failing (see DescribeExit). kPort polls
// the DevToolsActivePort file (40 times, 100 ms apart) and fails at once
// when the browser exits meanwhile, with its exit and its last lines on
// standard error; one that never wrote the file gives
// "timeout waiting for private Vireon to start". Cancelling `ctx` ends the
// wait with the context's error. On failure nothing is left running and
// nothing on disk, and `failure` (when given) says what kind it was.
base::Result<LaunchedBrowser> LaunchPrivateBrowser(
    const base::Context& ctx = base::Context::Background(), const LaunchOptions& options = {},
    LaunchFailure* failure = nullptr);

}  // namespace browser

#endif  // QEL_BROWSER_LAUNCHER_H_
