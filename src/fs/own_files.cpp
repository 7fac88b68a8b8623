/*
 * Builds the names of the agent's files and recognises them again from the same prefix and suffix
 * constants. Everything here works on text alone and never looks at the disk. A name form added to
 * a builder must also be matched by IsOwnFile, or the sync would treat that file as the user's.
 */
#include "fs/own_files.h"

#include "fs/trash.h"
#include "platform/dir_lock.h"
#include "sdk/crypto.h"
#include "util/format.h"

namespace syncagent::fs {

namespace {

constexpr std::string_view kJournalPrefix = ".sync-";
constexpr std::string_view kTaskDbPrefix = ".task-";
constexpr std::string_view kDbSuffix = ".db";
constexpr std::string_view kPartPrefix = ".syncagent-";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kLongTempPrefix = ".syncagent-";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap for a shorter text and substr
  // would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// ".sync-<uid>.db" / ".task-<uid>.db", optionally followed by one of the
// database's side-file suffixes.
bool isDatabaseName(std::string_view name) {
  if (!startsWith(name, kJournalPrefix) && !startsWith(name, kTaskDbPrefix)) return false;
  // At most one side suffix is dropped: ".sync-7.db-wal" is tested as ".sync-7.db", while
  // ".sync-7.db-wal-shm" still ends in "-wal" and is refused.
  for (std::string_view side : {"-wal", "-shm", "-journal"}) {
    if (endsWith(name, side)) {
      name.remove_suffix(side.size());
      break;
    }
  }
  // Both prefixes are 6 bytes long, so one minimum of 9 serves either.
  return name.size() >= kJournalPrefix.size() + kDbSuffix.size() && endsWith(name, kDbSuffix);
}

}  // namespace

std::string JournalFileName(std::string_view uid) {
  return std::string(kJournalPrefix) + std::string(uid) + std::string(kDbSuffix);
}

std::string TaskDbFileName(std::string_view uid) {
  return std::string(kTaskDbPrefix) + std::string(uid) + std::string(kDbSuffix);
}

std::string DownloadTempPath(const std::string& localPath) {
  const size_t slash = localPath.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The suffix takes 13 bytes, so a name of up to 242 bytes keeps its own spelling; from 243 on
  // the 40-byte digest form is used. Only the last component counts, not the directory part.
  if (localPath.size() - nameStart + kDownloadSuffix.size() <= kMaxNameBytes) {
    return localPath + std::string(kDownloadSuffix);
  }
  // A name the suffix would take past the limit: a short one of our own beside it, from a
  // digest of the whole name, so each target keeps its own.
  std::string tag = sdk::Md5Hex(std::string_view(localPath).substr(nameStart)).substr(0, 16);
  return localPath.substr(0, nameStart) + std::string(kLongTempPrefix) + tag +
         std::string(kDownloadSuffix);
}

std::string DownloadPartName(int64_t id, std::string_view targetName) {
  // The same id and target name give the same result each time, so the name can be worked out
  // again without being stored.
  std::string tag = sdk::Md5Hex(targetName).substr(0, 8);
  return util::Format("%s%d-%s%s", std::string(kPartPrefix), id, tag, std::string(kPartSuffix));
}

bool IsOwnFile(std::string_view name) {
  if (name == platform::kDirLockFileName || name == kEncryptDirName || name == kTrashDirName) {
    return true;
  }
  if (endsWith(name, kDownloadSuffix) || endsWith(name, kEncryptSuffix)) return true;
  if (startsWith(name, kPartPrefix) && endsWith(name, kPartSuffix)) return true;
  return isDatabaseName(name);
}

// Matches both forms DownloadTempPath makes, as each ends in this suffix; ".part" files are not
// included.
bool IsOwnLeftover(std::string_view name) { return endsWith(name, kDownloadSuffix); }

}  // namespace syncagent::fs
