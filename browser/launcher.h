// Starts a private headless browser for this run and finds where its
// remote-debugging endpoint listens.
#ifndef QEL_BROWSER_LAUNCHER_H_
#define QEL_BROWSER_LAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/core/context.h"
#include "base/core/error.h"

namespace browser {

// The started browser and its private profile directory. Killing alone
// leaves a zombie and the profile on disk, so the end of a run calls Kill
// and then Cleanup (the destructor does both if nobody did).
class BrowserProcess {
 public:
  BrowserProcess(pid_t pid, std::string profile_dir)
      : pid_(pid), profile_dir_(std::move(profile_dir)) {}
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& profile_dir() const { return profile_dir_; }

  // Sends SIGKILL to the browser (and the helper processes it started).
  base::Error Kill();

  // Kills the browser if it still runs, reaps it (no zombie is left), and
  // removes the profile directory. Later calls do nothing.
  base::Error Cleanup();

 private:
  pid_t pid_;
  std::string profile_dir_;
  bool reaped_ = false;
  bool removed_ = false;
};

struct LaunchedBrowser {
  std::string ws_url;  // "ws://127.0.0.1:<port><path>"
  std::unique_ptr<BrowserProcess> process;
};

// The text by which the browser program is started: $VIREON_PATH, else the
// first of the known names found on $PATH, else "/usr/bin/zorvex-vireon" if
// it exists, else the bare name "zorvex-vireon". Never empty.
std::string FindBrowserExecutable();

// The temporary directory: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// Starts the browser headless with a fresh private profile directory and a
// port of its choosing, and polls its DevToolsActivePort file (40 times,
// 100 ms apart). On failure nothing is left running and nothing on disk; a
// browser that never wrote the file gives
// "timeout waiting for private Vireon to start". Cancelling `ctx` ends the
// wait the same way, with the context's error: a run interrupted while its
// browser starts leaves nothing behind either.
//
// The browser's TMPDIR is a directory inside the profile, so that its
// temporary files go with it; when the TMPDIR is so long that the browser's
// socket there would not fit a Unix socket address, the browser keeps ours,
// and Cleanup removes the socket's directory it made there.
base::Result<LaunchedBrowser> LaunchPrivateBrowser(
    const base::Context& ctx = base::Context::Background());

}  // namespace browser

#endif  // QEL_BROWSER_LAUNCHER_H_
