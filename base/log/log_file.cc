/*
 * Turns accepted log records into buffered files on disk and pushes them out from a background
 * task. A record enters at Emit, which under the sink's mu makes absent writers and hands the line
 * to one SyncBuffer per severity. A writer that is full or has no file gets its next one through
 * RotateFile, Create and CreateInDir. Bytes leave a buffer when it fills, at rotation, or through
 * FlushFrom, which the daemon calls on request or on its timer. Where both locks are held, mu is
 * taken before a writer's fd_mu_. InitFileNames must run before the first file is made, or its
 * name carries the placeholders.
 */
#include "base/log/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "base/build/build.h"
#include "base/core/context.h"
#include "base/core/format.h"
#include "base/core/io.h"
#include "base/core/task.h"
#include "base/init/init.h"
#include "base/log/log.h"
#include "base/log/log_flags.h"

namespace base::log {

using logsink::LocalTime;
using logsink::Severity;
using logsink::WriteResult;

namespace {

constexpr auto kFlushPeriod = std::chrono::seconds(30);

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return Error::Format("%s %s: %s", op, path, ::strerror(err));
}

// Writes all of `bytes`; `written` says how many got through either way.
Error WriteBytes(int fd, std::string_view bytes, size_t* written = nullptr) {
  const int err = base::WriteAll(fd, bytes, written);
  return err == 0 ? Error() : Error::Format("write: %s", ::strerror(err));
}

// Adds a slash only where one is lacking: "/tmp" and "/tmp/" joined with "a" both give "/tmp/a".
// An empty dir gives "/a", at the root, so callers that mean "no directory" must test for that
// first.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// Replaces whatever is at `at` by a symbolic link to `target`. A link is a
// convenience, so its failures are ignored.
void Relink(const std::string& at, const std::string& target) {
  ::unlink(at.c_str());
  // symlink never replaces an existing name, so the unlink has to come first; between the two
  // calls the name is briefly absent.
  if (::symlink(target.c_str(), at.c_str()) != 0) return;
}

// Null stands for the real clock; see FileNow.
std::atomic<FileClock> file_clock{nullptr};

}  // namespace

// --- names ---

std::string ShortHostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "unknownhost";
  // gethostname may leave a truncated name without a terminator, and the string constructor below
  // needs one.
  buf[sizeof buf - 1] = '\0';
  std::string host(buf);
  if (const size_t dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  // An empty host name would make file names ambiguous; treat it as unread.
  if (host.empty()) return "unknownhost";
  return host;
}

std::string SanitizeUserName(std::string_view name) {
  std::string out(name);
  // Works byte by byte, so "first.last" becomes "first_last" and a two-byte UTF-8 letter becomes
  // two underscores. With dots gone, the user part cannot add fields to the dot-separated file
  // name.
  for (char& c : out) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return out;
}

std::string LookupUser() {
  std::string name;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw;
  struct passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both are tested. The
  // strings in pw point into buf, which is why the name is copied out while buf is alive.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    name = found->pw_name;
  }
  if (name.empty()) name = "unknownuser";
  return SanitizeUserName(name);
}

FileNames& Names() {
  static auto* names = new FileNames;
  return *names;
}

void InitFileNames() {
  // These fields have no lock, so this must finish before other threads start making log files.
  Names().host = ShortHostname();
  Names().user = LookupUser();
}

LogName MakeLogName(std::string_view tag, const LocalTime& t) {
  const FileNames& n = Names();
  const std::string& program = settings().program;
  LogName out;
  // The zero padding (month 3 gives "03") makes names that differ only in time sort in time order.
  out.file = Format("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", program, n.host, n.user, tag,
                    t.year, t.month, t.day, t.hour, t.minute, t.second, settings().pid);
  out.link = Format("%s.%s", program, tag);
  return out;
}

std::string FileHeader(const LocalTime& t, std::string_view previous) {
  std::string h;
  FormatTo(h, "Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", t.year, t.month, t.day,
           t.hour, t.minute, t.second);
  FormatTo(h, "Running on machine: %s\n", Names().host);
  FormatTo(h, "Binary: Built on %s (%d)\n", build::TimePST(),
           static_cast<int64_t>(build::Time().time_since_epoch().count()));
  FormatTo(h, "Binary: Built at %s\n", build::Values().builder_location);
  FormatTo(h, "Binary: Built with %s %s for %s/%s\n", build::Compiler(), build::CompilerVersion(),
           build::OS(), build::Arch());
  FormatTo(h, "Previous log: %s\n", previous);
  h.append("Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n");
  return h;
}

// --- directories and creation ---

namespace {

struct DirList {
  Mutex mu;
  std::optional<std::vector<std::string>> dirs GUARDED_BY(mu);
};

DirList& Dirs() {
  static auto* d = new DirList;
  return *d;
}

// Gathers candidates in order of preference without checking that they exist; a bad one shows up
// only when CreateInDir fails there and Create moves on. A relative entry is fixed to the current
// directory now, so "logs" under "/srv" stays "/srv/logs" after a later chdir.
std::vector<std::string> CreateLogDirs() {
  std::vector<std::string> candidates;
  candidates.push_back(settings().log_dir);
  for (const char* var : {"TEST_TMPDIR", "TMPDIR", "TMP"}) {
    const char* v = std::getenv(var);
    candidates.push_back(v ? v : "");
  }
  candidates.push_back("/export/hda3/tmp");
  candidates.push_back("/tmp");

  std::vector<std::string> dirs;
  for (std::string& dir : candidates) {
    if (dir.empty()) continue;
    if (dir.front() != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr) continue;  // cannot be made absolute
      dir = JoinPath(cwd, dir);
    }
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

}  // namespace

const std::vector<std::string>& LogDirs() {
  DirList& d = Dirs();
  MutexLock lock(d.mu);
  // Settings and environment are read on the first call only; later changes to them have no effect
  // on the list.
  if (!d.dirs) d.dirs = CreateLogDirs();
  return *d.dirs;
}

void ResetLogDirsForTest() {
  DirList& d = Dirs();
  MutexLock lock(d.mu);
  // Destroys the vector that LogDirs returned by reference, so no caller may still be using it.
  d.dirs.reset();
}

Result<CreatedFile> CreateInDir(std::string_view dir, std::string_view tag, const LocalTime& t) {
  const LogName names = MakeLogName(tag, t);
  CreatedFile f;
  f.path = JoinPath(dir, names.file);
  // O_EXCL makes an existing name an error instead of reopening that file, so two writers never
  // share one.
  f.fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (f.fd < 0) return ErrnoError("open", f.path, errno);
  // The target is the bare file name, which resolves in the link's own directory; the link in
  // link_dir lives elsewhere and needs the full path.
  Relink(JoinPath(dir, names.link), names.file);
  if (const std::string& link_dir = settings().log_link; !link_dir.empty()) {
    Relink(JoinPath(link_dir, names.link), f.path);
  }
  return f;
}

Result<CreatedFile> Create(std::string_view tag, const LocalTime& t, std::string_view dir) {
  if (!init::Initialized()) return Error("log: Create called before zorvex.Init");
  if (!dir.empty()) {
    // A directory given by the caller is the only one tried; there is no fallback to the candidate
    // list.
    Result<CreatedFile> f = CreateInDir(dir, tag, t);
    if (!f.ok()) return Error::Format("log: cannot create log: %v", f.error());
    return f;
  }
  const std::vector<std::string>& dirs = LogDirs();
  if (dirs.empty()) return Error("log: no log dirs");
  Error last;
  for (const std::string& d : dirs) {
    Result<CreatedFile> f = CreateInDir(d, tag, t);
    if (f.ok()) return f;
    last = f.error();
  }
  return Error::Format("log: cannot create log: %v", last);
}

// --- SyncBuffer ---

SyncBuffer::~SyncBuffer() {
  // Closes only and does not write buf_, so bytes still wanted must be flushed beforehand. This
  // also releases the descriptor when CreateMissingFiles drops a writer whose header failed.
  if (fd_ >= 0) ::close(fd_);
}

Error SyncBuffer::WriteOut() {
  if (buf_.empty()) return {};
  if (fd_ < 0) {
    buf_.clear();
    return Error("log: no current log file");
  }
  size_t written = 0;
  Error err = WriteBytes(fd_, buf_, &written);
  // After a partial failure only the unwritten tail stays: with 100 bytes buffered and 60 written,
  // the next attempt starts at byte 61 and repeats nothing.
  buf_.erase(0, written);
  return err;
}

Error SyncBuffer::Flush() { return WriteOut(); }

Error SyncBuffer::Sync() {
  // The flush daemon syncs without the sink's lock, while a rotation may be
  // closing the file: fd_mu_ keeps the descriptor alive for the sync.
  MutexLock lock(fd_mu_);
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0) return ErrnoError("sync", names_.empty() ? "" : names_.back(), errno);
  return {};
}

WriteResult SyncBuffer::Write(std::string_view bytes) {
  // Without a current file (its creation failed) the next write tries
  // again rather than dropping the line.
  if (fd_ < 0 || nbytes_ + bytes.size() >= settings().max_size) {
    const LocalTime now = FileNow();
    // The wall comparison is needed because the second field repeats every minute: a file made at
    // 12:00:05 must still rotate at 12:01:05. Within the same second the line goes into the
    // current file, even past the limit.
    const bool same_second = fd_ >= 0 && now.wall <= made_at_.wall + std::chrono::seconds(1) &&
                             now.second == made_at_.second;
    if (!same_second) {
      if (Error err = RotateFile(now)) return {0, err};
    }
  }
  Error err;
  // With 262000 bytes buffered, a 200-byte line would make 262200, over 262144, so the buffer is
  // written out first and the line then starts it afresh.
  if (buf_.size() + bytes.size() > kBufferSize) {
    err = WriteOut();
    // A line this large would fill the buffer by itself, so it goes straight to the file. The
    // buffer is empty by now, which keeps the lines in order.
    if (!err && bytes.size() >= kBufferSize) {
      size_t written = 0;
      err = WriteBytes(fd_, bytes, &written);
      nbytes_ += written;
      return {static_cast<int64_t>(written), err};
    }
    if (err) return {0, err};
  }
  buf_.append(bytes);
  nbytes_ += bytes.size();
  return {static_cast<int64_t>(bytes.size()), {}};
}

Error SyncBuffer::RotateFile(const LocalTime& now) {
  // The new file is created before the old one is closed so that the old trailer can name it. If
  // creation fails, the trailer names an empty path.
  Result<CreatedFile> created = Create(Severity(sev_).String(), now, "");
  made_at_ = now;
  std::string previous = "<none>";
  if (fd_ >= 0) {
    // The old file's buffered lines and trailer come first: it is complete
    // before its successor opens.
    WriteOut().ok();
    const std::string next = created.ok() ? created->path : "";
    WriteBytes(fd_, Format("Next log: %s\nCONTINUED IN NEXT FILE\n", next)).ok();
    // Waits for a running Sync to finish. Setting fd_ to -1 under the same lock stops a later Sync
    // from using a closed number that the system may have given to another file.
    MutexLock lock(fd_mu_);
    ::close(fd_);
    fd_ = -1;
    previous = names_.back();
  }
  nbytes_ = 0;
  // Drops whatever the old file failed to take, so it cannot land ahead of the new file's header.
  buf_.clear();
  // The old file is already closed here, so fd_ is -1 and the next Write tries to create a file
  // again.
  if (!created.ok()) return created.error();
  {
    MutexLock lock(fd_mu_);
    fd_ = created->fd;
  }
  names_.push_back(created->path);
  buf_.reserve(kBufferSize);
  const std::string header = FileHeader(now, previous);
  size_t written = 0;
  Error err = WriteBytes(fd_, header, &written);
  nbytes_ += written;
  return err;
}

// --- FileTextSink ---

FileTextSink::FileTextSink() = default;

bool FileTextSink::Enabled(const logsink::Meta&) {
  if (!init::Initialized()) return false;
  if (settings().disable_log_to_disk) return false;
  return !StderrSettingsRef().logtostderr;
}

Error FileTextSink::CreateMissingFiles(Severity sev) {
  // Slots are filled from INFO upward and the loop stops at the first failure, so a filled slot
  // means every lower one is filled too. Emit relies on this when it uses file[s] without a null
  // check.
  if (file[sev]) return {};
  const LocalTime now = FileNow();
  for (int s = logsink::kInfo; s <= sev; ++s) {
    if (file[s]) continue;
    auto sb = std::make_unique<SyncBuffer>(static_cast<int8_t>(s));
    if (Error err = sb->RotateFile(now)) return err;
    file[s] = std::move(sb);
  }
  return {};
}

WriteResult FileTextSink::Emit(const logsink::Meta& meta, std::string_view line) {
  const int sev = meta.severity;
  if (sev < logsink::kInfo || sev > logsink::kFatal) {
    return {0, Error::Format("log: invalid severity %d", sev)};
  }
  MutexLock lock(mu);
  if (Error err = CreateMissingFiles(meta.severity)) return {0, err};
  Error first;
  // A failing file does not stop the others: each still gets the line, and only the first error is
  // kept.
  for (int s = sev; s >= logsink::kInfo; --s) {
    WriteResult r = file[s]->Write(line);
    if (r.err && first.ok()) first = r.err;
  }
  if (sev > settings().logbuflevel) {
    Severity request = meta.severity;
    flush_chan->TrySend(request);  // a request already waiting covers this one
  }
  return {static_cast<int64_t>(line.size()), first};
}

Error FileTextSink::FlushFrom(Severity threshold) {
  std::vector<FlushSyncWriter*> written;
  Error first;
  {
    MutexLock lock(mu);
    // The second test keeps a threshold below INFO from running off the front of the array.
    for (int s = logsink::kFatal; s >= threshold && s >= logsink::kInfo; --s) {
      if (!file[s]) continue;
      if (Error err = file[s]->Flush(); err && first.ok()) first = err;
      written.push_back(file[s].get());
    }
  }
  // Writers are never removed from their slots, so the pointers stay good.
  for (FlushSyncWriter* w : written) {
    if (Error err = w->Sync(); err && first.ok()) first = err;
  }
  return first;
}

Error FileTextSink::Flush() { return FlushFrom(logsink::kInfo); }

void FileTextSink::FlushDaemon() {
  // The deadline is kept across requests, so a steady stream of them cannot put off the periodic
  // flush of all files.
  Clock::time_point next_tick = Clock::now() + kFlushPeriod;
  for (;;) {
    const Context tick = Context::WithDeadline(next_tick);
    Severity sev;
    if (flush_chan->ReceiveOr(&sev, &tick.Done()) == ReceiveStatus::kItem) {
      FlushFrom(sev).ok();
    } else {
      FlushFrom(logsink::kInfo).ok();
      // If the tick due at 30 s is finished only at 65 s, the next would be 60 s, already past, so
      // it moves to 95 s instead of firing repeatedly to catch up.
      next_tick += kFlushPeriod;
      // A ticker drops the ticks a slow receiver missed.
      if (const auto now = Clock::now(); next_tick <= now) next_tick = now + kFlushPeriod;
    }
    tick.Cancel();
  }
}

void FileTextSink::StartFlushDaemon() {
  // The exchange lets exactly one caller through, even when several race. The task holds this and
  // never ends, so the sink must outlive it.
  if (daemon_started_.exchange(true)) return;
  StartTask([this] { FlushDaemon(); });
}

FileTextSink* FileSink() {
  static auto* sink = new FileTextSink;
  return sink;
}

FileClock SetFileClockForTest(FileClock clock) { return file_clock.exchange(clock); }

LocalTime FileNow() {
  // One load serves both the test and the call, so a concurrent SetFileClockForTest cannot turn
  // the pointer null in between.
  if (FileClock c = file_clock.load()) return c();
  return LocalTime::Now();
}

}  // namespace base::log
