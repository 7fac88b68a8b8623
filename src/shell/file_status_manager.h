// The file-status server: tells the file manager's extension which files are synchronised.
//
// The extension connects to a local socket and speaks lines of text ending in "\n":
//   client → server  "FILE_STATUS:<absolute path>"   answered "FILE_STATUS:<path>:<status>"
//   server → client  "NEW_FOLDERS:<root>[,<root>…]"  on connect (when folders exist) and when a
//                                                   folder is registered
//                    "REMOVE_FOLDER:<root>"          when a folder is unregistered
//                    "FILE_STATUS:<path>:1|2"        when a file starts / finishes synchronising
// Status 0: outside every folder or unknown to the journal; 1: being synchronised (or the
// journal could not be read); 2: synchronised. A folder root is 1 while any of its files is.
//
// Every complete line of a read is answered; a line longer than `maxLineBytes` closes the client.
// Every client is served by one event loop thread (platform/local_line_server.h), so clients cost
// no threads; at most `maxClients` are connected at once (a newcomer beyond that closes the client
// that has been quiet longest). Each client has a bounded queue of lines: a client that does not
// read is dropped, never waited for, so the engines that report files are never held up. Paths
// holding a line break are never sent. Only the agent's own user may connect (the peer's uid is
// checked). Requests are answered on the loop thread (one journal lookup each).
// Thread-safety: every operation may be called from any thread. `Stop` closes the socket and every
// client and joins the loop thread; it must not be called from a callback of this server.
//
// Names fixed by the extension that connects: the socket file "dovazed.sock", the line verbs
// above and the status digits 0, 1, 2.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "model/path.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::core {
class FolderHelper;
}

namespace syncagent::shell {

enum FileSyncStatus : int {
  fileSyncStatusNone = 0,
  fileSyncStatusSyncing = 1,
  fileSyncStatusSynced = 2,
};

// A folder as the server knows it: its root and the helper whose journal answers for its files.
struct ShellFolder {
  model::Path localRootPath;
  std::shared_ptr<core::FolderHelper> folderHelper;
};

struct FileStatusSettings {
  // Where the socket lives; empty: "dovazed.sock" in the user's private runtime directory.
  std::string socketPath;
  size_t maxLineBytes = 64 * 1024;
  // Clients connected at once.
  size_t maxClients = 64;
  // Lines waiting for one client; more and the client is dropped.
  size_t maxQueuedLines = 4096;
  // How long a client may take nothing before it is dropped.
  std::chrono::milliseconds sendTimeout{5000};
  // Failed accepts (out of descriptors) are logged at most this often.
  std::chrono::milliseconds acceptLogEvery{5000};
};

class FileStatusManager {
 public:
  virtual ~FileStatusManager() = default;

  // Listens on the socket. Fails with "打开pipe失败: %v".
  virtual util::Error Start() = 0;
  virtual void Stop() = 0;
  virtual void RegisterFolder(ShellFolder folder) = 0;
  // Forgets the folder and its files being synchronised (each is announced with status 0).
  virtual void UnregisterFolder(const model::Path& localRoot) = 0;
  virtual void AddDirtyFile(const model::Path& localRoot, const model::Path& rel) = 0;
  virtual void DelDirtyFile(const model::Path& localRoot, const model::Path& rel) = 0;
  // A pass ended without finishing its files (cancelled): each leaves the set and its real status
  // is announced.
  virtual void ClearDirtyFiles(const model::Path& localRoot) = 0;
  // The status the server answers for an absolute path.
  virtual FileSyncStatus GetFileStatus(const model::Path& path) = 0;
  // The socket's path (after Start).
  virtual std::string SocketPath() = 0;
};

std::unique_ptr<FileStatusManager> NewFileStatusManager(
    FileStatusSettings settings = {}, util::Logger logger = util::Logger("FileStatusManager"));

}  // namespace syncagent::shell
