// Owner-only file primitives for the files that hold secrets (the state file and its
// companions): folders that only their owner may change or read, renames that replace. Each
// is one step of the state file's own save (whose old file becomes the backup file between
// the write of the new one, base::WriteNewFileSynced, and its rename, unlike
// base::WriteFileAtomic). Errors read "<operation> <path>: <reason>" and carry the system
// error (base::ErrnoError). Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarn::client {

// Makes the folder and its missing parents, each owner-only. A folder that is there already
// must belong to this program's account and be writable by it alone, since what another
// account could put in it would be read, written or run as this program (ErrSharedFolder
// otherwise); reading it is closed to others. The way to it counts too, each step looked at
// before it is followed: every folder above must be the administrator's or this account's and
// closed to others' changes unless sticky, and every link on the way made by one of the two.
base::Result<void> MakeOwnerDirs(const std::string& folder);

// A folder that another account owns or may write to.
inline constexpr base::ErrorKind ErrSharedFolder{"the folder is not this program's own"};

// Renames `from` over `to`, replacing it, and flushes the folder's entry to disk.
base::Result<void> ReplaceFile(const std::string& from, const std::string& to);

// Gives the file `from` the second name `to`, replacing what has that name; `from` keeps its
// name throughout, so that a reader never finds it missing.
base::Result<void> LinkReplacing(const std::string& from, const std::string& to);

// Limits an existing file to its owner's reading and writing.
base::Result<void> RestrictToOwner(const std::string& path);

// Removes the file; one that does not exist is fine.
base::Result<void> RemoveIfPresent(const std::string& path);

// Gives the file a second name in its folder, so that it outlives a later replacement under
// its own name: `name`, or else `name-2`, `name-3` and on. A name that already is this file
// serves as it is; another file is never replaced. Returns the name.
base::Result<std::string> KeepUnderNewName(const std::string& path, const std::string& name);

// When the file last changed; none when that cannot be read.
std::optional<base::Time> ModifiedAt(const std::string& path);

}  // namespace tarn::client
