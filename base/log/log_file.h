// Log files: one file per severity, each line going into the files of its
// own and of every lower severity.
//
// Files are named
//   <program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd>-<hhmmss>.<pid>
// and made, on first use, in the first usable directory of: log_dir,
// $TEST_TMPDIR, $TMPDIR, $TMP, /export/hda3/tmp, /tmp. Beside each new file
// a symbolic link <program>.<SEVERITY> points at it (and another in
// log_link, when set). A file that reaches the size limit is closed with a
// trailer naming its successor, which opens with a header naming it.
//
// Before process initialization, the only state this program ever runs in,
// the sink refuses every record and no file is ever made; the flush daemon
// still wakes every 30 seconds and finds nothing to do.
#ifndef QEL_BASE_LOG_LOG_FILE_H_
#define QEL_BASE_LOG_LOG_FILE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/channel.h"
#include "base/core/error.h"
#include "base/core/mutex.h"
#include "base/logsink/logsink.h"

namespace base::log {

// The host name up to its first "."; "unknownhost" when it cannot be read.
std::string ShortHostname();
// The login name of the user the process runs as, every byte that is not
// an ASCII letter or digit replaced by "_"; "unknownuser" when unknown.
std::string LookupUser();
std::string SanitizeUserName(std::string_view name);

// The names worked out once at start-up (StartStep4); tests may set them.
struct FileNames {
  std::string host = "unknownhost";
  std::string user = "unknownuser";
};
FileNames& Names();
void InitFileNames();

// File name and link name for a new file of severity `tag` made at `t`.
struct LogName {
  std::string file;
  std::string link;
};
LogName MakeLogName(std::string_view tag, const logsink::LocalTime& t);

// The lines that open every log file; `previous` is "<none>" for the first.
std::string FileHeader(const logsink::LocalTime& t, std::string_view previous);

// A new, open log file.
struct CreatedFile {
  int fd = -1;
  std::string path;
};

// Makes a new log file for severity `tag`. An empty `dir` means the
// candidate directories, tried in order. Errors:
//   "log: Create called before zorvex.Init"  (before initialization)
//   "log: cannot create log: <last failure>"
//   "log: no log dirs"
Result<CreatedFile> Create(std::string_view tag, const logsink::LocalTime& t, std::string_view dir);

// Exclusive create of dir/<file name>, then the links (their errors are
// ignored).
Result<CreatedFile> CreateInDir(std::string_view dir, std::string_view tag,
                                const logsink::LocalTime& t);

// The candidate directories, made once (absolute, non-empty).
const std::vector<std::string>& LogDirs();
// Tests only: the next LogDirs() works the list out again.
void ResetLogDirsForTest();

class FileTextSink;

// A writer slot's contract.
class FlushSyncWriter {
 public:
  virtual ~FlushSyncWriter() = default;
  // Writes out the buffered bytes.
  virtual Error Flush() = 0;
  // Makes the current file durable.
  virtual Error Sync() = 0;
  virtual logsink::WriteResult Write(std::string_view bytes) = 0;
  // Every file this writer has opened, oldest first.
  virtual std::vector<std::string> filenames() = 0;
};

// The writer of one severity: a 256 KiB buffer in front of the current
// file, which it replaces when the size limit is reached. Called under the
// sink's lock.
class SyncBuffer final : public FlushSyncWriter {
 public:
  static constexpr size_t kBufferSize = 262144;

  explicit SyncBuffer(logsink::Severity sev) : sev_(sev) {}
  ~SyncBuffer() override;

  Error Flush() override;
  Error Sync() override;
  // Rotates first when the bytes would take the file to the size limit,
  // except within the wall-clock second its file was made: file names carry
  // the time to the second, so a writer never makes two in one second.
  logsink::WriteResult Write(std::string_view bytes) override;
  std::vector<std::string> filenames() override { return names_; }

  // Replaces the current file by a new one made at `now`: the old file gets
  // the trailer and is closed, the new one gets the header, unbuffered.
  Error RotateFile(const logsink::LocalTime& now);

  uint64_t nbytes() const { return nbytes_; }

 private:
  Error WriteOut();  // the buffer to the file

  std::string buf_;
  base::Mutex fd_mu_;  // guards fd_ against a Sync that runs without the sink's lock
  int fd_ = -1;
  std::vector<std::string> names_;
  logsink::Severity sev_;
  uint64_t nbytes_ = 0;
  logsink::LocalTime made_at_;
};

// The second text sink. After initialization it writes each line to the
// files of the line's severity and below, and asks the flush daemon to
// write out lines above logbuflevel at once.
class FileTextSink final : public logsink::TextSink {
 public:
  FileTextSink();

  // False before initialization, when disable_log_to_disk is set, or when
  // logtostderr is.
  bool Enabled(const logsink::Meta& meta) override;
  // (line length, first write error), or (0, creation error).
  logsink::WriteResult Emit(const logsink::Meta& meta, std::string_view line) override;

  // FlushFrom(INFO).
  Error Flush();
  // Writes out and syncs the files of `threshold` and above. Syncs happen
  // without the lock, so logging does not wait on the disk.
  Error FlushFrom(logsink::Severity threshold);
  // The flush daemon: flush requests as they come, and everything every
  // 30 seconds. Never returns.
  void FlushDaemon();
  // Starts FlushDaemon on a task of its own, once.
  void StartFlushDaemon();

  // Makes the writers of `sev` and every lower severity that are missing,
  // all with one time.
  Error CreateMissingFiles(logsink::Severity sev) REQUIRES(mu);

  base::Mutex mu;
  std::array<std::unique_ptr<FlushSyncWriter>, logsink::kNumSeverities> file GUARDED_BY(mu);
  Chan<logsink::Severity> flush_chan = MakeChannel<logsink::Severity>(1);

 private:
  std::atomic<bool> daemon_started_{false};
};

// The process-wide file sink; never destroyed.
FileTextSink* FileSink();

// The wall clock the file sink reads (rotation, file times); tests may
// replace it and get the previous one back.
using FileClock = logsink::LocalTime (*)();
FileClock SetFileClockForTest(FileClock clock);
logsink::LocalTime FileNow();

}  // namespace base::log

#endif  // QEL_BASE_LOG_LOG_FILE_H_
