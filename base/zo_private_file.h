// Files the library writes of its own accord (stage dumps, profiles) are private to
// the user and never written through a link planted under their name, symbolic or
// hard: the bytes go into a new file made beside the name (mode 0600, created
// exclusively), and the finished file then takes the name. A name is taken only
// when it is free or holds a plain file of the user's own (regular, owned by the
// user, no other link); anything else there (a link of either kind, a FIFO, a
// device, another user's file) is left as it is and the write is skipped.
#pragma once

#include <cstddef>
#include <string>

namespace zo::file {

// What happens to a plain file of the user's own that already has the name.
enum class Existing { replace, keep };

// Gives the finished file `from`, which the caller made private, the name `to`
// under the rules above: with `keep` only a free name is taken (the new name is made
// or the call fails; nothing is ever replaced). `from` is gone on success and stays
// on failure. Returns whether the file took the name.
bool placeFile(const std::string& from, const std::string& to, Existing existing);

// Writes n bytes as a new private file that takes the name path as placeFile does.
// Returns false, leaving no file of its own behind, when the name is refused or a
// step fails.
bool writePrivateFile(const std::string& path, const void* data, size_t n, Existing existing = Existing::replace);

// Appends n bytes to the plain file of the user's own at path, made private on the
// way (it is opened without following a link and checked on the descriptor), or,
// when nothing has the name, writes them as a new private file. Returns false when
// the name is refused or a step fails.
bool appendPrivateFile(const std::string& path, const void* data, size_t n);

}  // namespace zo::file
