// Diagnostics: one formatted line to standard error per call, in the C locale.
// The tag ("[zo]", "[zo-driver]", ...) is part of the text the caller passes.
#pragma once

#include <string>

namespace zo::log {

// Writes text and a newline to stderr in one write, so lines of threads never mix.
void line(const std::string& text);

// As line(), but only the first time this process sees key.
void once(const std::string& key, const std::string& text);

}  // namespace zo::log
