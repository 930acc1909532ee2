// Removal of what the unpack made beside a destination and recorded in its lock:
// work directories and marker temporaries a killed process left, and earlier unpacks
// that nobody holds any longer. Only a recorded name is looked at, only what this
// user owns there is removed, and a tree only while nobody holds it.
#pragma once

#include <string>

#include "bundle/zo_unpack_lock.h"
#include "bundle/zo_unpack_root.h"

namespace zo::unpackdir {

// Removes the tree dir, named name beneath root, when nobody holds it (this process
// and the holds taken through lock included); true when it is gone.
bool removeUnheld(const UnpackRoot& root, const std::string& name, const file::Fd& dir, UnpackLock& lock);

// While coordinating on lock: removes what each recorded name still holds that this
// user made and nobody holds, and keeps in the record only the trees still held.
void sweepRecorded(const UnpackRoot& root, const UnpackNames& names, UnpackLock& lock);

}  // namespace zo::unpackdir
