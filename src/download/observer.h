// The steps of a download run that decide what survives a crash, reported as they happen: a body
// fully received, a piece of it written, a file's bytes flushed, a file moved to its final name,
// the batch folder's entries flushed, and the run's lasting claims (history row finished,
// hot-folder copy, service mark). A run without an observer reports nothing; tests record the
// order of the steps (a file is never claimed before it is durable), note the thread of a step
// and act at a chosen step.
//
// Threads: steps are reported from the HTTP engine threads, the blocking pool and the
// orchestration thread, so an observer must be thread-safe. It must be quick and never throw.
// PieceWritten is reported by the thread that wrote the piece while it still holds the file: an
// observer that blocks there stands for a write that hangs (a dead network share, a failing
// disk), and holds up exactly what such a write would.
#pragma once

#include <string_view>

namespace arv::download {

enum class RunStep {
  BodyReceived,     // the last announced byte of a file's body has arrived (subject: file name)
  PieceWritten,     // a piece of the body is in the temporary file (subject: file name)
  FileSynced,       // the temporary file's bytes are on the disk (subject: file name)
  FileMoved,        // the file has its final name (subject: file name)
  FolderSynced,     // a folder's entries are on the disk (subject: the folder)
  HistoryFinished,  // the history row has its final status (subject: the status)
  HotFolderCopied,  // the hot-folder copy succeeded (subject: the batch id)
  ServiceMarked,    // the "DOWNLOADED" mark was sent (subject: the batch id)
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void step(RunStep step, std::string_view subject) = 0;
};

}  // namespace arv::download
