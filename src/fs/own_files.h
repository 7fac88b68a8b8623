// The names of the files the agent itself keeps inside a synchronised folder, and the one test
// that recognises them: the folder journal ".sync-<uid>.db" and the task database
// ".task-<uid>.db" (each with its "-wal", "-shm" and "-journal" side files), the directory marker
// lock ".__lock__", partial downloads "<target>.__download__" (a short name of our own with that
// suffix for a target whose name is too long for one), the private partial files of
// transfer downloads ".syncagent-<id>-<tag>.part", encrypted upload copies "*.__encrypt__" and the
// directory ".syncagent-encrypt" earlier versions made them in, and the folder's own trash
// ".syncagent-trash" (fs/trash.h).
// The walks, the watcher, the ignore rules and both engines ask IsOwnFile so that none of them
// ever syncs, overwrites or deletes one of these files.
// Failures: none. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace syncagent::fs {

// The suffix of a partial download written beside its target.
inline constexpr std::string_view kDownloadSuffix = ".__download__";
// The suffix of the private encrypted copy of an upload's source.
inline constexpr std::string_view kEncryptSuffix = ".__encrypt__";
// The directory inside a copy folder's root where earlier versions made its encrypted copies
// (they are made among the agent's private data now); still one of ours, swept when found.
inline constexpr std::string_view kEncryptDirName = ".syncagent-encrypt";

// ".sync-<uid>.db": a folder's journal.
std::string JournalFileName(std::string_view uid);
// ".task-<uid>.db": a copy folder's task database.
std::string TaskDbFileName(std::string_view uid);
// The longest file name (one path component, in bytes) the local file systems take.
inline constexpr size_t kMaxNameBytes = 255;

// The temporary file a download to `localPath` writes before it is renamed into place:
// "<target>.__download__" beside it when that name fits in kMaxNameBytes, else the short
// ".syncagent-<16 hex digits of the name's MD5>.__download__" beside it. Either always fits.
std::string DownloadTempPath(const std::string& localPath);
// ".syncagent-<id>-<tag>.part": the private file a transfer download of task `id` to a file
// named `targetName` is written to before it takes the target's place.
std::string DownloadPartName(int64_t id, std::string_view targetName);

// True when `name` (one path component) is one of the agent's own files. Only the exact forms
// count: a user's "my.sync-notes.txt" or ".sync-list.txt" is not ours.
bool IsOwnFile(std::string_view name);

// True for the own files that exist only while the agent works on their directory (a partial
// download beside its target): removing a directory may remove them with it. A database is never
// one of them: inside a subdirectory it belongs to another folder. Nor is the marker lock: the
// agent makes one only where the name is free and removes its own, so one found there is not
// the agent's to delete.
bool IsOwnLeftover(std::string_view name);

}  // namespace syncagent::fs
